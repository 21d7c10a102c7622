# Reads a list of "sent<TAB>received[<TAB>transfer syntax]" lines and exits 0 when every pair
# holds the same data set, element by element, apart from group 0002, group lengths and
# trailing padding, and the received file has the transfer syntax when one is given.
# Prints the pairs that differ (or are missing).
import sys
import pydicom


def elements(ds, prefix=""):
    out = {}
    for e in ds:
        if e.tag.group == 0x0002 or e.tag.element == 0x0000 or e.tag == 0xFFFCFFFC:
            continue
        key = prefix + str(e.tag)
        if e.VR == "SQ":
            for i, item in enumerate(e.value):
                out.update(elements(item, key + "[%d]" % i))
            out[key] = len(e.value)
        else:
            value = e.value
            if isinstance(value, bytes):
                value = value.rstrip(b"\0 ")
            elif isinstance(value, str):
                value = value.rstrip("\0 ")
            out[key] = value if isinstance(value, bytes) else repr(value)
    return out


bad = 0
with open(sys.argv[1]) as pairs:
    for line in pairs:
        fields = line.rstrip("\n").split("\t")
        sent, received = fields[0], fields[1]
        try:
            a = elements(pydicom.dcmread(sent, force=True))
            r = pydicom.dcmread(received, force=True)
            b = elements(r)
            if len(fields) > 2 and str(r.file_meta.TransferSyntaxUID) != fields[2]:
                print(received, "transfer syntax", r.file_meta.TransferSyntaxUID, "!=", fields[2])
                bad += 1
                continue
        except Exception as e:
            print(received, "unreadable:", e)
            bad += 1
            continue
        if a != b:
            bad += 1
            for k in sorted(set(a) | set(b)):
                if a.get(k) != b.get(k):
                    print(received, k, repr(a.get(k))[:60], "!=", repr(b.get(k))[:60])
                    break
print(bad, "of the pairs differ")
sys.exit(1 if bad else 0)

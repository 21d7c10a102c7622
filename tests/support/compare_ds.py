# Exit 0 when DICOM files hold the same data sets, element by element, apart from group
# 0002, group lengths and trailing padding; OW values are compared in little-endian order.
#   compare_ds.py SENT RECEIVED [TRANSFER-SYNTAX]
#   compare_ds.py --pairs LIST   (lines "sent<TAB>received[<TAB>transfer syntax]")
# With a transfer syntax the received file must name it. Prints what differs.
import sys
import pydicom


def swap16(b):
    out = bytearray(b)
    out[0::2], out[1::2] = b[1::2], b[0::2]
    return bytes(out)


def elements(ds, little, prefix=""):
    out = {}
    for e in ds:
        if e.tag.group == 0x0002 or e.tag.element == 0x0000 or e.tag == 0xFFFCFFFC:
            continue
        key = prefix + str(e.tag)
        if e.VR == "SQ":
            for i, item in enumerate(e.value):
                out.update(elements(item, little, key + "[%d]" % i))
            out[key] = len(e.value)
        else:
            value = e.value
            if isinstance(value, bytes) and e.VR == "OW" and not little:
                value = swap16(value)
            if isinstance(value, bytes):
                value = value.rstrip(b"\0 ")
            elif isinstance(value, str):
                value = value.rstrip("\0 ")
            # Bytes compare as they are: large pixel data stay cheap.
            out[key] = value if isinstance(value, bytes) else repr(value)
    return out


def differs(sent, received, ts):
    """What differs between the two files, or None."""
    try:
        a = pydicom.dcmread(sent, force=True)
        b = pydicom.dcmread(received, force=True)
    except Exception as e:
        return "unreadable: %s" % e
    ea, eb = elements(a, a.is_little_endian), elements(b, b.is_little_endian)
    if ea != eb:
        for k in sorted(set(ea) | set(eb)):
            if ea.get(k) != eb.get(k):
                return "%s %s != %s" % (k, repr(ea.get(k))[:80], repr(eb.get(k))[:80])
    if ts and str(b.file_meta.TransferSyntaxUID) != ts:
        return "transfer syntax %s != %s" % (b.file_meta.TransferSyntaxUID, ts)
    return None


if sys.argv[1] == "--pairs":
    bad = 0
    with open(sys.argv[2]) as pairs:
        for line in pairs:
            fields = line.rstrip("\n").split("\t")
            why = differs(fields[0], fields[1], fields[2] if len(fields) > 2 else None)
            if why:
                bad += 1
                print(fields[1], why)
    print(bad, "of the pairs differ")
    sys.exit(1 if bad else 0)
why = differs(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
if why:
    print(why)
sys.exit(1 if why else 0)

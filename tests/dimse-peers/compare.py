# Exit 0 when two DICOM files hold the same data set, element by element, apart from
# group 0002, group lengths and trailing padding. Pixel data are compared as stored
# bytes (16-bit words in the byte order of their file).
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


a = pydicom.dcmread(sys.argv[1], force=True)
b = pydicom.dcmread(sys.argv[2], force=True)
ea, eb = elements(a, a.is_little_endian), elements(b, b.is_little_endian)
if ea != eb:
    for k in sorted(set(ea) | set(eb)):
        if ea.get(k) != eb.get(k):
            print(k, repr(ea.get(k))[:80], "!=", repr(eb.get(k))[:80])
    sys.exit(1)
if len(sys.argv) > 3:
    ts = str(b.file_meta.TransferSyntaxUID)
    if ts != sys.argv[3]:
        print("transfer syntax", ts, "!=", sys.argv[3])
        sys.exit(1)
sys.exit(0)

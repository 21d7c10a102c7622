#!/usr/bin/python3
"""pydicom's side of the character-set comparisons.

  files DIR           every text value of every file in DIR: file, tag path, VR and the
                      UTF-8 hex of pydicom's decoding under the set in force (the item's
                      own (0008,0005) where it has one), or ERROR
  decode INPUT        lines "charset<TAB>VR<TAB>hex bytes": the UTF-8 hex of the decoding
  encode INPUT        lines "charset<TAB>VR<TAB>hex UTF-8": the hex of pydicom's encoding

Character sets are given as (0008,0005) text, values separated by backslashes.
"""
import os
import sys

import pydicom
from pydicom.charset import convert_encodings, decode_bytes, encode_string
from pydicom.valuerep import PersonName

TEXT_VRS = {"SH", "LO", "ST", "LT", "PN", "UT", "UC"}
PN_DELIMS = {0x5E, 0x3D}


def encodings_of(charset_text):
    values = [v.strip(" ") for v in charset_text.split("\\")] if charset_text else [""]
    return convert_encodings(values)


def decode(raw, encodings, vr):
    delims = PN_DELIMS if vr == "PN" else set()
    return decode_bytes(raw, encodings, delims)


def walk(ds, encodings, prefix, out, name):
    if (0x0008, 0x0005) in ds:
        raw = ds.get_item((0x0008, 0x0005)).value
        if isinstance(raw, bytes):
            text = raw.decode("ascii", "replace")
        elif isinstance(raw, str):
            text = raw
        else:
            text = "\\".join(raw)
        encodings = encodings_of(text.strip(" \0"))
    for tag in sorted(ds.keys()):
        raw_elem = ds.get_item(tag)
        path = prefix + "%08X" % int(tag)
        vr = raw_elem.VR
        if vr == "SQ":
            seq = ds[tag].value
            for i, item in enumerate(seq):
                walk(item, encodings, path + "/%d/" % i, out, name)
            continue
        if vr not in TEXT_VRS:
            continue
        value = raw_elem.value
        if not isinstance(value, bytes) or not value:
            continue
        try:
            text = decode(value, encodings, vr).rstrip(" \0")
            out.append("%s\t%s\t%s\t%s" % (name, path, vr, text.encode("utf-8").hex() or "-"))
        except Exception:
            out.append("%s\t%s\t%s\tERROR" % (name, path, vr))


def files(directory):
    out = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".dcm"):
            continue
        ds = pydicom.dcmread(os.path.join(directory, name))
        walk(ds, encodings_of(""), "", out, name)
    print("\n".join(out))


def lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                yield line.split("\t")


def decode_lines(path):
    for charset, vr, hexbytes in lines(path):
        try:
            text = decode(bytes.fromhex(hexbytes), encodings_of(charset), vr)
            print(text.encode("utf-8").hex() or "-")
        except Exception:
            print("ERROR")


def encode_lines(path):
    for charset, vr, hextext in lines(path):
        try:
            text = bytes.fromhex(hextext).decode("utf-8")
            encodings = encodings_of(charset)
            if vr == "PN":
                data = PersonName(text).encode(encodings)
            else:
                data = encode_string(text, encodings)
            print(data.hex() or "-")
        except Exception:
            print("ERROR")


if __name__ == "__main__":
    mode, arg = sys.argv[1], sys.argv[2]
    {"files": files, "decode": decode_lines, "encode": encode_lines}[mode](arg)

"""The structure of a file as pydicom reads it, in the lines of vk_dswalk.

Group lengths and (FFFC,FFFC) are left out (the library never keeps them); encapsulated
pixel data are split into their items. usage: walk_pydicom.py FILE
"""
import struct
import sys

import pydicom
from pydicom.dataelem import RawDataElement
from pydicom.datadict import dictionary_VR
from pydicom.sequence import Sequence


def dictionary_vr(tag):
    try:
        return dictionary_VR(tag)
    except KeyError:
        return None

UNDEFINED = 0xFFFFFFFF


def step(tag):
    return "%04x,%04x" % (tag >> 16, tag & 0xFFFF)


def items_of(value, little):
    """(index, length) of each item of encapsulated pixel data bytes."""
    fmt = "<HHI" if little else ">HHI"
    pos, index = 0, 0
    while pos + 8 <= len(value):
        group, elem, length = struct.unpack_from(fmt, value, pos)
        if (group, elem) != (0xFFFE, 0xE000):
            break
        yield index, length
        index += 1
        pos += 8 + length


def walk(ds, prefix, little, out):
    for tag in sorted(ds.keys()):
        if (tag & 0xFFFF) == 0 or tag == 0xFFFCFFFC:
            continue
        elem = ds.get_item(tag)
        path = prefix + step(tag)
        if isinstance(elem, RawDataElement):
            undefined = elem.length == UNDEFINED and tag != 0x7FE00010
            implicit_sq = elem.VR is None and dictionary_vr(tag) == "SQ"
            if elem.VR == "SQ" or implicit_sq or undefined:
                elem = ds[tag]  # parses the sequence
        value = elem.value
        if isinstance(value, Sequence):
            out.append(path + "\tcontainer")
            for i, item in enumerate(value):
                out.append("%s/[%d]\tcontainer" % (path, i))
                walk(item, "%s/[%d]/" % (path, i), little, out)
            continue
        if not isinstance(elem, RawDataElement):
            # Converted while reading (the character set): the stored length is gone.
            out.append(path + "\t?")
            continue
        length = elem.length
        if length == UNDEFINED:
            out.append(path + "\tcontainer")
            for i, n in items_of(value, little):
                out.append("%s/[%d]\t%d" % (path, i, n))
            continue
        out.append("%s\t%d" % (path, length))


LONG_VRS = {b"OB", b"OD", b"OF", b"OL", b"OV", b"OW", b"SQ", b"SV", b"UC", b"UN", b"UR", b"UT", b"UV"}


def meta_lengths(path):
    """Stored lengths of the meta elements (pydicom strips their padding)."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    pos = 132 if data[128:132] == b"DICM" else 0
    lengths = {}
    while pos + 8 <= len(data):
        group, elem = struct.unpack_from("<HH", data, pos)
        vr = data[pos + 4:pos + 6]
        if group != 2:
            break
        if vr in LONG_VRS:
            (length,) = struct.unpack_from("<I", data, pos + 8)
            pos += 12
        else:
            (length,) = struct.unpack_from("<H", data, pos + 6)
            pos += 8
        lengths[group << 16 | elem] = length
        pos += length
    return lengths


def main():
    ds = pydicom.dcmread(sys.argv[1], force=True)
    out = []
    little = bool(getattr(ds, "is_little_endian", True))
    stored = meta_lengths(sys.argv[1])
    for tag in sorted(ds.file_meta.keys()):
        if (tag & 0xFFFF) and tag in stored:
            out.append("%s\t%d" % (step(tag), stored[tag]))
    walk(ds, "", little, out)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()

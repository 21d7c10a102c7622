"""The structure and values of files as pydicom reads them, in the lines of vk_dswalk.

usage: walk_pydicom.py FILE...

Per file a header "@<TAB>file<TAB>ok" (or "@<TAB>file<TAB>error<TAB>text"), then one line per
element: "path<TAB>VR<TAB>length<TAB>digest[<TAB>alt=VR|VR...]". The digest is the SHA-1 of
the value bytes in little-endian order (big-endian values swapped by VR unit, AT in 16-bit
halves); "-" for sequences and items, whose length is "u" when undefined and "?" when pydicom
keeps none. Group lengths and (FFFC,FFFC) are printed as read. Encapsulated pixel data are
split into their items with pydicom.encaps. In implicit data the VR is the one pydicom
resolves from its dictionary and the context; "alt=" lists the dictionary's choices when it
has several.
"""
import hashlib
import struct
import sys
import warnings

import pydicom
import pydicom.dataelem
import pydicom.dataset
import pydicom.filereader
from pydicom import encaps
from pydicom.datadict import dictionary_VR
from pydicom.dataelem import RawDataElement
from pydicom.filebase import DicomBytesIO
from pydicom.sequence import Sequence

UNDEFINED = 0xFFFFFFFF
UNIT = {"US": 2, "SS": 2, "OW": 2, "AT": 2, "UL": 4, "SL": 4, "FL": 4, "OF": 4, "OL": 4,
        "FD": 8, "OD": 8, "SV": 8, "UV": 8, "OV": 8}
LONG_VRS = {b"OB", b"OD", b"OF", b"OL", b"OV", b"OW", b"SQ", b"SV", b"UC", b"UN", b"UR", b"UT", b"UV"}


# pydicom converts elements as it needs them (the character set while reading, the
# context of ambiguous VRs); every conversion goes through DataElement_from_raw, so the
# raw form of each converted element is kept here, by the converted object, for its bytes.
RAW = {}
_from_raw = pydicom.dataelem.DataElement_from_raw


def _keep_raw(raw, *args, **kwargs):
    elem = _from_raw(raw, *args, **kwargs)
    RAW[id(elem)] = (elem, raw)
    return elem


for _module in (pydicom.dataelem, pydicom.dataset, pydicom.filereader):
    if hasattr(_module, "DataElement_from_raw"):
        _module.DataElement_from_raw = _keep_raw


def raw_of(ds, tag):
    elem = ds.get_item(tag)
    if isinstance(elem, RawDataElement):
        return elem
    kept = RAW.get(id(elem))
    return kept[1] if kept and kept[0] is elem else elem


def dictionary_vr(tag):
    try:
        return dictionary_VR(tag)
    except KeyError:
        return None


def step(tag):
    return "%04x,%04x" % (tag >> 16, tag & 0xFFFF)


def digest(value, vr, little):
    value = value or b""
    unit = UNIT.get(vr, 1)
    if not little and unit > 1:
        whole = len(value) - len(value) % unit
        swapped = bytearray(value)
        for i in range(0, whole, unit):
            swapped[i:i + unit] = value[i:i + unit][::-1]
        value = bytes(swapped)
    return hashlib.sha1(value).hexdigest()


def fragments(value):
    """The items of encapsulated pixel data: the offset table, then each fragment."""
    fp = DicomBytesIO(value)
    fp.is_little_endian = True
    encaps.get_frame_offsets(fp)
    out = [value[8:fp.tell()]]
    out.extend(encaps.generate_pixel_data_fragment(fp))
    return out


def resolved_vr(ds, tag, raw):
    """VR of an implicit element: pydicom's choice, and the dictionary's alternatives."""
    vr = dictionary_vr(tag)
    alternatives = vr.split(" or ") if vr and " or " in vr else []
    try:
        vr = ds[tag].VR
    except Exception:  # a value pydicom cannot convert: its dictionary VR stands
        pass
    return vr or "UN", alternatives


def sequence(path, length, value, out):
    out.append("%s\tSQ\t%s\t-" % (path, length))
    for i, item in enumerate(value):
        out.append("%s/[%d]\t-\t?\t-" % (path, i))
        walk(item, "%s/[%d]/" % (path, i), out)


def walk(ds, prefix, out):
    for tag in sorted(ds.keys()):
        raw = raw_of(ds, tag)
        path = prefix + step(tag)
        if not isinstance(raw, RawDataElement):
            # Converted without a raw form (a sequence pydicom parsed on its own).
            if isinstance(raw.value, Sequence):
                sequence(path, "?", raw.value, out)
            else:
                out.append("%s\t%s\t?\t?" % (path, getattr(raw.VR, "value", raw.VR)))
            continue
        alternatives = []
        vr = raw.VR
        if vr is None:
            vr, alternatives = resolved_vr(ds, tag, raw)
        vr = str(getattr(vr, "value", vr))  # a plain name, not the enumeration's text
        is_pixel = tag == 0x7FE00010
        if vr == "SQ" or (raw.length == UNDEFINED and not is_pixel):
            try:
                value = ds[tag].value
            except Exception as e:  # report, and let the comparison show the gap
                out.append("%s\t%s\t%s\tconvert-error %s" % (path, vr, raw.length, type(e).__name__))
                continue
            if isinstance(value, Sequence):
                sequence(path, "u" if raw.length == UNDEFINED else str(raw.length), value, out)
                continue
        if is_pixel and raw.length == UNDEFINED:
            out.append("%s\t%s\tu\t-" % (path, vr))
            for i, frag in enumerate(fragments(raw.value)):
                out.append("%s/[%d]\t-\t%d\t%s" % (path, i, len(frag), digest(frag, "OB", True)))
            continue
        line = "%s\t%s\t%d\t%s" % (path, vr, raw.length, digest(raw.value, vr, raw.is_little_endian))
        if alternatives:
            line += "\talt=" + "|".join(alternatives)
        out.append(line)


def meta(path):
    """(tag, VR, length, value) of the meta elements as stored (pydicom strips padding)."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    pos = 132 if data[128:132] == b"DICM" else 4 if data[:4] == b"DICM" else 0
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
        yield group << 16 | elem, vr.decode("latin-1"), length, data[pos:pos + length]
        pos += length


def one(path, out):
    ds = pydicom.dcmread(path, force=True)
    out.append("@\t%s\tok" % path)
    known = set(ds.file_meta.keys())
    for tag, vr, length, value in meta(path):
        if tag in known:
            out.append("%s\t%s\t%d\t%s" % (step(tag), vr, length, digest(value, vr, True)))
    walk(ds, "", out)


def main():
    warnings.simplefilter("ignore")
    for path in sys.argv[1:]:
        RAW.clear()
        out = []
        try:
            one(path, out)
        except Exception as e:
            out = ["@\t%s\terror\t%s: %s" % (path, type(e).__name__, e)]
        sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()

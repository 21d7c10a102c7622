#!/usr/bin/python3
"""Typed values of pydicom's sample files, read by pydicom, against vk_typedwalk's.

usage: typed_pydicom.py --list
       typed_pydicom.py --compare WALKFILE

--list prints the corpus, one path a line. --compare reads the walker's output for those
files and compares every value of the VRs it prints with pydicom's: numbers numerically,
dates and times field by field, strings (decoded with pydicom's own decoder for the data
set's character sets) stripped at both ends. Each difference is printed as
"kind<TAB>file<TAB>path<TAB>VR<TAB>detail" with kind "expected" or "unexpected"; the last
line is "summary<TAB>compared<TAB>expected<TAB>unexpected". Exit status 1 when a
difference is not one of the expected kinds.
"""
import datetime
import glob
import math
import os
import sys
import warnings

import pydicom
import pydicom.charset
import pydicom.data
import pydicom.valuerep
from pydicom.multival import MultiValue

warnings.simplefilter("ignore")

NUMBERS = {"DS", "IS", "US", "SS", "UL", "SL", "FL", "FD", "AT"}
STRINGS = {"AE", "CS", "LO", "LT", "SH", "ST", "UI", "UT", "PN", "UC", "UR"}
TEXT = {"LT", "ST", "UT", "UR"}
# Files cut inside a value: the cut element keeps its length here and cannot be read,
# where pydicom gives the bytes that are there.
TRUNCATED = {"MR_truncated.dcm", "rtplan_truncated.dcm", "no_meta.dcm"}
STRIP = " \t\r\n\x00"


def corpus():
    root = os.path.dirname(pydicom.data.__file__)
    files = sorted(glob.glob(os.path.join(root, "test_files", "*.dcm")))
    files += sorted(glob.glob(os.path.join(root, "charset_files", "*.dcm")))
    dirs = os.path.join(root, "test_files", "dicomdirtests")
    for base, _, names in sorted(os.walk(dirs)):
        for n in sorted(names):
            if not n.endswith(".txt"):
                files.append(os.path.join(base, n))
    return files


def step(tag):
    return "%04x,%04x" % (tag >> 16, tag & 0xFFFF)


def pydicom_elements(ds, prefix, out, encodings):
    # A level's own (0008,0005) replaces the character sets of the levels above it.
    if 0x00080005 in ds:
        try:
            value = ds[0x00080005].value
            terms = list(value) if isinstance(value, (MultiValue, list)) else [value]
            encodings = pydicom.charset.convert_encodings([str(t) for t in terms])
        except Exception:
            pass
    for elem in ds:
        path = prefix + step(elem.tag)
        try:
            vr = elem.VR
            if vr == "SQ":
                for i, item in enumerate(elem.value):
                    pydicom_elements(item, "%s/[%d]/" % (path, i), out, encodings)
                continue
        except Exception:  # an element pydicom cannot read is left out
            continue
        out[path] = (vr, elem, ds, encodings)


def values_of(elem):
    """pydicom's values as a list; None for a value pydicom cannot convert."""
    try:
        v = elem.value
    except Exception:
        return None
    if v is None:
        return []
    if isinstance(v, (MultiValue, list, tuple)):
        return list(v)
    if isinstance(v, str) and v == "":
        return []
    return [v]


def raw_pieces(ds, elem):
    """The value as text pieces, for values pydicom keeps as text or cannot convert."""
    raw = ds.get_item(elem.tag)
    v = raw.value if raw is not None else None
    if isinstance(v, bytes):
        v = v.decode("latin-1")
    if isinstance(v, (MultiValue, list, tuple)):
        return [str(p).strip(STRIP) for p in v]
    return [p.strip(STRIP) for p in v.split("\\")] if isinstance(v, str) and v else []


def decode(hexes, vr, encodings):
    out = []
    for h in hexes:
        b = b"" if h == "-" else bytes.fromhex(h)
        if vr == "PN":
            delims = {0x5E, 0x3D}
        elif vr in TEXT:
            delims = {0x0D, 0x0A, 0x09, 0x0C}
        else:
            delims = {0x5C}
        out.append(pydicom.charset.decode_bytes(b, encodings, delims))
    return out


def number_equal(vr, ours, theirs):
    try:
        if vr in ("DS", "FD", "FL"):
            a, b = float(ours), float(theirs)
            return (math.isnan(a) and math.isnan(b)) or a == b
        return int(ours) == int(theirs)
    except (TypeError, ValueError):
        return False


def is_number_text(vr, s):
    try:
        if vr == "IS":
            int(s)
        else:
            float(s)
        return True
    except ValueError:
        return False


def time_fields(vr, t):
    """pydicom's reading of a date or time, else Python's own ISO 8601 reading (the
    colon form of old files); None when neither reads it."""
    try:
        parsed = pydicom.valuerep.DA(t) if vr == "DA" else pydicom.valuerep.TM(t)
    except Exception:
        parsed = None
    if parsed is None:
        try:
            parsed = datetime.date.fromisoformat(t) if vr == "DA" else datetime.time.fromisoformat(t)
        except ValueError:
            return None
    if vr == "DA":
        return "%d-%d-%d" % (parsed.year, parsed.month, parsed.day)
    return "%d:%d:%d.%d" % (parsed.hour, parsed.minute, parsed.second, parsed.microsecond)


def compare_element(vr, fields, elem, ds, encodings, name):
    """Yields (kind, detail) for each difference."""
    count = fields[0]
    ours = fields[1:]
    if count == "x":
        yield ("expected" if name in TRUNCATED else "unexpected", "unreadable here")
        return
    theirs = values_of(elem)
    if vr in NUMBERS:
        if theirs is None or any(isinstance(t, str) for t in theirs):
            # pydicom keeps (or cannot convert) invalid numeric text; here it is read
            # as the C library reads it.
            pieces = raw_pieces(ds, elem)
            bad = [p for p in pieces if p and not is_number_text(vr, p)]
            if vr in ("IS", "DS") and bad:
                yield ("expected", "invalid numeric text %r, read here as %r" % (bad, ours))
                return
            theirs = [p if p else "0" for p in pieces]
        if len(theirs) != len(ours):
            yield ("unexpected", "count %d here, %d in pydicom" % (len(ours), len(theirs)))
            return
        for i, (a, b) in enumerate(zip(ours, theirs)):
            if not number_equal(vr, a, b):
                yield ("unexpected", "value %d: %s here, %r in pydicom" % (i, a, b))
        return
    if vr in ("DA", "TM"):
        texts = [str(t) for t in (theirs or [])]
        if len(texts) != len(ours):
            yield ("unexpected", "count %d here, %d in pydicom" % (len(ours), len(texts)))
            return
        for i, (a, t) in enumerate(zip(ours, texts)):
            t = t.strip(STRIP)
            want = time_fields(vr, t)
            if want is None:
                yield ("unexpected", "value %d: %r is no %s for pydicom, %s here" % (i, t, vr, a))
                continue
            if a != want:
                yield ("unexpected", "value %d: %s here, %s (%r) in pydicom" % (i, a, want, t))
        return
    # Strings.
    mine = [s.strip(STRIP) for s in decode(ours, vr, encodings)]
    texts = [str(t).strip(STRIP) for t in (theirs or [])]
    if all(t == "" for t in texts) and all(s == "" for s in mine):
        return  # empty in both
    if mine != texts and vr == "PN" and [m.rstrip("=") for m in mine] == texts:
        # pydicom leaves out empty component groups at the end of a name.
        yield ("expected", "PN with empty trailing groups %r here, %r in pydicom" % (mine, texts))
        return
    if mine != texts:
        yield ("unexpected", "%r here, %r in pydicom" % (mine, texts))


def read_walks(path):
    walks = {}
    current = None
    with open(path, encoding="ascii") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "@":
                current = {}
                walks[parts[1]] = current
            elif current is not None and len(parts) >= 3:
                current[parts[0]] = (parts[1], parts[2:])
    return walks


def compare(walkfile):
    walks = read_walks(walkfile)
    compared = expected = unexpected = 0
    for f in corpus():
        ours = walks.get(f)
        if ours is None:
            print("unexpected\t%s\t-\t-\tnot walked" % f)
            unexpected += 1
            continue
        try:
            ds = pydicom.dcmread(f, force=True)
        except Exception as e:
            print("expected\t%s\t-\t-\tpydicom cannot read it: %s" % (f, type(e).__name__))
            expected += 1
            continue
        elements = {}
        if getattr(ds, "file_meta", None) is not None:
            pydicom_elements(ds.file_meta, "", elements, ["iso8859"])
        pydicom_elements(ds, "", elements, ["iso8859"])
        for path, (vr, fields) in sorted(ours.items()):
            if path not in elements or elements[path][0] != vr:
                continue  # absent or read with another VR: the structure test covers it
            _, elem, owner, encodings = elements[path]
            compared += 1
            for kind, detail in compare_element(vr, fields, elem, owner, encodings, os.path.basename(f)):
                print("%s\t%s\t%s\t%s\t%s" % (kind, os.path.basename(f), path, vr, detail))
                if kind == "expected":
                    expected += 1
                else:
                    unexpected += 1
    print("summary\t%d\t%d\t%d" % (compared, expected, unexpected))
    return 1 if unexpected else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--list":
        for f in corpus():
            print(f)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--compare":
        return compare(sys.argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

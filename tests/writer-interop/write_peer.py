"""pydicom's side of the writer's interop tests.

usage: write_peer.py samples                 the sample files pydicom ships, one a line
       write_peer.py compare LIST             LIST: lines "ORIG<TAB>OUT"; per line
                                              "OUT<TAB>ok" or "OUT<TAB>difference"
       write_peer.py deflate IN OUT           IN saved by pydicom as deflated explicit VR LE
       write_peer.py values FILE TAG...       per tag "gggg,eeee<TAB>VR<TAB>hex of the value bytes"
       write_peer.py walk FILE                per element "path<TAB>VR" (sequences opened)
"""
import os
import sys

import pydicom
import pydicom.data
from pydicom.uid import DeflatedExplicitVRLittleEndian


def samples():
    base = os.path.dirname(pydicom.data.get_testdata_file("CT_small.dcm"))
    roots = [base, os.path.join(os.path.dirname(base), "charset_files")]
    for root in roots:
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            if os.path.isfile(path) and (name.endswith(".dcm") or name.startswith("DICOMDIR")):
                print(path)


SWAP = {"OW": 2, "OF": 4, "OL": 4, "OD": 8, "OV": 8}


def flatten(ds, prefix="", little=True):
    """(path, VR, value) of every element, group lengths left out; sequences opened;
    words of binary values in little-endian order whatever the file's."""
    out = []
    for elem in ds:
        # Group lengths are the writer's choice; trailing padding is not kept by the
        # element tree (its reader drops it), so neither is compared.
        if elem.tag.element == 0 or elem.tag == 0xFFFCFFFC:
            continue
        path = f"{prefix}{elem.tag.group:04x},{elem.tag.element:04x}"
        if elem.VR == "SQ":
            out.append((path, "SQ", None))
            for i, item in enumerate(elem.value):
                out.extend(flatten(item, f"{path}/[{i}]/", little))
        else:
            value = elem.value
            if isinstance(value, bytes):
                unit = SWAP.get(elem.VR, 1)
                if not little and unit > 1 and elem.tag.group != 2:
                    value = b"".join(value[i:i + unit][::-1] for i in range(0, len(value) - len(value) % unit, unit))
                value = value.rstrip(b"\0 ")
            elif isinstance(value, str):
                value = value.rstrip("\0 ")
            out.append((path, str(getattr(elem.VR, "value", elem.VR)), repr(value)))
    return out


def load(path):
    ds = pydicom.dcmread(path, force=True)
    return flatten(ds, "", ds.is_little_endian is not False)


def compare(listing):
    pairs = [line.rstrip("\n").split("\t") for line in open(listing) if line.strip()]
    cache = {}
    for orig, out in pairs:
        if orig not in cache:
            cache = {orig: load(orig)}
        want = cache[orig]
        try:
            got = load(out)
        except Exception as e:  # noqa: BLE001 - any failure to read is the finding
            print(f"{out}\tunreadable: {e}")
            continue
        w, g = dict((p, (v, x)) for p, v, x in want), dict((p, (v, x)) for p, v, x in got)
        diff = sorted(set(w) ^ set(g)) or [p for p in w if not same(p, w[p], g.get(p))]
        if not diff:
            print(f"{out}\tok")
            continue
        first = diff[0]
        print(f"{out}\t{first}: {w.get(first)} != {g.get(first)}")


# VRs that implicit data leave to the reader's choice: compared by value only.
AMBIGUOUS = [{"OB", "OW"}, {"US", "SS"}]


def same(path, a, b):
    if a == b:
        return True
    if a is None or b is None:
        return False
    empty = ("''", "b''", "None")
    if a[1] in empty and b[1] in empty:
        return True
    # A private element written implicit has no VR but the bytes: UN for the reader, who
    # cannot turn them into the other side's numbers; bytes are compared where both are.
    group = int(path.rsplit("/", 1)[-1].split(",")[0], 16)
    if group % 2 == 1 and "UN" in (a[0], b[0]):
        both_bytes = a[1].startswith("b") and b[1].startswith("b")
        return not both_bytes or a[1] == b[1]
    if a[1] != b[1]:
        return False
    return any({a[0], b[0]} <= pair for pair in AMBIGUOUS)


def deflate(src, dst):
    ds = pydicom.dcmread(src)
    ds.file_meta.TransferSyntaxUID = DeflatedExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(dst, write_like_original=False)


def values(path, tags):
    ds = pydicom.dcmread(path, force=True)
    for t in tags:
        g, e = (int(x, 16) for x in t.split(","))
        elem = ds[g, e]
        raw = elem.value
        if not isinstance(raw, bytes):
            # Re-encode as little-endian bytes the way pydicom writes the element.
            from pydicom.filebase import DicomBytesIO
            from pydicom.filewriter import write_data_element
            fp = DicomBytesIO()
            fp.is_little_endian, fp.is_implicit_VR = True, True
            write_data_element(fp, elem)
            raw = fp.getvalue()[8:]
        print(f"{t}\t{elem.VR}\t{raw.hex()}")


def main():
    cmd = sys.argv[1]
    if cmd == "samples":
        samples()
    elif cmd == "compare":
        compare(sys.argv[2])
    elif cmd == "deflate":
        deflate(sys.argv[2], sys.argv[3])
    elif cmd == "values":
        values(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()

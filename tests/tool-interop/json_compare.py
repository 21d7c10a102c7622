"""Compares vkdicom's DICOM JSON of a file with pydicom's to_json_dict() of the same file.

usage: json_compare.py OURS.json FILE.dcm KNOWN.tsv
Prints one line per difference, "path<TAB>what", and exits 1 when a difference is not
listed in KNOWN.tsv (lines: file name, path pattern, reason; '*' matches every file, the
pattern is an fnmatch pattern that matches the start of a path).
"""
import fnmatch
import json
import math
import os
import sys

import pydicom


def same_number(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, float) and math.isnan(a):
            return isinstance(b, float) and math.isnan(b)
        return a == b or math.isclose(a, b, rel_tol=1e-12, abs_tol=0.0)
    return False


def walk(ours, theirs, path, out):
    if isinstance(ours, dict) and isinstance(theirs, dict):
        for k in sorted(set(ours) | set(theirs)):
            p = path + "/" + k
            if k not in theirs:
                out.append((p, "only in vkdicom"))
            elif k not in ours:
                out.append((p, "only in pydicom"))
            else:
                walk(ours[k], theirs[k], p, out)
    elif isinstance(ours, list) and isinstance(theirs, list):
        if len(ours) != len(theirs):
            out.append((path, "%d values, pydicom %d" % (len(ours), len(theirs))))
        for i, (a, b) in enumerate(zip(ours, theirs)):
            walk(a, b, "%s[%d]" % (path, i), out)
    elif ours != theirs and not same_number(ours, theirs):
        out.append((path, "%.60r, pydicom %.60r" % (ours, theirs)))


def main():
    ours_path, dcm_path, known_path = sys.argv[1:4]
    with open(ours_path, encoding="utf-8") as f:
        ours = json.load(f)
    ds = pydicom.dcmread(dcm_path, force=True)
    diffs = []
    try:
        theirs = json.loads(json.dumps(ds.to_json_dict(bulk_data_threshold=1 << 62)))
        walk(ours, theirs, "", diffs)
    except Exception as e:  # pydicom refuses some damaged values
        diffs.append(("/pydicom cannot write JSON", str(e)))
    known = []
    with open(known_path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                fields = line.rstrip("\n").split("\t")
                known.append((fields[0], fields[1]))
    name = os.path.basename(dcm_path)
    unexpected = 0
    for p, what in diffs:
        listed = any(fnmatch.fnmatchcase(name, f) and fnmatch.fnmatchcase(p, pattern + "*") for f, pattern in known)
        print("%s\t%s%s" % (p, what, "\t(known)" if listed else ""))
        unexpected += 0 if listed else 1
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())

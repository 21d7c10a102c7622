#!/usr/bin/python3
"""Our built-in context groups against pydicom's coded-concept dictionaries.

usage: check_pydicom.py VKDICOM DIFFERENCES [--write]

For every built-in group pydicom knows (codes.cid<N>), `VKDICOM cid N` lists the group as
Load builds it. Each of our concepts must be one of pydicom's for that group (legacy SNOMED
codes are asked as SRT, which pydicom maps to SCT itself), with the same meaning, unless
DIFFERENCES lists it ("missing" or "meaning"): our source is a later edition than
pydicom's. Each pydicom concept we do not load must be an SCT concept without a legacy
code, one an override drops, or one the later edition removed, which DIFFERENCES lists as
"peer-only".
`vkdicom cid 244` must give exactly pydicom's four concepts of CID 244.

Exit 0 when all agree, 1 on a difference, 77 (skip) without pydicom unless CI=true.
--write rewrites DIFFERENCES with what this run finds instead of checking it."""
import os
import subprocess
import sys

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
GENERATE = os.path.join(REPO, "dictionaries", "generate")
HEADER = ["group", "designator", "value", "kind", "ours", "pydicom"]


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    return [l.split("\t") for l in lines[1:] if l and not l.startswith("#")]


def ours(vkdicom, number):
    run = subprocess.run([vkdicom, "cid", str(number)], capture_output=True, text=True, encoding="utf-8")
    if run.returncode != 0:
        raise RuntimeError("vkdicom cid %d failed: %s" % (number, run.stderr.strip()))
    lines = run.stdout.splitlines()
    return [tuple(l.split("\t")) for l in lines[1:]]  # designator, version, value, meaning


def main(argv):
    write = "--write" in argv
    argv = [a for a in argv if a != "--write"]
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    vkdicom, differences_path = argv
    try:
        from pydicom.sr.codedict import codes
        from pydicom.sr.coding import Code
    except ImportError:
        if os.environ.get("CI") == "true":
            print("pydicom is missing (required under CI)")
            return 1
        print("pydicom is missing; skipped")
        return SKIP

    rows = read_tsv(os.path.join(GENERATE, "context-groups.tsv"))
    overrides = {(r[0], r[1], r[2]) for r in read_tsv(os.path.join(GENERATE, "concept-overrides.tsv"))}
    data = os.path.join(os.path.dirname(REPO), "shared", "dicom-data", "snomed-sct-to-srt.tsv")
    if not os.path.exists(data):
        if os.environ.get("CI") == "true":
            print("%s is missing (required under CI)" % data)
            return 1
        print("%s is missing; skipped" % data)
        return SKIP
    legacy_of = dict(read_tsv(data))

    def peer_group(n):
        try:
            g = getattr(codes, "cid%d" % n)
            names = g.dir()
        except (AttributeError, KeyError):
            return None
        out = []
        for k in names:
            try:
                out.append(getattr(g, k))
            except AttributeError:  # a keyword that names two codes: take each code once
                pass
        return out

    def same(a, b):
        try:
            return a == b
        except KeyError:  # a legacy code pydicom's mapping lacks
            return False

    found = []
    problems = []
    compared = 0
    for row in rows:
        identifier = row[0]
        number = int(identifier[4:])
        peer = peer_group(number)
        if peer is None:
            continue
        mine = ours(vkdicom, number)
        compared += 1
        matched = set()
        for designator, _version, value, meaning in mine:
            asked = "SRT" if designator in ("SNM3", "SRT") else designator
            code = Code(value, asked, meaning)
            hit = next((i for i, p in enumerate(peer) if same(code, p)), None)
            if hit is None:
                found.append((identifier, designator, value, "missing", meaning, ""))
                continue
            matched.add(hit)
            if peer[hit].meaning != meaning:
                found.append((identifier, designator, value, "meaning", meaning, peer[hit].meaning))
        for i, p in enumerate(peer):
            if i in matched:
                continue
            if p.scheme_designator == "SCT" and p.value not in legacy_of:
                continue  # created after the legacy scheme: left out on purpose
            if (identifier, p.scheme_designator, p.value) in overrides:
                continue
            # Matched under another of our concepts (pydicom may list one code twice).
            if any(same(Code(v, "SRT" if d in ("SNM3", "SRT") else d, m), p) for d, _x, v, m in mine):
                continue
            # Gone from the current edition, which the table follows.
            found.append((identifier, p.scheme_designator, p.value, "peer-only", "", p.meaning))

    # vkdicom cid 244 against codes.cid244: the same four concepts, under legacy codes.
    peer244 = peer_group(244) or []
    mine244 = ours(vkdicom, 244)
    if len(mine244) != 4 or len(peer244) != 4:
        problems.append("CID 244: %d concepts of ours, %d of pydicom's, expected 4 each" % (len(mine244), len(peer244)))
    for d, _v, value, meaning in mine244:
        if d not in ("SNM3", "SRT") or not any(same(Code(value, "SRT", meaning), p) and p.meaning == meaning
                                               for p in peer244):
            problems.append("CID 244: %s %s \"%s\" is not pydicom's" % (d, value, meaning))

    if write:
        with open(differences_path, "w", encoding="utf-8", newline="") as f:
            f.write("\t".join(HEADER) + "\n")
            for r in found:
                f.write("\t".join(r) + "\n")
        print("wrote %d differences to %s" % (len(found), differences_path))
    else:
        listed = {tuple(r) for r in read_tsv(differences_path)}
        for r in found:
            if r not in listed:
                problems.append("%s: %s %s (%s) differs from pydicom and is not listed: ours \"%s\", pydicom \"%s\"" % (
                    r[0], r[1], r[2], r[3], r[4], r[5]))
        for r in sorted(listed - set(found)):
            problems.append("listed but no longer different: %s" % "\t".join(r))
    for p in problems:
        print(p)
    print("%d groups compared, %d listed differences, %d problems" % (compared, len(found), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""pydicom's side of the context-group benchmark (bench/cid.cpp).

usage: cid_peer.py load
         seconds to touch every concept of the built-in groups pydicom knows, in this
         fresh process (the import is not counted)
       cid_peer.py lookups KEYS ROUNDS
         seconds per membership test of Code(value, designator, meaning) in its group,
         over the mix bench_cid wrote to KEYS

pydicom 2.3's `Code in codes.cid<N>` reaches for an attribute its collections lack, so
membership is tested as that operator would: comparing the code with each concept of
the group (Code equality maps SRT to SCT itself)."""
import sys
import time

from pydicom.sr.codedict import codes
from pydicom.sr.coding import Code

GROUPS = [
    2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 18, 19, 20, 21, 23, 25, 26, 29, 30, 42, 82, 244, 3001, 3000, 3003, 3010,
    3011, 3014, 3015, 3019, 3082, 3090, 3101, 3240, 3241, 3250, 3254, 3261, 3262, 3263, 3264, 3271, 3335, 3337,
    3339, 4009, 4010, 4011, 4012, 4013, 4014, 4015, 4016, 4017, 4018, 4019, 4020, 4021, 4030, 4031, 4200, 4201,
    4202, 4203, 4204, 4205, 4206, 4207, 4208, 4209, 5000, 5001] + list(range(6000, 6048)) + list(
    range(6100, 6146)) + [7000, 7001, 7002, 7003, 7004, 7005, 7010, 7011, 7012, 7201, 7202, 7203, 7210, 7452,
                          7453, 7454, 7455, 7456, 7460, 7461, 7462, 7470, 7471, 7472, 9231, 9232, 9300, 12001,
                          12002, 12140, 12141]


def group(n):
    """The group, or None when pydicom does not know it (some are announced but empty)."""
    try:
        g = getattr(codes, "cid%d" % n)
        g.dir()
        return g
    except (AttributeError, KeyError):
        return None


def concepts(g):
    # A keyword that names two codes in a group raises instead of giving either.
    out = []
    for k in g.dir():
        try:
            out.append(getattr(g, k))
        except AttributeError:
            pass
    return out


def main(argv):
    if argv[:1] == ["load"]:
        t = time.perf_counter()
        touched = 0
        for n in GROUPS:
            g = group(n)
            if g is not None:
                touched += len(concepts(g))
        print(time.perf_counter() - t)
        print(touched, file=sys.stderr)
        return 0
    if len(argv) == 3 and argv[0] == "lookups":
        keys = []
        for line in open(argv[1], encoding="utf-8").read().splitlines():
            number, designator, value, meaning = line.split("\t")
            keys.append((int(number), Code(value, designator, meaning)))
        lists = {n: concepts(group(n)) for n in set(k[0] for k in keys) if group(n) is not None}
        keys = [k for k in keys if k[0] in lists]
        rounds = int(argv[2])
        t = time.perf_counter()
        for _ in range(rounds):
            for n, code in keys:
                try:
                    any(code == c for c in lists[n])
                except KeyError:  # a legacy code pydicom's own mapping lacks
                    pass
        print((time.perf_counter() - t) / (rounds * len(keys)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

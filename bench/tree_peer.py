#!/usr/bin/env python3
"""pydicom doing the work of bench/tree.cpp on the same tags. Prints a JSON object of
{row/n: seconds}, each the median of five runs after a warm-up; only the work itself is
timed, as in the C++ program."""
import gc
import json
import statistics
import sys
import time

from pydicom.dataset import Dataset
from pydicom.sequence import Sequence

MASK = (1 << 64) - 1


def ascending_tags(n):
    return [((0x1000 + 2 * (i >> 15)) << 16) | ((i & 0x7FFF) + 1) for i in range(n)]


def shuffled_tags(n):
    v = ascending_tags(n)
    x = 12345
    for i in range(n - 1, 0, -1):
        x = (x * 6364136223846793005 + 1442695040888963407) & MASK
        j = (x >> 33) % (i + 1)
        v[i], v[j] = v[j], v[i]
    return v


def build(tags, vr, value):
    ds = Dataset()
    for t in tags:
        ds.add_new(t, vr, value)
    return ds


def measure(setup, work):
    """Median seconds of work(setup()) over five runs, after one warm-up run."""
    times = []
    for k in range(6):
        state = setup()
        gc.collect()
        t = time.perf_counter()
        work(state)
        dt = time.perf_counter() - t
        if k:
            times.append(dt)
        del state
    return statistics.median(times)


def rows(n):
    asc = ascending_tags(n)
    rnd = shuffled_tags(n)
    out = {}

    def build_asc(_):
        build(asc, "UL", 0)

    def build_rnd(_):
        ds = build(rnd, "UL", 0)
        for _e in ds:  # walking sorts the tags
            pass

    out[f"build_ascending/{n}"] = measure(lambda: None, build_asc)
    out[f"build_random/{n}"] = measure(lambda: None, build_rnd)

    def set_setup():
        ds = build(asc, "OB", b"")
        return ds, [ds[t] for t in asc]

    def set_work(state):
        value = b"0123456789abcdef"
        for e in state[1]:
            e.value = value

    out[f"set_values/{n}"] = measure(set_setup, set_work)

    def walk_work(holder):
        ds = holder.pop()
        for _e in ds.iterall():
            pass
        del ds

    out[f"walk_and_free/{n}"] = measure(lambda: [build(asc, "UL", 0)], walk_work)

    def delete_work(ds):
        for t in asc:
            del ds[t]

    out[f"delete_all/{n}"] = measure(lambda: build(asc, "UL", 0), delete_work)
    return out


def append_items(n):
    def work(_):
        seq = Sequence()
        for _i in range(n):
            seq.append(Dataset())

    return {f"append_items/{n}": measure(lambda: None, work)}


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 100000]
    result = {}
    for n in sizes:
        result.update(rows(n))
    result.update(append_items(50000))
    print(json.dumps(result))


if __name__ == "__main__":
    main()

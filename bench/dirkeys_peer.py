#!/usr/bin/python3
"""pydicom beside bench_dirkeys: FileSet(dcmread(path)) and a walk over its instances,
median of 5 runs in one process; prints {"fileset": seconds, "instances": n} as JSON."""

import json
import statistics
import sys
import time

from pydicom import dcmread
from pydicom.fileset import FileSet


def main(path):
    times = []
    n = 0
    for _ in range(5):
        t0 = time.perf_counter()
        fs = FileSet(dcmread(path))
        n = 0
        for instance in fs:
            n += 1 if instance.ReferencedFileID else 0
        times.append(time.perf_counter() - t0)
    print(json.dumps({"fileset": statistics.median(times), "instances": n}))


if __name__ == "__main__":
    main(sys.argv[1])

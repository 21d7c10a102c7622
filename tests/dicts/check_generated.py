#!/usr/bin/python3
"""Runs a dictionary generator into a temporary folder and compares what it wrote with
the committed files, byte for byte.

usage: check_generated.py GENERATOR FILE...   (FILE names are relative to dictionaries/)
Exit 0 when all match, 1 on a difference or a generator failure, 77 (skip) when the
standard's data is not beside the repository, except under CI=true, where that fails."""
import difflib
import os
import subprocess
import sys
import tempfile

SKIP = 77


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 1
    generator, files = sys.argv[1], sys.argv[2:]
    dict_dir = os.path.dirname(os.path.dirname(os.path.abspath(generator)))
    repo = os.path.dirname(dict_dir)
    data = os.path.join(os.path.dirname(repo), "shared", "dicom-data")
    if not os.path.isdir(data):
        under_ci = os.environ.get("CI") == "true"
        print(f"{data} not found: cannot regenerate {', '.join(files)}"
              + (" (required under CI)" if under_ci else "; skipped"))
        return 1 if under_ci else SKIP
    with tempfile.TemporaryDirectory() as out:
        run = subprocess.run([sys.executable, generator, "--data", data, "--out-dir", out],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(f"{os.path.basename(generator)} failed ({run.returncode}):\n{run.stderr}")
            return 1
        bad = 0
        for name in files:
            with open(os.path.join(dict_dir, name), "rb") as f:
                committed = f.read()
            with open(os.path.join(out, name), "rb") as f:
                fresh = f.read()
            if committed == fresh:
                print(f"{name}: up to date")
                continue
            bad += 1
            print(f"{name}: differs from what {os.path.basename(generator)} makes now")
            diff = difflib.unified_diff(committed.decode("utf-8", "replace").splitlines(True),
                                        fresh.decode("utf-8", "replace").splitlines(True),
                                        "committed/" + name, "generated/" + name)
            sys.stdout.writelines(list(diff)[:80])
        return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the dynamic symbols of libVKDIC15U.so against the public header.

The V_Dicom functions defined by the library must be exactly those VKDicom.h declares;
every other global symbol must belong to an allowed family (the image-filter entries and
the exported VDicom classes)."""
import re
import subprocess
import sys

FILTER_ENTRIES = {"fltInfo", "fltLoad", "fltSave", "fltComment"}
CLASS_PREFIXES = ("VDicom", "typeinfo for VDicom", "typeinfo name for VDicom", "vtable for VDicom")


def declared_functions(header):
    text = open(header, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return set(re.findall(r"\b(V_Dicom\w+)\s*\(", text))


def exported_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    raw = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] not in ("A",):
            raw.append(parts[2].split("@")[0])
    demangled = subprocess.run(["c++filt"], input="\n".join(raw), check=True,
                               capture_output=True, text=True).stdout.splitlines()
    return list(zip(raw, demangled))


def main():
    library, header = sys.argv[1], sys.argv[2]
    declared = declared_functions(header)
    symbols = exported_symbols(library)
    exported_c = {raw for raw, _ in symbols if raw.startswith("V_Dicom")}
    problems = []
    for name in sorted(declared - exported_c):
        problems.append(f"declared in VKDicom.h but not exported: {name}")
    for name in sorted(exported_c - declared):
        problems.append(f"exported but not declared in VKDicom.h: {name}")
    for raw, pretty in symbols:
        if raw.startswith("V_Dicom") or raw in FILTER_ENTRIES:
            continue
        if pretty.startswith(CLASS_PREFIXES):
            continue
        problems.append(f"symbol outside the allowed families: {pretty} ({raw})")
    for p in problems:
        print(p)
    print(f"{len(exported_c)} V_Dicom functions exported, {len(declared)} declared")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Builds the default tag table.

Reads the current data dictionary (elements-current.tsv from the standard's data folder),
the committed private rows (private-tags.tsv) and the committed overrides
(tag-overrides.tsv); writes dictionaries/TagTable.cpp and the tag section of
dictionaries/README.md.

Anything the script does not understand - a header, VR, VM, tag form or repeating-group
family - stops it, so that a new edition cannot slip through half-understood.

Usage: tags.py [--data DIR] [--out-dir DIR]
  --data     folder holding elements-current.tsv (default: ../shared/dicom-data beside the
             repository)
  --out-dir  where TagTable.cpp and README.md are written (default: dictionaries/).
             README.md is always based on the repository's copy, so that writing into
             another folder and comparing shows whether the committed files are current.
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

ELEMENTS_HEADER = ["tag", "vr", "vm", "name", "retired", "keyword"]
PRIVATE_HEADER = ["tag", "vr", "vm", "name"]
OVERRIDE_HEADER = ["tag", "field", "value", "reason"]

# The rows of the VR table; a tag row may name no other.
KNOWN_VRS = frozenset(
    "AE AS AT CS DA DS DT FD FL IS LO LT OB OW PN SH SL SQ SS ST TM UI UL UN US UT OF "
    "OD OL OV SV UC UR UV".split())

# VR columns naming several VRs (or none), and the VR the table keeps for them.
VR_CHOICES = {
    "OB or OW": "OW",
    "US or SS": "US",
    "US or SS or OW": "US",
    "US or OW": "US",
    "NONE": "OB",
}

VM_N = 0xFFFFFFFF
RETIRED_SUFFIX = " (Retired)"

# Repeating-group families: (label, pattern of the source tag, even groups only).
FAMILIES = [
    ("(0020,31xx)", re.compile(r"^002031xx$"), False),
    ("(0028,04x0)-(0028,08x8)", re.compile(r"^00280[48]x[0-9A-F]$"), False),
    ("(1000,xxxN)", re.compile(r"^1000xxx[0-9A-F]$"), False),
    ("(1010,xxxx)", re.compile(r"^1010xxxx$"), False),
    ("(50xx,eeee)", re.compile(r"^50xx[0-9A-F]{4}$"), True),
    ("(60xx,eeee)", re.compile(r"^60xx[0-9A-F]{4}$"), True),
    ("(7Fxx,eeee)", re.compile(r"^7Fxx[0-9A-F]{4}$"), True),
]
EVEN_GROUP_BIT = 0x00010000

# Masked rows that follow an exact row instead of their place in tag order:
# (family label, pattern of the masked source tags, tag of the row they follow).
ORDER_EXCEPTIONS = [
    ("(0028,04x0)-(0028,08x8)", re.compile(r"^002804x[0-9A-F]$"), 0x00280404),
    ("(7Fxx,eeee)", re.compile(r"^7Fxx[0-9A-F]{4}$"), 0x7FE00040),
]

README_BEGIN = "<!-- BEGIN tags.py: generated, do not edit -->"
README_END = "<!-- END tags.py -->"


class GenerateError(Exception):
    pass


class Row:
    __slots__ = ("tag", "mask", "source_tag", "source_vr", "vr", "vm", "vm_text", "name",
                 "retired", "family", "origin", "marked")

    def __init__(self):
        self.family = None
        self.marked = False  # the source name already ends in "(Retired)"


def fmt_tag(value):
    return "(%04X,%04X)" % (value >> 16, value & 0xFFFF)


def fmt_source_tag(text):
    return "(%s,%s)" % (text[:4], text[4:])


def read_tsv(path, header):
    """Rows of a tab-separated file as lists, after checking its header. Lines starting
    with '#' and empty lines are comments."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise GenerateError("cannot read %s: %s" % (path, e.strerror))
    if lines and lines[-1] == "":
        lines.pop()
    rows = []
    seen_header = False
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\r")
        if not seen_header:
            if line.split("\t") != header:
                raise GenerateError("%s:%d: header is not %s" % (path, number, "\\t".join(header)))
            seen_header = True
            continue
        if line == "" or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != len(header):
            raise GenerateError("%s:%d: %d fields, expected %d" % (path, number, len(fields), len(header)))
        rows.append((number, fields))
    if not seen_header:
        raise GenerateError("%s: empty file" % path)
    return rows


def parse_vm(text, where):
    """(minimum, maximum, divider) of a VM column: k, a-b, a-n or k-kn."""
    m = re.fullmatch(r"([1-9][0-9]*)", text)
    if m:
        k = int(m.group(1))
        return (k, k, k)
    m = re.fullmatch(r"([1-9][0-9]*)-([1-9][0-9]*)", text)
    if m:
        a, b = int(m.group(1)), int(m.group(2))
        if a > b:
            raise GenerateError("%s: VM '%s' has its minimum above its maximum" % (where, text))
        return (a, b, 1)
    m = re.fullmatch(r"([1-9][0-9]*)-n", text)
    if m:
        return (int(m.group(1)), VM_N, 1)
    m = re.fullmatch(r"([1-9][0-9]*)-([1-9][0-9]*)n", text)
    if m and m.group(1) == m.group(2):
        k = int(m.group(1))
        return (k, VM_N, k)
    raise GenerateError("%s: unknown VM '%s'" % (where, text))


def choose_vr(text, where):
    """The VR kept for a VR column, and whether it was chosen from several."""
    if text in VR_CHOICES:
        vr, chosen = VR_CHOICES[text], True
    elif re.fullmatch(r"[A-Z]{2}", text):
        vr, chosen = text, False
    else:
        raise GenerateError("%s: unknown VR '%s'" % (where, text))
    if vr not in KNOWN_VRS:
        raise GenerateError("%s: VR '%s' is not in the VR table" % (where, vr))
    return vr, chosen


def parse_tag(text, where, allow_repeat):
    """(tag, mask, family) of a tag column: 8 hex digits, or with 'x' for repeat digits."""
    if re.fullmatch(r"[0-9A-F]{8}", text):
        return int(text, 16), 0xFFFFFFFF, None
    if not allow_repeat or not re.fullmatch(r"[0-9A-Fx]{8}", text):
        raise GenerateError("%s: unknown tag form '%s'" % (where, text))
    family = None
    for label, pattern, even in FAMILIES:
        if pattern.match(text):
            family = (label, even)
            break
    if family is None:
        raise GenerateError("%s: '%s' belongs to no known repeating-group family" % (where, text))
    tag = int(text.replace("x", "0"), 16)
    mask = int("".join("0" if c == "x" else "F" for c in text), 16)
    if family[1]:
        mask |= EVEN_GROUP_BIT
    return tag, mask, family[0]


def name_of(name, retired):
    # A few standard names already end in "(Retired)"; they are not marked twice.
    if retired and not name.endswith("(Retired)"):
        return name + RETIRED_SUFFIX
    return name


def check_name(name, where):
    if name == "":
        raise GenerateError("%s: empty name" % where)
    if any(ord(c) < 0x20 or 0xD800 <= ord(c) <= 0xDFFF for c in name):
        raise GenerateError("%s: control character in name" % where)


def read_elements(path):
    rows = []
    for number, (tag, vr, vm, name, retired, _keyword) in read_tsv(path, ELEMENTS_HEADER):
        where = "%s:%d" % (os.path.basename(path), number)
        row = Row()
        row.source_tag = tag
        row.tag, row.mask, row.family = parse_tag(tag, where, True)
        row.source_vr = vr
        row.vr, _ = choose_vr(vr, where)
        row.vm_text = vm
        row.vm = parse_vm(vm, where)
        if retired not in ("", "RET"):
            raise GenerateError("%s: retired column is '%s', not RET or empty" % (where, retired))
        row.retired = retired == "RET"
        check_name(name, where)
        row.name = name
        row.origin = "standard"
        rows.append(row)
    return rows


def read_private(path):
    rows = []
    for number, (tag, vr, vm, name) in read_tsv(path, PRIVATE_HEADER):
        where = "%s:%d" % (os.path.basename(path), number)
        row = Row()
        row.source_tag = tag
        row.tag, row.mask, row.family = parse_tag(tag, where, False)
        row.source_vr = vr
        row.vr, chosen = choose_vr(vr, where)
        if chosen:
            raise GenerateError("%s: private rows name exactly one VR" % where)
        row.vm_text = vm
        row.vm = parse_vm(vm, where)
        row.retired = False
        check_name(name, where)
        row.name = name
        row.origin = "private"
        rows.append(row)
    return rows


def read_overrides(path):
    overrides = []
    for number, (tag, field, value, reason) in read_tsv(path, OVERRIDE_HEADER):
        where = "%s:%d" % (os.path.basename(path), number)
        if not re.fullmatch(r"[0-9A-Fx]{8}", tag):
            raise GenerateError("%s: unknown tag form '%s'" % (where, tag))
        if field not in ("name", "vr", "vm", "retired"):
            raise GenerateError("%s: unknown field '%s'" % (where, field))
        if field == "retired" and value not in ("RET", "no"):
            raise GenerateError("%s: retired is RET or no, not '%s'" % (where, value))
        if reason.strip() == "":
            raise GenerateError("%s: an override needs its reason" % where)
        overrides.append((where, tag, field, value, reason))
    return overrides


def apply_overrides(rows, overrides):
    by_tag = {}
    for row in rows:
        by_tag.setdefault(row.source_tag, []).append(row)
    applied = []
    for where, tag, field, value, reason in overrides:
        targets = by_tag.get(tag)
        if not targets:
            raise GenerateError("%s: no row %s to override" % (where, tag))
        for row in targets:
            if field == "name":
                check_name(value, where)
                row.name = value
            elif field == "vr":
                row.source_vr = value
                row.vr, _ = choose_vr(value, where)
            elif field == "vm":
                row.vm_text = value
                row.vm = parse_vm(value, where)
            else:
                row.retired = value == "RET"
        applied.append((tag, field, value, reason))
    return applied


def order_standard(rows):
    """Ascending tag order, exact rows before masked rows of the same value, with the
    masked rows of ORDER_EXCEPTIONS moved right after their anchor row."""
    ordered = sorted(rows, key=lambda r: (r.tag, r.mask != 0xFFFFFFFF))
    for _label, pattern, anchor in ORDER_EXCEPTIONS:
        moved = [r for r in ordered if r.mask != 0xFFFFFFFF and pattern.match(r.source_tag)]
        if not moved:
            continue
        ordered = [r for r in ordered if not any(r is m for m in moved)]
        positions = [i for i, r in enumerate(ordered) if r.tag == anchor and r.mask == 0xFFFFFFFF]
        if len(positions) != 1:
            raise GenerateError("the row %s that masked rows follow is missing" % fmt_tag(anchor))
        at = positions[0] + 1
        ordered[at:at] = moved
    return ordered


def build(data_dir, private_path=None, overrides_path=None):
    """The rows of the table in order, and the overrides applied."""
    elements = read_elements(os.path.join(data_dir, "elements-current.tsv"))
    overrides = read_overrides(overrides_path or os.path.join(HERE, "tag-overrides.tsv"))
    applied = apply_overrides(elements, overrides)
    for row in elements:
        row.marked = row.retired and row.name.endswith("(Retired)")
        row.name = name_of(row.name, row.retired)
    private = read_private(private_path or os.path.join(HERE, "private-tags.tsv"))
    return order_standard(elements) + private, applied


def cpp_string(text):
    out = []
    for c in text:
        o = ord(c)
        if c in "\\\"":
            out.append("\\" + c)
        elif 0x20 <= o < 0x7F:
            out.append(c)
        elif o <= 0xFFFF:
            out.append("\\u%04X" % o)
        else:
            out.append("\\U%08X" % o)
    return "".join(out)


def render_cpp(rows):
    lines = [
        "// Generated by dictionaries/generate/tags.py from the current data dictionary in",
        "// ../shared/dicom-data, dictionaries/generate/private-tags.tsv and tag-overrides.tsv.",
        "// Do not edit: change the inputs and run /usr/bin/python3 dictionaries/generate/tags.py.",
        '#include "DictTag.hpp"',
        "",
        "namespace vkd::dict {",
        "",
        "// Every name, each followed by a zero; rows refer to them by offset.",
        "const V_WCHAR kDefaultTagText[] =",
    ]
    offsets = []
    offset = 0
    for row in rows:
        offsets.append(offset)
        lines.append('    u"%s\\0"  // %d' % (cpp_string(row.name), offset))
        offset += len(row.name.encode("utf-16-le")) // 2 + 1
    if offsets:
        lines[-1] = lines[-1].replace('\\0"  //', '\\0";  //', 1)
    else:
        lines.append('    u"";')
    lines += [
        "",
        "namespace {",
        "constexpr V_UINT32 N = DICOM_VM_N;  // maximum VM \"n\"",
        "}",
        "",
        "// tag, mask, VR, minimum VM, maximum VM, divider, name offset",
        "const TagRow kDefaultTagRows[] = {",
    ]
    for row, at in zip(rows, offsets):
        vmin, vmax, vdiv = row.vm
        vr = (ord(row.vr[0]) << 8) | ord(row.vr[1])
        lines.append("    {0x%08X, 0x%08X, 0x%04X, %d, %s, %d, %d}," % (
            row.tag, row.mask, vr, vmin, "N" if vmax == VM_N else str(vmax), vdiv, at))
    lines += [
        "};",
        "",
        "const size_t kDefaultTagRowCount = sizeof(kDefaultTagRows) / sizeof(kDefaultTagRows[0]);",
        "",
        "}  // namespace vkd::dict",
        "",
    ]
    return "\n".join(lines)


def render_readme_section(rows, applied):
    standard = [r for r in rows if r.origin == "standard"]
    private = [r for r in rows if r.origin == "private"]
    exact = [r for r in standard if r.mask == 0xFFFFFFFF]
    masked = [r for r in standard if r.mask != 0xFFFFFFFF]
    retired = [r for r in standard if r.retired]
    families = []
    for label, _pattern, _even in FAMILIES:
        members = [r for r in masked if r.family == label]
        if members:
            families.append((label, members[0].mask, len(members)))
    chosen = [r for r in rows if r.source_vr in VR_CHOICES]
    out = [
        README_BEGIN,
        "## Tags",
        "",
        "`TagTable.cpp` is written by `generate/tags.py` from the current data dictionary of the",
        "standard (`elements-current.tsv` of the standard's data folder), the private rows in",
        "`generate/private-tags.tsv` and the corrections in `generate/tag-overrides.tsv`. Run",
        "`/usr/bin/python3 dictionaries/generate/tags.py` to regenerate both the table and this section.",
        "",
        "Rows are in look-up order: ascending tag, an exact row before a masked row of the same",
        "value, the masked (0028,04x0)-(0028,04x3) rows right after (0028,0404) and the (7Fxx,eeee)",
        "rows right after (7FE0,0040), then the (FFFx,eeee) rows, then the private rows. `Find`",
        "returns the first row, in this order, whose tag equals the searched tag under the row's mask.",
        "Names of retired attributes end in \" (Retired)\"; the %d whose standard name already ends"
        % sum(1 for r in standard if r.marked),
        "so are not marked twice.",
        "",
        "| rows | count |",
        "|---|---|",
        "| all | %d |" % len(rows),
        "| standard, exact | %d |" % len(exact),
        "| standard, masked (repeating groups) | %d |" % len(masked),
        "| standard, retired | %d |" % len(retired),
        "| private | %d |" % len(private),
        "",
        "| repeating-group family | mask | rows |",
        "|---|---|---|",
    ]
    for label, mask, count in families:
        out.append("| %s | 0x%08X | %d |" % (label, mask, count))
    out += [
        "",
        "The masks of (50xx), (60xx) and (7Fxx) keep the lowest bit of the group, so only even groups",
        "match: (6002,0010) is \"Overlay Rows\", (6001,0010) has no row. Every even group up to",
        "50FE, 60FE and 7FFE matches, wider than the standard's 16 groups.",
        "",
        "Rows whose VR column names several VRs, or none, and the VR kept (%d rows): `OB or OW` gives"
        % len(chosen),
        "OW, the other multiple choices their first VR, `NONE` (items and delimiters) gives OB.",
        "",
        "| tag | VR column | VR | name |",
        "|---|---|---|---|",
    ]
    for r in chosen:
        out.append("| %s | %s | %s | %s |" % (fmt_source_tag(r.source_tag), r.source_vr, r.vr, r.name))
    out += [
        "",
        "Overrides, where the table keeps a fact that differs from the current edition:",
        "",
        "| tag | field | value | reason |",
        "|---|---|---|---|",
    ]
    for tag, field, value, reason in applied:
        out.append("| %s | %s | %s | %s |" % (fmt_source_tag(tag), field, value, reason))
    out += [README_END, ""]
    return "\n".join(out)


def merge_readme(old, section, begin_marker=README_BEGIN, end_marker=README_END, what="tag",
                 error=None):
    """The README with one generator's section (between its markers) replaced, or appended
    when it is not there yet. The other generators share this."""
    begin = old.find(begin_marker)
    end = old.find(end_marker)
    if begin >= 0 and end > begin:
        end += len(end_marker)
        if old[end:end + 1] == "\n":
            end += 1
        return old[:begin] + section + old[end:]
    if begin >= 0 or end >= 0:
        raise (error or GenerateError)("README.md has only one of the %s section's markers" % what)
    if old == "":
        return "# Dictionaries\n\n" + section
    return old.rstrip("\n") + "\n\n" + section


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description="Builds dictionaries/TagTable.cpp.")
    parser.add_argument("--data", default=os.path.join(os.path.dirname(REPO), "shared", "dicom-data"))
    parser.add_argument("--out-dir", default=os.path.join(REPO, "dictionaries"))
    args = parser.parse_args(argv)
    try:
        rows, applied = build(args.data)
        try:
            with open(os.path.join(REPO, "dictionaries", "README.md"), encoding="utf-8", newline="") as f:
                old = f.read()
        except FileNotFoundError:
            old = ""
        readme = merge_readme(old, render_readme_section(rows, applied))
        os.makedirs(args.out_dir, exist_ok=True)
        write_if_changed(os.path.join(args.out_dir, "TagTable.cpp"), render_cpp(rows))
        write_if_changed(os.path.join(args.out_dir, "README.md"), readme)
    except (GenerateError, OSError) as e:
        print("tags.py: %s" % e, file=sys.stderr)
        return 1
    print("tags.py: %d rows" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

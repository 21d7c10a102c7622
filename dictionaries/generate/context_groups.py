#!/usr/bin/python3
"""Builds the built-in context groups.

Reads the committed group rows (context-groups.tsv: identifier, title, extensible flag,
version, includes), the committed overrides (concept-overrides.tsv), the current context
groups (context-groups-current.json of the standard's data folder) and the SNOMED CT to
legacy SNOMED mapping (snomed-sct-to-srt.tsv); writes dictionaries/ContextGroups.cpp and
the context-group section of dictionaries/README.md.

The concepts of a row are the current group's concepts, less those of every group it
includes (recursively: Load adds them itself), with SCT concepts mapped back to their
legacy codes (designator SRT for an "R-" code, else SNM3) and SCT concepts without a
legacy code left out; every other scheme is kept as given. Meanings lose zero-width
spaces and surrounding blanks. Concepts are ordered by code value (bytes of its UTF-8
form), then designator.

Anything inconsistent - a row count other than 197, an unknown include, a cycle, more
than 7 includes, an empty meaning, a legacy code the mapping does not know, an override
that matches nothing - stops the script.

Usage: context_groups.py [--data DIR] [--out-dir DIR]
  --data     the standard's data (default: ../shared/dicom-data beside the repository)
  --out-dir  where ContextGroups.cpp and README.md are written (default: dictionaries/).
             README.md is always based on the repository's copy, so that writing into
             another folder and comparing shows whether the committed files are current.
"""

import argparse
import json
import os
import re
import sys

import tags

HERE = os.path.dirname(os.path.abspath(__file__))
DICT_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(DICT_DIR)

ROWS_HEADER = ["identifier", "title", "extensible", "version", "includes"]
OVERRIDE_HEADER = ["identifier", "designator", "code", "action", "reason"]
MAPPING_HEADER = ["sct", "srt"]
ACTIONS = ("drop",)

ROW_COUNT = 197
MAX_INCLUDES = 7
ZERO_WIDTH_SPACE = "\u200b"

README_BEGIN = "<!-- BEGIN context_groups.py: generated, do not edit -->"
README_END = "<!-- END context_groups.py -->"

IDENTIFIER_RE = re.compile(r"CID [1-9][0-9]*")
VERSION_RE = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})")


class GenerateError(Exception):
    pass


class Group:
    __slots__ = ("identifier", "number", "title", "extensible", "version", "includes",
                 "in_source", "concepts", "dropped_sct", "subtracted")


def read_tsv(path, header):
    """(line number, fields) of a tab-separated file after its header. Lines starting with
    '#' and empty lines are comments."""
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


def parse_identifier(text, where):
    if not IDENTIFIER_RE.fullmatch(text):
        raise GenerateError("%s: '%s' is not a context identifier (CID n)" % (where, text))
    return int(text[4:])


def read_rows(path, expected_rows=ROW_COUNT):
    groups = []
    by_id = {}
    for number, (identifier, title, extensible, version, includes) in read_tsv(path, ROWS_HEADER):
        where = "%s:%d" % (os.path.basename(path), number)
        g = Group()
        g.identifier = identifier
        g.number = parse_identifier(identifier, where)
        if identifier in by_id:
            raise GenerateError("%s: %s appears twice" % (where, identifier))
        if title.strip() != title or title == "":
            raise GenerateError("%s: the title is empty or has blanks around it" % where)
        g.title = title
        if extensible not in ("0", "1"):
            raise GenerateError("%s: extensible is 0 or 1, not '%s'" % (where, extensible))
        g.extensible = extensible == "1"
        m = VERSION_RE.fullmatch(version)
        if not m:
            raise GenerateError("%s: version '%s' is not YYYY-MM-DD" % (where, version))
        g.version = tuple(int(x) for x in m.groups())
        if g.version[1] > 12 or g.version[2] > 31:
            raise GenerateError("%s: version '%s' is out of range" % (where, version))
        g.includes = [x for x in includes.split(",")] if includes else []
        for inc in g.includes:
            parse_identifier(inc, where)
        if len(g.includes) > MAX_INCLUDES:
            raise GenerateError("%s: %d includes, at most %d" % (where, len(g.includes), MAX_INCLUDES))
        if len(set(g.includes)) != len(g.includes):
            raise GenerateError("%s: an include is named twice" % where)
        by_id[identifier] = g
        groups.append(g)
    if expected_rows is not None and len(groups) != expected_rows:
        raise GenerateError("%s: %d rows, expected %d" % (os.path.basename(path), len(groups), expected_rows))
    for g in groups:
        for inc in g.includes:
            if inc not in by_id:
                raise GenerateError("%s includes %s, which has no row" % (g.identifier, inc))
    check_acyclic(groups, by_id)
    return groups, by_id


def check_acyclic(groups, by_id):
    state = {}  # 1 on the path, 2 done

    def visit(g, path):
        s = state.get(g.identifier)
        if s == 2:
            return
        if s == 1:
            raise GenerateError("includes form a cycle: %s" % " -> ".join(path + [g.identifier]))
        state[g.identifier] = 1
        for inc in g.includes:
            visit(by_id[inc], path + [g.identifier])
        state[g.identifier] = 2

    for g in groups:
        visit(g, [])


def closure(g, by_id):
    """Identifiers of every group g includes, directly or not."""
    seen = []
    stack = list(reversed(g.includes))
    while stack:
        i = stack.pop()
        if i in seen:
            continue
        seen.append(i)
        stack.extend(reversed(by_id[i].includes))
    return seen


def read_mapping(path):
    sct_to_srt = {}
    srt_codes = set()
    for number, (sct, srt) in read_tsv(path, MAPPING_HEADER):
        where = "%s:%d" % (os.path.basename(path), number)
        if sct == "" or srt == "":
            raise GenerateError("%s: empty code" % where)
        if sct in sct_to_srt or srt in srt_codes:
            raise GenerateError("%s: the mapping is not one to one at %s %s" % (where, sct, srt))
        sct_to_srt[sct] = srt
        srt_codes.add(srt)
    return sct_to_srt, srt_codes


def read_source(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise GenerateError("cannot read %s: %s" % (path, e.strerror))
    except ValueError as e:
        raise GenerateError("%s: %s" % (path, e))
    if not isinstance(data, dict):
        raise GenerateError("%s: not an object keyed by context identifier" % path)
    for key, value in data.items():
        if not isinstance(value, dict) or not isinstance(value.get("concepts"), list):
            raise GenerateError("%s: %s has no concept list" % (path, key))
        for c in value["concepts"]:
            if not isinstance(c, dict) or not all(isinstance(c.get(k), str) for k in ("scheme", "code", "meaning")):
                raise GenerateError("%s: %s holds a concept without scheme, code and meaning" % (path, key))
            if "srt" in c and not isinstance(c["srt"], str):
                raise GenerateError("%s: %s holds a non-text srt field" % (path, key))
    return data


def read_overrides(path):
    overrides = []
    for number, (identifier, designator, code, action, reason) in read_tsv(path, OVERRIDE_HEADER):
        where = "%s:%d" % (os.path.basename(path), number)
        parse_identifier(identifier, where)
        if designator == "" or code == "":
            raise GenerateError("%s: designator and code are required" % where)
        if action not in ACTIONS:
            raise GenerateError("%s: unknown action '%s'" % (where, action))
        if reason.strip() == "":
            raise GenerateError("%s: an override needs its reason" % where)
        overrides.append((where, identifier, designator, code, action, reason))
    return overrides


def clean_meaning(text, where):
    cleaned = text.replace(ZERO_WIDTH_SPACE, "").strip()
    if cleaned == "":
        raise GenerateError("%s: empty code meaning" % where)
    if any(ord(c) < 0x20 or 0xD800 <= ord(c) <= 0xDFFF for c in cleaned):
        raise GenerateError("%s: control character in a code meaning" % where)
    return cleaned


def legacy_designator(code):
    # SNOMED RT introduced the R- codes; everything older is SNOMED 3.
    return "SRT" if code.startswith("R-") else "SNM3"


def sort_key(concept):
    designator, value, _meaning = concept
    return (value.encode("utf-8"), designator.encode("utf-8"))


def build(data_dir, rows_path=None, overrides_path=None, expected_rows=ROW_COUNT):
    """The groups in table order, each with its concepts, and the overrides applied.
    expected_rows None accepts any number of rows (for tests)."""
    groups, by_id = read_rows(rows_path or os.path.join(HERE, "context-groups.tsv"), expected_rows)
    overrides = read_overrides(overrides_path or os.path.join(HERE, "concept-overrides.tsv"))
    sct_to_srt, srt_codes = read_mapping(os.path.join(data_dir, "snomed-sct-to-srt.tsv"))
    source = read_source(os.path.join(data_dir, "context-groups-current.json"))

    for key, value in source.items():
        for c in value["concepts"]:
            if "srt" in c and (c["scheme"] != "SCT" or sct_to_srt.get(c["code"]) != c["srt"]):
                raise GenerateError("%s: %s %s has srt %s, the mapping says %s" % (
                    key, c["scheme"], c["code"], c["srt"], sct_to_srt.get(c["code"])))

    def raw(identifier):
        g = source.get(identifier)
        return g["concepts"] if g else []

    for g in groups:
        g.in_source = g.identifier in source
        included = set()
        for inc in closure(g, by_id):
            included.update((c["scheme"], c["code"]) for c in raw(inc))
        concepts = []
        seen = set()
        g.dropped_sct = 0
        g.subtracted = 0
        for c in raw(g.identifier):
            where = "%s %s %s" % (g.identifier, c["scheme"], c["code"])
            if (c["scheme"], c["code"]) in included:
                g.subtracted += 1
                continue
            if c["scheme"] == "SCT":
                legacy = sct_to_srt.get(c["code"])
                if legacy is None:
                    g.dropped_sct += 1
                    continue
                designator, value = legacy_designator(legacy), legacy
            else:
                designator, value = c["scheme"], c["code"]
            if value.strip() != value or value == "" or designator == "":
                raise GenerateError("%s: empty code or blanks around it" % where)
            if (designator, value) in seen:
                raise GenerateError("%s: %s %s appears twice" % (where, designator, value))
            seen.add((designator, value))
            concepts.append((designator, value, clean_meaning(c["meaning"], where)))
        g.concepts = concepts

    applied = []
    for where, identifier, designator, code, action, reason in overrides:
        g = by_id.get(identifier)
        if g is None:
            raise GenerateError("%s: %s has no row" % (where, identifier))
        kept = [c for c in g.concepts if not (c[0] == designator and c[1] == code)]
        if len(kept) == len(g.concepts):
            raise GenerateError("%s: %s holds no concept %s %s to %s" % (where, identifier, designator, code, action))
        g.concepts = kept
        applied.append((identifier, designator, code, action, reason))

    for g in groups:
        g.concepts.sort(key=sort_key)
        own = set((d, v) for d, v, _m in g.concepts)
        for inc in closure(g, by_id):
            for d, v, _m in by_id[inc].concepts:
                if (d, v) in own:
                    raise GenerateError("%s holds %s %s, which its include %s holds too" % (g.identifier, d, v, inc))
        for d, v, _m in g.concepts:
            if d in ("SNM3", "SRT") and v not in srt_codes:
                raise GenerateError("%s: %s %s is not in the mapping file" % (g.identifier, d, v))
    return groups, by_id, applied


def loaded_count(g, by_id):
    """Concepts Load puts into the group: its own, then each include's as loaded, so a
    group reached twice counts twice."""
    return len(g.concepts) + sum(loaded_count(by_id[i], by_id) for i in g.includes)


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


def designators_of(groups):
    """Every designator in first-use order."""
    names = []
    for g in groups:
        for d, _v, _m in g.concepts:
            if d not in names:
                names.append(d)
    return names


def render_cpp(groups, by_id):
    index = {g.identifier: i for i, g in enumerate(groups)}
    designators = designators_of(groups)
    lines = [
        "// Generated by dictionaries/generate/context_groups.py from context-groups.tsv,",
        "// concept-overrides.tsv and the current context groups in ../shared/dicom-data.",
        "// Do not edit: change the inputs and run /usr/bin/python3 dictionaries/generate/context_groups.py.",
        '#include "ContextGroup.hpp"',
        "",
        "namespace vkd::cg {",
        "",
        "const V_WCHAR* const kDesignators[] = {",
    ]
    for d in designators:
        lines.append('    u"%s",' % cpp_string(d))
    lines += [
        "};",
        "const size_t kDesignatorCount = sizeof(kDesignators) / sizeof(kDesignators[0]);",
        "",
        "// designator index, code value, code meaning; each group's run in code value order",
        "const ConceptRow kConceptRows[] = {",
    ]
    first = []
    at = 0
    for g in groups:
        first.append(at)
        lines.append("    // %s" % g.identifier)
        for d, v, m in g.concepts:
            lines.append('    {%d, u"%s", u"%s"},' % (designators.index(d), cpp_string(v), cpp_string(m)))
        at += len(g.concepts)
    if at == 0:
        lines.append("    {0, u\"\", u\"\"},")
    lines += [
        "};",
        "",
        "// row indexes of the included groups, each group's run in its order",
        "const V_UINT16 kIncludeRows[] = {",
    ]
    inc_first = []
    inc_at = 0
    for g in groups:
        inc_first.append(inc_at)
        if g.includes:
            lines.append("    %s,  // %s" % (", ".join(str(index[i]) for i in g.includes), g.identifier))
        inc_at += len(g.includes)
    if inc_at == 0:
        lines.append("    0,")
    lines += [
        "};",
        "",
        "// identifier, number, title, extensible, version (year, month, day),",
        "// first concept, concept count, first include, include count",
        "const GroupRow kGroupRows[] = {",
    ]
    for i, g in enumerate(groups):
        y, mo, d = g.version
        lines.append('    {u"%s", %d, u"%s", %d, %d, %d, %d, %d, %d, %d, %d},' % (
            g.identifier, g.number, cpp_string(g.title), 1 if g.extensible else 0, y, mo, d,
            first[i], len(g.concepts), inc_first[i], len(g.includes)))
    lines += [
        "};",
        "const size_t kGroupRowCount = sizeof(kGroupRows) / sizeof(kGroupRows[0]);",
        "",
        "// row indexes in ascending order of the identifier's number",
        "const V_UINT16 kGroupRowsByNumber[] = {",
    ]
    by_number = sorted(range(len(groups)), key=lambda i: groups[i].number)
    for k in range(0, len(by_number), 16):
        lines.append("    %s," % ", ".join(str(i) for i in by_number[k:k + 16]))
    lines += [
        "};",
        "",
        "}  // namespace vkd::cg",
        "",
    ]
    return "\n".join(lines)


def render_readme_section(groups, by_id, applied):
    designators = designators_of(groups)
    total = sum(len(g.concepts) for g in groups)
    absent = [g for g in groups if not g.in_source]
    empty = [g for g in groups if g.in_source and not g.concepts]
    out = [
        README_BEGIN,
        "## Context groups",
        "",
        "`ContextGroups.cpp` is written by `generate/context_groups.py` from the group rows in",
        "`generate/context-groups.tsv` (identifier, title, extensible flag, version and includes of",
        "the %d built-in groups, in table order), the corrections in `generate/concept-overrides.tsv`," % len(groups),
        "and the standard's data: the current context groups (`context-groups-current.json`) and the",
        "SNOMED CT to legacy SNOMED mapping (`snomed-sct-to-srt.tsv`). Run",
        "`/usr/bin/python3 dictionaries/generate/context_groups.py` to regenerate both the table and",
        "this section. Nothing is loaded at start-up: `VDicomContextGroup::Load` copies a row into",
        "the process-wide table on demand.",
        "",
        "The concepts of a row are those of the current edition, less the concepts of every group it",
        "includes (recursively; `Load` adds those itself), with SNOMED CT concepts mapped back to",
        "their legacy codes: designator `SRT` for codes with the `R-` prefix, else `SNM3`. SNOMED CT",
        "concepts without a legacy code were created after the legacy scheme and are left out. Every",
        "other scheme is kept as given, including current replacements of older schemes (MDC for the",
        "ECG leads). The designators `SCPECG` and `BI` of the older edition cannot be produced.",
        "Meanings lose zero-width spaces and surrounding blanks. Concepts are in code value order",
        "(bytes), then by designator.",
        "",
        "| concepts | count |",
        "|---|---|",
        "| all rows, own concepts | %d |" % total,
    ]
    for d in designators:
        out.append("| designator %s | %d |" % (d, sum(1 for g in groups for c in g.concepts if c[0] == d)))
    out += [
        "| SNOMED CT concepts left out (no legacy code) | %d |" % sum(g.dropped_sct for g in groups),
        "",
        "Groups absent from the current data (retired, or replaced by external code systems); they",
        "keep their metadata and load with whatever their includes give:",
        "",
    ]
    out.append(", ".join(g.identifier for g in absent) if absent else "none")
    out += [
        "",
        "Groups present in the current data without concepts of their own (only includes, or content",
        "that the current edition no longer carries):",
        "",
    ]
    out.append(", ".join(g.identifier for g in empty) if empty else "none")
    out += [
        "",
        "Overrides, where the table keeps a fact of the older edition:",
        "",
        "| group | designator | code | action | reason |",
        "|---|---|---|---|---|",
    ]
    for identifier, designator, code, action, reason in applied:
        out.append("| %s | %s | %s | %s | %s |" % (identifier, designator, code, action, reason))
    out += [
        "",
        "Per group: its own concepts by designator, and the concepts `Load` puts into it (with its",
        "includes, a group reached twice counted twice).",
        "",
        "| group | title | includes | own | loaded | by designator |",
        "|---|---|---|---|---|---|",
    ]
    for g in groups:
        counts = []
        for d in designators:
            n = sum(1 for c in g.concepts if c[0] == d)
            if n:
                counts.append("%s %d" % (d, n))
        out.append("| %s | %s | %s | %d | %d | %s |" % (
            g.identifier, g.title, ", ".join(g.includes), len(g.concepts), loaded_count(g, by_id),
            ", ".join(counts)))
    out += [README_END, ""]
    return "\n".join(out)


def merge_readme(old, section):
    """The README with the context-group section replaced, or appended when it is not there yet."""
    return tags.merge_readme(old, section, README_BEGIN, README_END, "context-group", GenerateError)


write_if_changed = tags.write_if_changed


def main(argv):
    parser = argparse.ArgumentParser(description="Builds dictionaries/ContextGroups.cpp.")
    parser.add_argument("--data", default=os.path.join(os.path.dirname(REPO), "shared", "dicom-data"))
    parser.add_argument("--out-dir", default=DICT_DIR)
    args = parser.parse_args(argv)
    try:
        groups, by_id, applied = build(args.data)
        try:
            with open(os.path.join(DICT_DIR, "README.md"), encoding="utf-8", newline="") as f:
                old = f.read()
        except FileNotFoundError:
            old = ""
        readme = merge_readme(old, render_readme_section(groups, by_id, applied))
        os.makedirs(args.out_dir, exist_ok=True)
        write_if_changed(os.path.join(args.out_dir, "ContextGroups.cpp"), render_cpp(groups, by_id))
        write_if_changed(os.path.join(args.out_dir, "README.md"), readme)
    except (GenerateError, OSError) as e:
        print("context_groups.py: %s" % e, file=sys.stderr)
        return 1
    print("context_groups.py: %d groups, %d concepts" % (len(groups), sum(len(g.concepts) for g in groups)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Builds the default IOD table.

Inputs: the class list (iod-classes.tsv), the module codes (iod-modules.tsv) and the
hand-written rows (iod-supplement.tsv) of this folder; the PS3.3 module and IOD tables of
2008 (gdcm-xml/Part3.xml), the dicom3tools module and IOD templates and data dictionary,
and the tag table rows that tags.py builds, all from the standard's data folder.

Outputs: dictionaries/IODTable.cpp (the nested constant table), include/VKDicom/VKDicomIOD.h
(the class and module code constants) and the IOD section of dictionaries/README.md.

Anything the script does not understand stops it.

Usage: iods.py [--data DIR] [--out-dir DIR] [--check]
  --data     the standard's data folder (default: ../shared/dicom-data beside the repository)
  --out-dir  where IODTable.cpp, VKDicomIOD.h and README.md go (default: their places in the
             repository)
  --check    write nothing; exit 1 when a committed file differs from what would be written
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

import tags

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

TYPE_CLASS, TYPE_MODULE, TYPE_ELEMENT = 0, 1, 2
MODULE_USAGE = {"M": 0, "C": 1, "U": 2}
ATTR_USAGE = {"U": 0, "R": 1, "O": 2, "1": 3, "1C": 4, "2": 5, "2C": 6, "3": 7}
UNTYPED_USAGE = 7
CLASS_USAGE = 2
MAX_DEPTH = 6  # class, module and four attribute levels
BASIC_DIRECTORY = 71
RECORD_SEQUENCE = 0x00041220
DIRECTORY_INFORMATION_TAGS = [0x00041200, 0x00041202, 0x00041212, 0x00041220]
KEY_MODULES = [150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167,
               168, 199, 217, 218, 243]
WORKLIST_CLASSES = (84, 105)

# Includes whose table number the file spells differently from the table's id.
INCLUDE_ALIASES = {
    "8.8-2": "8.8-1", "8.8.1": "8.8-1", "10.x-4": "10-8", "10.2-1": "10-2", "c.7-11.2": "c.7-11b",
    "c.8.82": "c.8-82", "c.8.107": "c.8-107", "c.8.215-1": "c.8.21.3.1.1-1", "c.8.215-2": "c.8.21.3.1.2-1",
}
# Includes of tables the file lacks, and what stands in for them (None: not used).
INCLUDE_MISSING = {"c.17-3a": "d3t:HierarchicalSeriesReferenceMacro", "c.23.4-1": None, "c.23.4-2": None}

# Modules of the 2008 IOD tables that no module code stands for.
DROPPED_REFS = {"C.7.5.2": "Enhanced General Equipment", "C.8.13.6": "MR Series"}
# The module table of one code in a class where two codes share it.
SHARED_REF_BY_CLASS = {("C.13.5", 48): 121, ("C.13.5", 49): 122}

D3T_PSEUDO = re.compile(r"(Pseudo$|^FileMetaInformation$|^IHE)")

README_BEGIN = "<!-- BEGIN iods.py: generated, do not edit -->"
README_END = "<!-- END iods.py -->"


class GenerateError(Exception):
    pass


class Node:
    __slots__ = ("type", "code", "name", "usage", "desc", "children", "source")

    def __init__(self, type_, code, name, usage, desc="", children=None, source=""):
        self.type = type_
        self.code = code
        self.name = name
        self.usage = usage
        self.desc = desc
        self.children = children if children is not None else []
        self.source = source

    def key(self):
        return (self.type, self.code, self.name, self.usage, self.desc,
                tuple(c.key() for c in self.children))


class Stats:
    def __init__(self):
        self.includes = 0
        self.direct = 0
        self.aliased = 0
        self.missing = []
        self.prose = 0
        self.recursion = []
        self.depth_cut = 0
        self.entries = 0
        self.untyped = []
        self.name_from_xml = []
        self.name_mismatch = []
        self.skipped_tags = []


# ------------------------------------------------------------------ inputs

def read_table(path, header):
    return [fields for _n, fields in tags.read_tsv(path, header)]


def read_classes(path):
    classes = []
    for code, name, uids, source in read_table(path, ["code", "name", "uids", "source"]):
        if not re.fullmatch(r"(xml:[A-Z][0-9.\-]+|d3t:[A-Za-z]+|supplement)", source):
            raise GenerateError("iod-classes.tsv: class %s has source '%s'" % (code, source))
        classes.append((int(code), name, uids, source))
    if len(classes) != 112 or len({c[0] for c in classes}) != 112:
        raise GenerateError("iod-classes.tsv: expected 112 distinct classes")
    return classes


def read_modules(path):
    modules = {}
    for code, name, constant, source in read_table(path, ["code", "name", "constant", "source"]):
        if not re.fullmatch(r"(xml:[A-Z][0-9.a-z+A-Z]+|d3t:[A-Za-z]+|supplement)", source):
            raise GenerateError("iod-modules.tsv: module %s has source '%s'" % (code, source))
        modules[int(code)] = (name, constant, source)
    if sorted(modules) != [c for c in range(253) if c != 139]:
        raise GenerateError("iod-modules.tsv: the codes are not 0 to 252 without 139")
    return modules


def read_supplement(path):
    rows = []
    for fields in read_table(path, ["kind", "owner", "depth", "code", "usage", "section"]):
        kind, owner, depth, code, usage, section = fields
        if kind not in ("class-module", "attr", "keytype"):
            raise GenerateError("iod-supplement.tsv: unknown kind '%s'" % kind)
        if section.strip() == "":
            raise GenerateError("iod-supplement.tsv: a row without its section (%s)" % "\t".join(fields))
        rows.append((kind, owner, int(depth or 0), code, usage, section))
    return rows


def parse_hex_tag(group, element):
    group = group.replace("xx", "00")
    if not re.fullmatch(r"[0-9A-Fa-f]{4}", group) or not re.fullmatch(r"[0-9A-Fa-f]{4}", element):
        return None
    return (int(group, 16) << 16) | int(element, 16)


class TagNames:
    """Names and VRs from the tag table rows, first match in table order."""

    def __init__(self, rows):
        self.exact = {}
        self.masked = []
        for i, r in enumerate(rows):
            if r.mask == 0xFFFFFFFF:
                self.exact.setdefault(r.tag, (i, r))
            else:
                self.masked.append((i, r))

    def find(self, tag):
        best = self.exact.get(tag)
        for i, r in self.masked:
            if best is not None and i > best[0]:
                break
            if (tag & r.mask) == r.tag and (r.tag & ~r.mask) == 0:
                best = (i, r)
                break
        return best[1] if best else None


# ------------------------------------------------------------------ Part3.xml

class Part3:
    def __init__(self, path, d3t, stats):
        try:
            self.root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            raise GenerateError("cannot read %s: %s" % (path, e))
        self.tables = {}
        self.modules_by_ref = {}
        for el in self.root:
            if el.tag in ("module", "macro") and el.get("table"):
                self.tables.setdefault(el.get("table").lower(), el)
            if el.tag == "module" and el.get("ref"):
                self.modules_by_ref.setdefault(el.get("ref"), el)
        self.iods = {el.get("table"): el for el in self.root if el.tag == "iod"}
        self.d3t = d3t
        self.stats = stats

    def count_includes(self):
        return sum(1 for _ in self.root.iter("include"))

    def classify_includes(self):
        """How each include of the file resolves, counted once per include."""
        counts = {"direct": 0, "alias": 0, "missing": 0, "prose": 0}
        saved = list(self.stats.name_mismatch)
        for el in self.root:
            for inc in el.iter("include"):
                kind, _target = self.resolve(inc, el.get("table") or "")
                counts[kind] += 1
        self.stats.name_mismatch = saved + [m for m in self.stats.name_mismatch if m not in saved]
        return counts

    def resolve(self, include, where):
        ref = include.get("ref") or ""
        m = re.search(r"Table\s+([A-Za-z0-9][A-Za-z0-9.\-]*[A-Za-z0-9])", ref)
        if not m:
            return "prose", None
        tid = m.group(1).lower()
        if tid in self.tables:
            target = self.tables[tid]
            kind = "direct"
        elif tid in INCLUDE_ALIASES:
            target = self.tables.get(INCLUDE_ALIASES[tid])
            if target is None:
                raise GenerateError("%s: alias %s leads nowhere" % (where, tid))
            kind = "alias"
        elif tid in INCLUDE_MISSING:
            return "missing", (tid, INCLUDE_MISSING[tid])
        else:
            raise GenerateError("%s: include of unknown table '%s'" % (where, ref))
        quoted = re.search(r"'+([^']+)'", ref)
        if quoted:
            want = norm_name(quoted.group(1))
            have = norm_name(target.get("name") or "")
            if want and want not in have and have not in want:
                self.stats.name_mismatch.append((where, quoted.group(1), target.get("name")))
        return kind, target

    def expand(self, table, base_depth, stack, out, where):
        """Flat (depth, tag, type, xml name) entries of a module or macro table."""
        for child in table:
            if child.tag == "entry":
                name = child.get("name") or ""
                m = re.match(r"^((?:&gt;|>|\s)*)", name)
                depth = base_depth + m.group(1).count(">")
                tag = parse_hex_tag(child.get("group") or "", child.get("element") or "")
                if tag is None:
                    self.stats.skipped_tags.append((where, child.get("group"), child.get("element")))
                    continue
                self.stats.entries += 1
                if depth > MAX_DEPTH - 3:
                    self.stats.depth_cut += 1
                    continue
                out.append((depth, tag, (child.get("type") or "").strip(), name[len(m.group(1)):].strip(),
                            where))
            elif child.tag == "include":
                self.stats.includes += 1
                ref = child.get("ref") or ""
                depth = base_depth + re.match(r"^[\s>]*", ref).group(0).count(">")
                kind, target = self.resolve(child, where)
                if kind == "prose":
                    self.stats.prose += 1
                    continue
                if kind == "missing":
                    tid, stand_in = target
                    self.stats.missing.append((where, tid, stand_in))
                    if stand_in and stand_in.startswith("d3t:"):
                        self.d3t.expand_macro(stand_in[4:], depth, out, where, self.stats)
                    continue
                if kind == "direct":
                    self.stats.direct += 1
                else:
                    self.stats.aliased += 1
                tid = target.get("table").lower()
                if tid in stack:
                    self.stats.recursion.append((where, target.get("table")))
                    continue
                self.expand(target, depth, stack + [tid], out, where)


def norm_name(s):
    s = s.lower().replace("-", " ")
    for w in ("module attributes", "macro attributes", "attributes", "module", "macro", "description"):
        s = s.replace(w, "")
    return re.sub(r"[^a-z0-9]", "", s)


# ------------------------------------------------------------------ dicom3tools

class D3T:
    def __init__(self, data_dir):
        self.keywords = {}
        path = os.path.join(data_dir, "dicom3tools-2011", "elmdict", "dicom3.tpl")
        try:
            with open(path, encoding="latin-1") as f:
                for line in f:
                    m = re.match(r"\(([0-9A-Fa-fx]{4}),([0-9A-Fa-fx]{4})\).*Keyword=\"([^\"]+)\"", line)
                    if m:
                        tag = parse_hex_tag(m.group(1), m.group(2))
                        if tag is not None:
                            self.keywords.setdefault(m.group(3), tag)
        except OSError as e:
            raise GenerateError("cannot read %s: %s" % (path, e.strerror))
        self.defs = {}
        folder = os.path.join(data_dir, "dicom3tools-2011", "module")
        for name in sorted(os.listdir(folder)):
            if name.endswith(".tpl"):
                self.read_defs(os.path.join(folder, name))
        self.iods = {}
        self.read_iods(os.path.join(data_dir, "dicom3tools-2011", "iodcomp", "base.tpl"))

    def read_defs(self, path):
        current = None
        with open(path, encoding="latin-1") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                m = re.match(r'^(Module|DefineMacro)="([^"]+)"', line)
                if m:
                    current = []
                    self.defs.setdefault(m.group(2), current)
                    continue
                if line.startswith(("ModuleEnd", "MacroEnd")):
                    current = None
                    continue
                if current is None:
                    continue
                m = re.match(r'^(Name|Sequence|InvokeMacro)="([^"]+)"(?:.*?\bType="([^"]+)")?', line)
                if m:
                    current.append((m.group(1), m.group(2), m.group(3) or ""))
                elif line.startswith("SequenceEnd"):
                    current.append(("SequenceEnd", "", ""))

    def read_iods(self, path):
        current = None
        with open(path, encoding="latin-1") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                m = re.match(r'^CompositeIOD="([^"]+)"', line)
                if m:
                    current = []
                    self.iods[m.group(1)] = current
                    continue
                if line.startswith("CompositeIODEnd"):
                    current = None
                    continue
                m = re.match(r'^Module="([^"]+)"\s+Usage="([MCU])"', line)
                if m and current is not None:
                    current.append((m.group(1), m.group(2)))

    def expand_list(self, items, depth, out, where, stats, stack):
        for kind, name, type_ in items:
            if kind == "SequenceEnd":
                depth -= 1
                continue
            if kind == "InvokeMacro":
                if name in stack:
                    stats.recursion.append((where, name))
                    continue
                if name not in self.defs:
                    raise GenerateError("%s: dicom3tools macro %s is not defined" % (where, name))
                self.expand_list(self.defs[name], depth, out, where, stats, stack + [name])
                continue
            tag = self.keywords.get(name)
            if tag is None:
                raise GenerateError("%s: dicom3tools keyword %s has no tag" % (where, name))
            stats.entries += 1
            if depth > MAX_DEPTH - 3:
                stats.depth_cut += 1
            else:
                out.append((depth, tag, type_, name, where))
            if kind == "Sequence":
                depth += 1

    def expand_macro(self, name, depth, out, where, stats):
        if name not in self.defs:
            raise GenerateError("%s: dicom3tools definition %s is missing" % (where, name))
        self.expand_list(self.defs[name], depth, out, where, stats, [name])


# ------------------------------------------------------------------ building

def usage_of_type(type_, where, stats, tag, allow_keys=False):
    if type_ == "":
        stats.untyped.append((where, tag))
        return UNTYPED_USAGE
    t = type_.split()[0].split("/")[0].upper()
    if t not in ATTR_USAGE or (t in ("U", "R", "O") and not allow_keys):
        raise GenerateError("%s: unknown attribute type '%s' of %s" % (where, type_, tags.fmt_tag(tag)))
    return ATTR_USAGE[t]


def tree_of(flat, names, stats, supplement_types=None, allow_keys=False):
    """Attribute nodes from flat (depth, tag, type, xml name, where) entries."""
    roots = []
    stack = []  # stack[d] = the last node at depth d
    for depth, tag, type_, xml_name, where in flat:
        row = names.find(tag)
        if row is not None:
            name = row.name
        else:
            name = xml_name or tags.fmt_tag(tag)
            stats.name_from_xml.append((where, tag, name))
        if supplement_types is not None:
            # Worklist classes: the return-key type, and type 3 for every other attribute.
            usage = supplement_types.get(tag, ATTR_USAGE["3"])
        else:
            usage = usage_of_type(type_, where, stats, tag, allow_keys)
        node = Node(TYPE_ELEMENT, tag, name, usage, source=where)
        depth = min(depth, len(stack))  # an entry deeper than its parent hangs below the last one
        del stack[depth:]
        (stack[-1].children if stack else roots).append(node)
        stack.append(node)
    return roots


def walk_nodes(nodes):
    for n in nodes:
        yield n
        yield from walk_nodes(n.children)


def module_usage(usage_text):
    u = (usage_text or "M").strip()
    letter = u[:1].upper()
    if letter not in MODULE_USAGE:
        raise GenerateError("unknown module usage '%s'" % usage_text)
    desc = ""
    m = re.match(r"^C\s*-\s*(.*)$", u, re.S)
    if m:
        desc = " ".join(m.group(1).split())
    return MODULE_USAGE[letter], desc


class Builder:
    def __init__(self, data_dir, classes_path=None, modules_path=None, supplement_path=None):
        self.stats = Stats()
        tag_rows, _applied = tags.build(data_dir)
        self.names = TagNames(tag_rows)
        self.known_vr = {r.tag: r.vr for r in tag_rows}
        self.classes = read_classes(classes_path or os.path.join(HERE, "iod-classes.tsv"))
        self.modules = read_modules(modules_path or os.path.join(HERE, "iod-modules.tsv"))
        self.supplement = read_supplement(supplement_path or os.path.join(HERE, "iod-supplement.tsv"))
        self.d3t = D3T(data_dir)
        self.part3 = Part3(os.path.join(data_dir, "gdcm-xml", "Part3.xml"), self.d3t, self.stats)
        self.stats.includes_total = self.part3.count_includes()
        self.stats.include_kinds = self.part3.classify_includes()
        self.code_of_ref = {}
        for code, (_name, _const, source) in sorted(self.modules.items()):
            if source.startswith("xml:"):
                for ref in source[4:].split("+"):
                    self.code_of_ref.setdefault(ref, code)
        self.module_content = {}
        self.module_source = {}
        self.dropped = []
        self.merged = []
        self.class_source = {}

    # ---- module contents

    def supplement_attrs(self, owner):
        flat = [(depth, int(code, 16), usage, "", "%s (%s)" % (owner, section))
                for kind, o, depth, code, usage, section in self.supplement if kind == "attr" and o == owner]
        return flat

    def hand_rows(self):
        return [r for r in self.supplement]

    def content(self, code, key_types=None):
        cache_key = (code, tuple(sorted(key_types.items())) if key_types else None)
        if cache_key in self.module_content:
            return self.module_content[cache_key]
        _name, _const, source = self.modules[code]
        flat = []
        if source.startswith("xml:"):
            for ref in source[4:].split("+"):
                table = self.part3.modules_by_ref.get(ref)
                if table is None:
                    raise GenerateError("module %d: no module table %s in Part3.xml" % (code, ref))
                where = "%s (%s)" % (ref, table.get("table"))
                self.part3.expand(table, 0, [table.get("table").lower()], flat, where)
            if code == 149:
                flat = [e for e in flat if e[0] == 0 and e[1] in DIRECTORY_INFORMATION_TAGS]
        elif source.startswith("d3t:"):
            self.d3t.expand_macro(source[4:], 0, flat, "dicom3tools " + source[4:], self.stats)
        flat += self.supplement_attrs("M%d" % code)
        # Hand rows use U/R/O only for query keys; types are as in the module tables.
        nodes = tree_of([(d, t, ty, n, w) for d, t, ty, n, w in flat], self.names, self.stats, key_types)
        if code == 149:
            for n in nodes:
                if n.code == RECORD_SEQUENCE:
                    # Below class, module and sequence, a key module keeps two attribute levels.
                    n.children = [Node(TYPE_MODULE, k, self.modules[k][0], MODULE_USAGE["C"],
                                       children=self.prune(self.content(k), 2), source="key module")
                                  for k in KEY_MODULES]
        self.module_content[cache_key] = nodes
        self.module_source.setdefault(code, source)
        return nodes

    def prune(self, nodes, levels):
        """A copy of the attribute trees cut below the given number of levels."""
        out = []
        for n in nodes:
            if levels <= 0:
                self.stats.depth_cut += 1 + sum(1 for _ in walk_nodes(n.children))
                continue
            out.append(Node(n.type, n.code, n.name, n.usage, n.desc, self.prune(n.children, levels - 1), n.source))
        return out

    # ---- classes

    def class_modules(self, code, source):
        entries = []  # (module code, usage text)
        if source.startswith("xml:"):
            iod = self.part3.iods.get(source[4:])
            if iod is None:
                raise GenerateError("class %d: no IOD table %s" % (code, source[4:]))
            seen_union = False
            for e in iod:
                ref = e.get("ref")
                if ref in DROPPED_REFS:
                    self.dropped.append((code, ref, DROPPED_REFS[ref]))
                    continue
                mcode = SHARED_REF_BY_CLASS.get((ref, code), self.code_of_ref.get(ref))
                if mcode is None:
                    raise GenerateError("class %d: module %s (%s) has no code" % (code, ref, e.get("name")))
                if mcode == 204:
                    if seen_union:
                        self.merged.append((code, ref, 204))
                        continue
                    seen_union = True
                    self.merged.append((code, ref, 204))
                entries.append((mcode, e.get("usage") or "M"))
        elif source.startswith("d3t:"):
            iod = self.d3t.iods.get(source[4:])
            if iod is None:
                raise GenerateError("class %d: no dicom3tools composition %s" % (code, source[4:]))
            by_norm = {norm_name(n): c for c, (n, _k, _s) in self.modules.items()}
            for mname, usage in iod:
                if D3T_PSEUDO.search(mname):
                    continue
                mcode = by_norm.get(norm_name(mname))
                if mcode is None:
                    raise GenerateError("class %d: dicom3tools module %s has no code" % (code, mname))
                entries.append((mcode, usage))
        # Hand rows name the modules of the supplement's classes, and the modules the 2008
        # tables no longer list for a class of their own.
        for kind, owner, _depth, mcode, usage, _section in self.supplement:
            if kind == "class-module" and owner == str(code):
                entries.append((int(mcode), usage))
        key_types = None
        if code in WORKLIST_CLASSES:
            key_types = {}
            for kind, owner, _depth, tag, usage, _section in self.supplement:
                if kind == "keytype" and owner == str(code):
                    key_types[int(tag, 16)] = ATTR_USAGE[usage]
        nodes = []
        for mcode, usage_text in entries:
            usage, desc = module_usage(usage_text)
            children = self.content(mcode, key_types)
            nodes.append(Node(TYPE_MODULE, mcode, self.modules[mcode][0], usage, desc, children))
        if source == "supplement":
            direct = self.supplement_attrs("C%d" % code)
            if direct:
                nodes += tree_of(direct, self.names, self.stats, None, True)
        return nodes

    def build(self):
        top = []
        for code, name, uids, source in self.classes:
            self.class_source[code] = source
            children = self.class_modules(code, source)
            top.append(Node(TYPE_CLASS, code, name, CLASS_USAGE, uids, children, source))
        self.check(top)
        return top

    def check(self, top):
        for cls in top:
            for m in cls.children:
                if m.type == TYPE_ELEMENT and cls.code not in range(72, 81):
                    raise GenerateError("class %d has an attribute at module level" % cls.code)

            def walk(n, depth):
                if depth > MAX_DEPTH:
                    raise GenerateError("class %d: a node at depth %d" % (cls.code, depth))
                if n.type == TYPE_ELEMENT and n.code not in self.known_vr and self.names.find(n.code) is None:
                    raise GenerateError("class %d: %s is not in the tag table" % (cls.code, tags.fmt_tag(n.code)))
                for c in n.children:
                    walk(c, depth + 1)
            walk(cls, 1)


# ------------------------------------------------------------------ output

def constant_name(name):
    s = name.replace("(Retired)", "RETIRED")
    s = re.sub(r"[^A-Za-z0-9]+", "_", s.upper()).strip("_")
    return s


def render_header(classes, modules):
    lines = [
        "/* Generated by dictionaries/generate/iods.py from iod-classes.tsv and iod-modules.tsv.",
        "   Do not edit: change the inputs and run /usr/bin/python3 dictionaries/generate/iods.py. */",
        "#ifndef VKDICOMIOD_H",
        "#define VKDICOMIOD_H",
        "",
        "/* IOD class codes (DICOMIOD.nCode of class nodes). */",
    ]
    seen = set()
    for code, name, _uids, _source in classes:
        c = "DICOM_IOD_CLASS_" + constant_name(name)
        if c in seen:
            raise GenerateError("two classes give the constant %s" % c)
        seen.add(c)
        lines.append("#define %s %d" % (c, code))
    lines += ["", "/* Module codes (DICOMIOD.nCode of module nodes). */"]
    for code in sorted(modules):
        name, const, _source = modules[code]
        c = "DICOM_IOD_MODULE_" + (const or constant_name(name))
        if c in seen:
            raise GenerateError("two modules give the constant %s" % c)
        seen.add(c)
        lines.append("#define %s %d" % (c, code))
    lines += ["", "#endif", ""]
    return "\n".join(lines)


def render_cpp(top):
    texts = {}
    text_parts = []
    offset = [0]

    def text(s):
        if s not in texts:
            texts[s] = offset[0]
            text_parts.append((offset[0], s))
            offset[0] += len(s.encode("utf-16-le")) // 2 + 1
        return texts[s]

    text("")
    lists = {}
    list_order = []

    def emit(nodes):
        key = tuple(n.key() for n in nodes)
        if key in lists:
            return lists[key]
        rows = []
        for n in nodes:
            child = emit(n.children) if n.children else None
            rows.append((n.type, child, n.code, text(n.name), n.usage, text(n.desc)))
        name = "L%d" % len(list_order)
        lists[key] = name
        list_order.append((name, rows))
        return name

    root = emit(top)
    lines = [
        "// Generated by dictionaries/generate/iods.py from the 2008 module tables, the dicom3tools",
        "// templates and the hand-written rows of dictionaries/generate/iod-supplement.tsv.",
        "// Do not edit: change the inputs and run /usr/bin/python3 dictionaries/generate/iods.py.",
        '#include "DictIOD.hpp"',
        "",
        "namespace vkd::dict {",
        "",
        "// Every name and description, each followed by a zero; rows refer to them by offset.",
        "const V_WCHAR kDefaultIODText[] =",
    ]
    for at, s in text_parts:
        lines.append('    u"%s\\0"  // %d' % (tags.cpp_string(s), at))
    lines[-1] = lines[-1].replace('\\0"  //', '\\0";  //', 1)
    lines += [
        "",
        "namespace {",
        "constexpr V_UINT8 C = DICOM_IOD_TYPE_CLASS;",
        "constexpr V_UINT8 M = DICOM_IOD_TYPE_MODULE;",
        "constexpr V_UINT8 E = DICOM_IOD_TYPE_ELEMENT;",
        "",
        "// Lists before their users; each ends with a row of type kIODEnd.",
        "// type, children, code, name, usage, description",
    ]
    letter = {TYPE_CLASS: "C", TYPE_MODULE: "M", TYPE_ELEMENT: "E"}
    for name, rows in list_order:
        lines.append("constexpr IODRow %s[] = {" % name)
        for t, child, code, nm, usage, desc in rows:
            lines.append("    {%s, %s, 0x%08X, %d, %d, %d}," % (letter[t], child or "nullptr", code, nm, usage, desc))
        lines.append("    {kIODEnd, nullptr, 0, 0, 0, 0},")
        lines.append("};")
    lines += [
        "}  // namespace",
        "",
        "const IODRow* const kDefaultIODRows = %s;" % root,
        "",
        "}  // namespace vkd::dict",
        "",
    ]
    return "\n".join(lines)


def count_nodes(nodes):
    modules = attrs = 0
    for n in nodes:
        if n.type == TYPE_MODULE:
            modules += 1
        elif n.type == TYPE_ELEMENT:
            attrs += 1
        m, a = count_nodes(n.children)
        modules += m
        attrs += a
    return modules, attrs


def render_readme(builder, top):
    st = builder.stats
    total_modules, total_attrs = count_nodes(top)
    out = [
        README_BEGIN,
        "## IOD table",
        "",
        "`IODTable.cpp` and `include/VKDicom/VKDicomIOD.h` are written by `generate/iods.py` from the",
        "2008 module and IOD tables of PS3.3 (`gdcm-xml/Part3.xml`), the dicom3tools templates of",
        "about 2011, the tag table rows of `generate/tags.py`, and the inputs of this folder:",
        "`generate/iod-classes.tsv` (the 112 classes), `generate/iod-modules.tsv` (the 252 module",
        "codes and the source of each) and `generate/iod-supplement.tsv` (hand-written rows, each",
        "naming the section it restates). Run `/usr/bin/python3 dictionaries/generate/iods.py`; with",
        "`--check` it only compares.",
        "",
        "The table holds 112 classes, %d module nodes and %d attribute nodes." % (total_modules, total_attrs),
        "",
        "### Classes",
        "",
        "| class | name | source | modules |",
        "|---|---|---|---|",
    ]
    for c in top:
        n_mod = sum(1 for m in c.children if m.type == TYPE_MODULE)
        n_attr = sum(1 for m in c.children if m.type == TYPE_ELEMENT)
        extra = " (+%d attributes)" % n_attr if n_attr else ""
        out.append("| %d | %s | %s | %d%s |" % (c.code, c.name, c.source, n_mod, extra))
    out += ["", "### Module codes", "",
            "A module marked (empty) has no attribute nodes: the hand-written ones could not be rebuilt",
            "reliably from the data at hand (the retired modules of the normalized, print and record-key",
            "tables), and Part3.xml leaves C.8.17.3 empty. Classes still list them, so that module codes",
            "and module queries work; `InsertModule` inserts nothing for them.", "",
            "| code | name | source | attributes |", "|---|---|---|---|"]
    for code in sorted(builder.modules):
        name, _c, source = builder.modules[code]
        nodes = builder.module_content.get((code, None))
        if nodes is None:
            nodes = builder.content(code)
        _m, a = count_nodes(nodes)
        note = " (empty)" if a == 0 and code not in (149,) else ""
        out.append("| %d | %s | %s | %d%s |" % (code, name, source, a, note))
    out += ["", "### Hand-written rows", "", "| kind | owner | depth | code | usage | section |",
            "|---|---|---|---|---|---|"]
    for kind, owner, depth, code, usage, section in builder.supplement:
        out.append("| %s | %s | %d | %s | %s | %s |" % (kind, owner, depth, code, usage, section))
    out += ["", "### Dropped and merged modules", ""]
    for code, ref, name in builder.dropped:
        out.append("- class %d: %s %s has no module code and is dropped" % (code, ref, name))
    for code, ref, into in builder.merged:
        out.append("- class %d: %s goes into module %d" % (code, ref, into))
    out += [
        "",
        "### Expansion",
        "",
        "| count | what |",
        "|---|---|",
        "| %d | includes in Part3.xml |" % st.includes_total,
        "| %d | of them resolve directly |" % st.include_kinds["direct"],
        "| %d | of them resolve through an alias |" % st.include_kinds["alias"],
        "| %d | of them name a table the file lacks |" % st.include_kinds["missing"],
        "| %d | of them are prose and skipped |" % st.include_kinds["prose"],
        "| %d | includes expanded while building (each module table once) |" % (st.direct + st.aliased),
        "| %d | recursive includes cut |" % len(st.recursion),
        "| %d | attribute entries read (each module table expanded once, shared by its classes) |" % st.entries,
        "| %d | attribute entries cut below the sixth level |" % st.depth_cut,
        "| %d | attribute entries without a type (usage 7) |" % len(st.untyped),
        "| %d | names taken from Part3.xml (not in the tag table) |" % len(st.name_from_xml),
        "",
    ]
    for where, tid, stand_in in sorted(set(st.missing)):
        out.append("- missing table %s in %s: %s" % (tid, where, stand_in or "not used"))
    for where, want, have in sorted(set(st.name_mismatch)):
        out.append("- include in %s names '%s' but resolves to '%s'" % (where, want, have))
    for where, tag, name in sorted(set(st.name_from_xml)):
        out.append("- %s in %s: name from Part3.xml, \"%s\"" % (tags.fmt_tag(tag), where, name))
    untyped = sorted({w for w, _t in st.untyped})
    out += ["", "Untyped attributes come from: " + ", ".join(untyped) + ".", README_END, ""]
    return "\n".join(out)


def merge_readme(old, section):
    return tags.merge_readme(old, section, README_BEGIN, README_END, "IOD", GenerateError)


def outputs(data_dir):
    builder = Builder(data_dir)
    top = builder.build()
    with open(os.path.join(REPO, "dictionaries", "README.md"), encoding="utf-8", newline="") as f:
        old = f.read()
    return builder, top, {
        "dictionaries/IODTable.cpp": render_cpp(top),
        "include/VKDicom/VKDicomIOD.h": render_header(builder.classes, builder.modules),
        "dictionaries/README.md": merge_readme(old, render_readme(builder, top)),
    }


def main(argv):
    parser = argparse.ArgumentParser(description="Builds dictionaries/IODTable.cpp.")
    parser.add_argument("--data", default=os.path.join(os.path.dirname(REPO), "shared", "dicom-data"))
    parser.add_argument("--out-dir", default=None)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)
    try:
        builder, top, files = outputs(args.data)
        stale = []
        for rel, text in files.items():
            if args.check:
                path = os.path.join(REPO, rel)
                try:
                    with open(path, encoding="utf-8", newline="") as f:
                        if f.read() != text:
                            stale.append(rel)
                except FileNotFoundError:
                    stale.append(rel)
                continue
            path = os.path.join(args.out_dir, os.path.basename(rel)) if args.out_dir else os.path.join(REPO, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            tags.write_if_changed(path, text)
        if stale:
            print("iods.py: stale: %s" % ", ".join(stale), file=sys.stderr)
            return 1
    except (GenerateError, tags.GenerateError, OSError) as e:
        print("iods.py: %s" % e, file=sys.stderr)
        return 1
    m, a = count_nodes(top)
    print("iods.py: %d classes, %d module nodes, %d attribute nodes" % (len(top), m, a))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

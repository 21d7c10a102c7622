"""Tests of tags.py on tiny synthetic inputs, and a freshness check of the committed table.

Run from this folder: /usr/bin/python3 -m unittest -v test_tags
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import tags

HEADER = "tag\tvr\tvm\tname\tretired\tkeyword\n"
N = tags.VM_N


def elements_file(folder, rows, header=HEADER):
    with open(os.path.join(folder, "elements-current.tsv"), "w", encoding="utf-8", newline="") as f:
        f.write(header)
        for row in rows:
            f.write("\t".join(row) + "\n")


class Inputs:
    """A data folder, a private-rows file and an overrides file in a temporary folder."""

    def __init__(self, test, elements, private=(), overrides=()):
        self.dir = tempfile.mkdtemp(prefix="tags-test-")
        test.addCleanup(shutil.rmtree, self.dir)
        elements_file(self.dir, elements)
        self.private = os.path.join(self.dir, "private.tsv")
        with open(self.private, "w", encoding="utf-8") as f:
            f.write("tag\tvr\tvm\tname\n")
            for row in private:
                f.write("\t".join(row) + "\n")
        self.overrides = os.path.join(self.dir, "overrides.tsv")
        with open(self.overrides, "w", encoding="utf-8") as f:
            f.write("tag\tfield\tvalue\treason\n")
            for row in overrides:
                f.write("\t".join(row) + "\n")

    def build(self):
        return tags.build(self.dir, self.private, self.overrides)


def row(tag, vr="US", vm="1", name=None, retired=""):
    return (tag, vr, vm, name or "Row " + tag, retired, "Keyword")


class VMTest(unittest.TestCase):
    def test_forms(self):
        cases = [
            ("1", (1, 1, 1)),
            ("2", (2, 2, 2)),
            ("16", (16, 16, 16)),
            ("1-3", (1, 3, 1)),
            ("1-99", (1, 99, 1)),
            ("1-n", (1, N, 1)),
            ("6-n", (6, N, 1)),
            ("2-2n", (2, N, 2)),
            ("3-3n", (3, N, 3)),
        ]
        for text, expected in cases:
            with self.subTest(vm=text):
                self.assertEqual(tags.parse_vm(text, "t"), expected)

    def test_refused(self):
        for text in ["", "0", "n", "1-", "3-2", "2-3n", "1-0", "1 - n", "01", "1-n-2", "x"]:
            with self.subTest(vm=text):
                with self.assertRaises(tags.GenerateError):
                    tags.parse_vm(text, "t")


class VRTest(unittest.TestCase):
    def test_choice(self):
        cases = [
            ("OB or OW", ("OW", True)),
            ("US or SS", ("US", True)),
            ("US or SS or OW", ("US", True)),
            ("US or OW", ("US", True)),
            ("NONE", ("OB", True)),
            ("PN", ("PN", False)),
            ("OV", ("OV", False)),
            ("UV", ("UV", False)),
        ]
        for text, expected in cases:
            with self.subTest(vr=text):
                self.assertEqual(tags.choose_vr(text, "t"), expected)

    def test_refused(self):
        for text in ["XX", "OB or UN", "ob", "US or", "OW or OB", "", "U"]:
            with self.subTest(vr=text):
                with self.assertRaises(tags.GenerateError):
                    tags.choose_vr(text, "t")


class MaskTest(unittest.TestCase):
    def test_families(self):
        cases = [
            ("00100010", 0x00100010, 0xFFFFFFFF),
            ("60xx0010", 0x60000010, 0xFF01FFFF),
            ("50xx3000", 0x50003000, 0xFF01FFFF),
            ("7Fxx0010", 0x7F000010, 0xFF01FFFF),
            ("002031xx", 0x00203100, 0xFFFFFF00),
            ("002804x1", 0x00280401, 0xFFFFFF0F),
            ("002808x8", 0x00280808, 0xFFFFFF0F),
            ("1000xxx5", 0x10000005, 0xFFFF000F),
            ("1010xxxx", 0x10100000, 0xFFFF0000),
        ]
        for text, tag, mask in cases:
            with self.subTest(tag=text):
                self.assertEqual(tags.parse_tag(text, "t", True)[:2], (tag, mask))

    def test_unknown_family_or_form(self):
        for text in ["70xx0010", "0030xx00", "002805x0", "1000xx05", "6xxx0010", "60XX0010", "0010001",
                     "001000100", "0010001G"]:
            with self.subTest(tag=text):
                with self.assertRaises(tags.GenerateError):
                    tags.parse_tag(text, "t", True)

    def test_private_rows_have_no_repeat_digits(self):
        with self.assertRaises(tags.GenerateError):
            tags.parse_tag("60xx0010", "t", False)


class BuildTest(unittest.TestCase):
    def order(self, rows):
        return [(r.tag, r.mask) for r in rows]

    def test_order_and_exceptions(self):
        # Shuffled input: the generator sorts, then moves the two masked runs.
        inputs = Inputs(self, [
            row("7Fxx0010", "OB or OW", name="Variable Pixel Data", retired="RET"),
            row("FFFEE000", "NONE", name="Item"),
            row("7FE00040", "OW"),
            row("002804x0"),
            row("002804x3", "AT", "1-n"),
            row("00280400", "LO"),
            row("00280404", "AT", "1-n"),
            row("00280410"),
            row("002808x0", "CS", "1-n"),
            row("00280800", "CS"),
            row("7FE00010", "OB or OW", name="Pixel Data"),
            row("60xx0010", name="Overlay Rows"),
            row("60000000"),
            row("00100010", "PN"),
            row("FFFAFFFA", "SQ"),
        ], private=[("00090010", "LO", "1", "First"), ("00090010", "LO", "1", "Second")])
        rows, _ = inputs.build()
        self.assertEqual(self.order(rows), [
            (0x00100010, 0xFFFFFFFF),
            (0x00280400, 0xFFFFFFFF),
            (0x00280404, 0xFFFFFFFF),
            (0x00280400, 0xFFFFFF0F),  # 04x0 and 04x3 right after (0028,0404)
            (0x00280403, 0xFFFFFF0F),
            (0x00280410, 0xFFFFFFFF),
            (0x00280800, 0xFFFFFFFF),  # an exact row before a masked one of the same value
            (0x00280800, 0xFFFFFF0F),
            (0x60000000, 0xFFFFFFFF),
            (0x60000010, 0xFF01FFFF),
            (0x7FE00010, 0xFFFFFFFF),
            (0x7FE00040, 0xFFFFFFFF),
            (0x7F000010, 0xFF01FFFF),  # (7Fxx) right after (7FE0,0040)
            (0xFFFAFFFA, 0xFFFFFFFF),
            (0xFFFEE000, 0xFFFFFFFF),
            (0x00090010, 0xFFFFFFFF),  # private rows last, in file order, duplicates kept
            (0x00090010, 0xFFFFFFFF),
        ])
        self.assertEqual([r.name for r in rows[-2:]], ["First", "Second"])
        self.assertEqual(rows[12].name, "Variable Pixel Data (Retired)")
        self.assertEqual((rows[10].vr, rows[12].vr, rows[14].vr), ("OW", "OW", "OB"))

    def test_missing_anchor_stops(self):
        inputs = Inputs(self, [row("00280400"), row("002804x0")])
        with self.assertRaises(tags.GenerateError):
            inputs.build()

    def test_retired_names(self):
        inputs = Inputs(self, [
            row("00080001", name="Old", retired="RET"),
            row("00080002", name="Already Marked (Retired)", retired="RET"),
            row("00080003", name="Current"),
        ])
        rows, _ = inputs.build()
        self.assertEqual([r.name for r in rows], ["Old (Retired)", "Already Marked (Retired)", "Current"])

    def test_overrides(self):
        inputs = Inputs(self, [row("0040050A", "LO", name="Specimen Accession Number", retired="RET"),
                               row("00100010", "PN", name="Patient's Name")],
                        overrides=[("0040050A", "retired", "no", "kept current"),
                                   ("00100010", "vm", "1-n", "test")])
        rows, applied = inputs.build()
        self.assertEqual(rows[1].name, "Specimen Accession Number")
        self.assertEqual(rows[0].vm, (1, N, 1))
        self.assertEqual([a[:3] for a in applied], [("0040050A", "retired", "no"), ("00100010", "vm", "1-n")])

    def test_refusals(self):
        cases = {
            "unknown VR": dict(elements=[row("00100010", "QQ")]),
            "unknown VM": dict(elements=[row("00100010", vm="2-4n")]),
            "unknown family": dict(elements=[row("00100010"), row("70xx0010")]),
            "retired column": dict(elements=[row("00100010", retired="YES")]),
            "empty name": dict(elements=[("00100010", "PN", "1", "", "", "K")]),
            "override of a missing row": dict(elements=[row("00100010")],
                                              overrides=[("00100020", "name", "X", "why")]),
            "override without reason": dict(elements=[row("00100010")],
                                            overrides=[("00100010", "name", "X", " ")]),
            "override of an unknown field": dict(elements=[row("00100010")],
                                                 overrides=[("00100010", "keyword", "X", "why")]),
            "private multi-VR row": dict(elements=[row("00100010")], private=[("00090010", "OB or OW", "1", "P")]),
        }
        for label, kwargs in cases.items():
            with self.subTest(case=label):
                inputs = Inputs(self, **kwargs)
                with self.assertRaises(tags.GenerateError):
                    inputs.build()

    def test_header_and_field_count(self):
        for header, line in [("tag\tvr\tvm\tname\tretired\n", "00100010\tPN\t1\tName\t\n"),
                             (HEADER, "00100010\tPN\t1\tName\n")]:
            with self.subTest(header=header):
                folder = tempfile.mkdtemp(prefix="tags-test-")
                self.addCleanup(shutil.rmtree, folder)
                with open(os.path.join(folder, "elements-current.tsv"), "w") as f:
                    f.write(header + line)
                with self.assertRaises(tags.GenerateError):
                    tags.read_elements(os.path.join(folder, "elements-current.tsv"))


class RenderTest(unittest.TestCase):
    def test_escapes(self):
        self.assertEqual(tags.cpp_string('a"b\\c\u00e9\U0001F600'), 'a\\"b\\\\c\\u00E9\\U0001F600')

    def test_readme_section_replaced_in_place(self):
        section = tags.README_BEGIN + "\nnew\n" + tags.README_END + "\n"
        old = ("# Dictionaries\n\n<!-- other -->\nUIDs\n\n" + tags.README_BEGIN + "\nold\n" +
               tags.README_END + "\n\ntail\n")
        merged = tags.merge_readme(old, section)
        self.assertEqual(merged, "# Dictionaries\n\n<!-- other -->\nUIDs\n\n" + section + "\ntail\n")
        self.assertEqual(tags.merge_readme(merged, section), merged)

    def test_readme_section_appended(self):
        section = tags.README_BEGIN + "\nnew\n" + tags.README_END + "\n"
        self.assertEqual(tags.merge_readme("# Dictionaries\n\nUIDs\n", section),
                         "# Dictionaries\n\nUIDs\n\n" + section)
        with self.assertRaises(tags.GenerateError):
            tags.merge_readme(tags.README_BEGIN + "\nno end\n", section)


DATA = os.path.join(os.path.dirname(tags.REPO), "shared", "dicom-data")


class FreshnessTest(unittest.TestCase):
    """The committed TagTable.cpp and README section are what the script makes now."""

    def test_committed_files_are_fresh(self):
        if not os.path.isfile(os.path.join(DATA, "elements-current.tsv")):
            if os.environ.get("CI") == "true":
                self.fail("the standard's data is missing at %s" % DATA)
            self.skipTest("no standard data at %s" % DATA)
        committed = os.path.join(tags.REPO, "dictionaries")
        out = tempfile.mkdtemp(prefix="tags-fresh-")
        self.addCleanup(shutil.rmtree, out)
        result = subprocess.run([sys.executable, os.path.join(tags.HERE, "tags.py"), "--data", DATA, "--out-dir", out],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ["TagTable.cpp", "README.md"]:
            with self.subTest(file=name):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    fresh = f.read()
                with open(os.path.join(committed, name), encoding="utf-8") as f:
                    self.assertTrue(fresh == f.read(), "%s is stale: run dictionaries/generate/tags.py" % name)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""How dictionaries/generate/uids.py treats changed inputs, run on copies in a temporary
folder laid out like the repository. Exit 77 (skip) without the standard's data beside
the repository, except under CI=true, where that fails."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GEN_DIR = os.path.join(REPO, "dictionaries", "generate")
DATA = os.path.join(os.path.dirname(REPO), "shared", "dicom-data")

OTHER_SECTION = "<!-- BEGIN tags.py: generated, do not edit -->\n## Tags\n\nkept as it is\n<!-- END tags.py -->\n"


class UidsGenerator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.gen_dir = os.path.join(self.tmp, "dictionaries", "generate")
        os.makedirs(self.gen_dir)
        for name in ("uids.py", "uid-rows.tsv"):
            shutil.copy(os.path.join(GEN_DIR, name), self.gen_dir)
        self.out = os.path.join(self.tmp, "out")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def edit_rows(self, change):
        path = os.path.join(self.gen_dir, "uid-rows.tsv")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(change(text))

    def write_readme(self, text):
        with open(os.path.join(self.tmp, "dictionaries", "README.md"), "w", encoding="utf-8") as f:
            f.write(text)

    def generate(self):
        run = subprocess.run([sys.executable, os.path.join(self.gen_dir, "uids.py"), "--data", DATA,
                              "--out-dir", self.out], capture_output=True, text=True)
        return run.returncode, run.stderr

    def read_out(self, name):
        with open(os.path.join(self.out, name), encoding="utf-8") as f:
            return f.read()

    def test_rows_that_cannot_be_generated_fail(self):
        cases = [
            ("a row without a name anywhere", "1.2.3.4.5\t3\t\n", "no name for 1.2.3.4.5"),
            ("a leading zero", "1.2.03\t3\tName\n", "'1.2.03' is not a well-formed UID"),
            ("an empty component", "1.2..3\t3\tName\n", "'1.2..3' is not a well-formed UID"),
            ("a UID twice", "1.2.840.10008.1.1\t3\t\n", "'1.2.840.10008.1.1' appears twice"),
            ("a type above 6", "1.2.3.4.6\t7\tName\n", "type '7'"),
            ("a missing cell", "1.2.3.4.7\t3\n", "has 2 cells"),
        ]
        path = os.path.join(self.gen_dir, "uid-rows.tsv")
        with open(path, encoding="utf-8") as f:
            original = f.read()
        for what, row, message in cases:
            with self.subTest(what):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original + row)
                code, err = self.generate()
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(os.path.join(self.out, "UIDTable.cpp")))

    def test_name_sources_in_order(self):
        # A fixed name wins over the lists; without it the 2007 list gives the name, with
        # "(Retired)" appended; a UID only the current list has gets its name from there.
        def change(text):
            text = text.replace("1.2.840.10008.1.2\t1\tImplicit VR - Little Endian",
                                "1.2.840.10008.1.2\t1\tCustom Name")
            return text.replace("1.2.840.10008.1.20.2\t3\tStorage Commitment Pull Model Class(Retired)",
                                "1.2.840.10008.1.20.2\t3\t") + "1.2.840.10008.1.2.1.98\t1\t\n"
        self.edit_rows(change)
        code, err = self.generate()
        self.assertEqual(code, 0, err)
        cpp = self.read_out("UIDTable.cpp")
        self.assertIn('{u"1.2.840.10008.1.2", u"Custom Name", 1},', cpp)
        self.assertIn('{u"1.2.840.10008.1.20.2", u"Storage Commitment Pull Model SOP Class(Retired)", 3},', cpp)
        self.assertIn('{u"1.2.840.10008.1.2.1.98", u"Encapsulated Uncompressed Explicit VR Little Endian", 1},', cpp)
        self.assertIn("Rows: 161.", self.read_out("README.md"))

    def test_readme_section_replaced_in_place(self):
        stale = ("<!-- BEGIN uids.py: generated, do not edit -->\nold rows\n<!-- END uids.py -->\n")
        self.write_readme("# Dictionaries\n\n" + OTHER_SECTION + "\n" + stale + "\nA closing note.\n")
        code, err = self.generate()
        self.assertEqual(code, 0, err)
        first = self.read_out("README.md")
        self.assertTrue(first.startswith("# Dictionaries\n\n" + OTHER_SECTION + "\n<!-- BEGIN uids.py"))
        self.assertNotIn("old rows", first)
        self.assertEqual(first.count("<!-- BEGIN uids.py"), 1)
        self.assertTrue(first.endswith("<!-- END uids.py -->\n\nA closing note.\n"))
        # Generating again from its own output changes nothing.
        self.write_readme(first)
        code, err = self.generate()
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read_out("README.md"), first)

    def test_readme_section_appended_when_absent(self):
        self.write_readme("# Dictionaries\n\n" + OTHER_SECTION)
        code, err = self.generate()
        self.assertEqual(code, 0, err)
        text = self.read_out("README.md")
        self.assertTrue(text.startswith("# Dictionaries\n\n" + OTHER_SECTION + "\n<!-- BEGIN uids.py"))
        self.assertTrue(text.endswith("<!-- END uids.py -->\n"))


if __name__ == "__main__":
    if not os.path.isdir(DATA):
        under_ci = os.environ.get("CI") == "true"
        print(f"{DATA} not found: the generator cannot run" + (" (required under CI)" if under_ci else "; skipped"))
        sys.exit(1 if under_ci else 77)
    unittest.main()

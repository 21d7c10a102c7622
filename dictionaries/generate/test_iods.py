"""Tests of iods.py on tiny synthetic tables, and a freshness check of the committed table.

Run from this folder: /usr/bin/python3 -m unittest -v test_iods
"""

import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import iods

DATA = os.path.join(os.path.dirname(iods.REPO), "shared", "dicom-data")


class NamingTest(unittest.TestCase):
    def test_constant_names(self):
        cases = [
            ("Computed Tomography Image Storage", "COMPUTED_TOMOGRAPHY_IMAGE_STORAGE"),
            ("Nuclear Medicine Image Storage (Retired)", "NUCLEAR_MEDICINE_IMAGE_STORAGE_RETIRED"),
            ("Digital X-Ray Image Storage - For Presentation", "DIGITAL_X_RAY_IMAGE_STORAGE_FOR_PRESENTATION"),
            ("Patient level  for the patient/study only query/retrieve model",
             "PATIENT_LEVEL_FOR_THE_PATIENT_STUDY_ONLY_QUERY_RETRIEVE_MODEL"),
            ("Contrast/bolus", "CONTRAST_BOLUS"),
            ("12-Lead ECG", "12_LEAD_ECG"),
        ]
        for name, constant in cases:
            with self.subTest(name=name):
                self.assertEqual(iods.constant_name(name), constant)

    def test_module_usage_and_condition(self):
        cases = [
            ("M", (0, "")),
            ("U", (2, "")),
            ("C - Required if contrast media was used\nin this image", (1, "Required if contrast media was used in this image")),
            ("", (0, "")),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(iods.module_usage(text), expected)
        with self.assertRaises(iods.GenerateError):
            iods.module_usage("X")

    def test_attribute_types(self):
        st = iods.Stats()
        self.assertEqual([iods.usage_of_type(t, "w", st, 1) for t in ["1", "1C", "2", "2C", "3"]], [3, 4, 5, 6, 7])
        self.assertEqual(iods.usage_of_type("", "w", st, 1), 7)
        self.assertEqual(len(st.untyped), 1)
        with self.assertRaises(iods.GenerateError):
            iods.usage_of_type("U", "w", st, 1)  # query keys only in hand rows
        self.assertEqual(iods.usage_of_type("U", "w", st, 1, allow_keys=True), 0)
        with self.assertRaises(iods.GenerateError):
            iods.usage_of_type("4", "w", st, 1)


class FakeD3T:
    def expand_macro(self, name, depth, out, where, stats):
        out.append((depth, 0x00081150, "1", "stand-in " + name, where))


def part3(xml_text):
    p = iods.Part3.__new__(iods.Part3)
    p.root = ET.fromstring(xml_text)
    p.tables = {}
    p.modules_by_ref = {}
    for el in p.root:
        if el.tag in ("module", "macro") and el.get("table"):
            p.tables.setdefault(el.get("table").lower(), el)
        if el.tag == "module" and el.get("ref"):
            p.modules_by_ref.setdefault(el.get("ref"), el)
    p.iods = {}
    p.d3t = FakeD3T()
    p.stats = iods.Stats()
    return p


XML = """<tables>
  <macro table="8.8-1" name="Code Sequence Macro">
    <entry group="0008" element="0100" name="Code Value" type="1"/>
  </macro>
  <macro table="10-1" name="Loop Macro">
    <entry group="0040" element="A730" name="Content Sequence" type="1"/>
    <include ref="&gt;Include 'Loop Macro' Table 10-1"/>
  </macro>
  <module ref="C.1" table="C.1-1" name="Test Module Attributes">
    <entry group="60xx" element="0010" name="Overlay Rows" type="1"/>
    <entry group="0008" element="1110" name="Referenced Study Sequence" type="3"/>
    <include ref="&gt;Include 'Code Sequence Macro' Table 8.8-2"/>
    <entry group="0040" element="0100" name="&gt;Scheduled Procedure Step Sequence" type="1"/>
    <entry group="0040" element="0001" name="&gt;&gt;Level 2" type="2"/>
    <entry group="0040" element="0002" name="&gt;&gt;&gt;Level 3" type="2"/>
    <entry group="0040" element="0003" name="&gt;&gt;&gt;&gt;Level 4: cut" type="2"/>
    <include ref="Any other Attribute of the Image"/>
    <include ref="&gt;&gt;Include 'Hierarchical Series Reference Macro' Table C.17-3a"/>
    <include ref="Include 'Loop Macro' Table 10-1"/>
  </module>
</tables>"""


class ExpansionTest(unittest.TestCase):
    def expand(self):
        p = part3(XML)
        out = []
        table = p.modules_by_ref["C.1"]
        p.expand(table, 0, [table.get("table").lower()], out, "C.1")
        return p, [(d, t) for d, t, _ty, _n, _w in out]

    def test_masks_aliases_depth_prose_missing_and_recursion(self):
        p, flat = self.expand()
        self.assertEqual(flat, [
            (0, 0x60000010),  # 60xx becomes 6000
            (0, 0x00081110),
            (1, 0x00080100),  # the alias 8.8-2 -> 8.8-1, at the include's depth
            (1, 0x00400100),
            (2, 0x00400001),
            (3, 0x00400002),
            (2, 0x00081150),  # the missing C.17-3a through its stand-in
            (0, 0x0040A730),  # the loop macro, once
        ])
        self.assertEqual(p.stats.depth_cut, 1)
        self.assertEqual(p.stats.prose, 1)
        self.assertEqual(p.stats.aliased, 1)
        self.assertEqual(len(p.stats.missing), 1)
        self.assertEqual(len(p.stats.recursion), 1)

    def test_tree_nesting(self):
        _p, _flat = self.expand()
        names = iods.TagNames([])
        st = iods.Stats()
        nodes = iods.tree_of([(0, 1, "1", "a", "w"), (1, 2, "2", "b", "w"), (1, 3, "3", "c", "w"),
                              (0, 4, "3", "d", "w"), (3, 5, "3", "deep", "w")], names, st)
        self.assertEqual([(n.code, [c.code for c in n.children]) for n in nodes], [(1, [2, 3]), (4, [5])])
        self.assertEqual(nodes[0].children[0].usage, 5)
        # Names missing from the tag table come from the XML and are reported.
        self.assertEqual(nodes[0].name, "a")
        self.assertEqual(len(st.name_from_xml), 5)

    def test_unknown_table_stops(self):
        p = part3(XML.replace("Table 8.8-2", "Table 99.9-9"))
        table = p.modules_by_ref["C.1"]
        with self.assertRaises(iods.GenerateError):
            p.expand(table, 0, [], [], "C.1")


class FreshnessTest(unittest.TestCase):
    """The committed table, header and README section are what the script makes now."""

    def test_committed_files_are_fresh(self):
        if not os.path.isfile(os.path.join(DATA, "gdcm-xml", "Part3.xml")):
            if os.environ.get("CI") == "true":
                self.fail("the standard's data is missing at %s" % DATA)
            self.skipTest("no standard data at %s" % DATA)
        result = subprocess.run([sys.executable, os.path.join(iods.HERE, "iods.py"), "--data", DATA, "--check"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()

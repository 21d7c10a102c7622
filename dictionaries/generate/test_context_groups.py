"""Tests of context_groups.py on tiny synthetic inputs.

Run from this folder: /usr/bin/python3 -m unittest -v test_context_groups
"""

import json
import os
import shutil
import tempfile
import unittest

import context_groups as cg


class Inputs:
    """Group rows, overrides, a source JSON and a mapping file in a temporary folder."""

    def __init__(self, test, rows, source, mapping, overrides=()):
        self.dir = tempfile.mkdtemp(prefix="cid-test-")
        test.addCleanup(shutil.rmtree, self.dir)
        self.rows = os.path.join(self.dir, "rows.tsv")
        with open(self.rows, "w", encoding="utf-8") as f:
            f.write("\t".join(cg.ROWS_HEADER) + "\n")
            for r in rows:
                f.write("\t".join(r) + "\n")
        self.overrides = os.path.join(self.dir, "overrides.tsv")
        with open(self.overrides, "w", encoding="utf-8") as f:
            f.write("\t".join(cg.OVERRIDE_HEADER) + "\n")
            for r in overrides:
                f.write("\t".join(r) + "\n")
        with open(os.path.join(self.dir, "context-groups-current.json"), "w", encoding="utf-8") as f:
            json.dump({k: {"name": "Keyword", "concepts": v} for k, v in source.items()}, f)
        with open(os.path.join(self.dir, "snomed-sct-to-srt.tsv"), "w", encoding="utf-8") as f:
            f.write("sct\tsrt\n")
            for sct, srt in mapping:
                f.write("%s\t%s\n" % (sct, srt))

    def build(self):
        return cg.build(self.dir, self.rows, self.overrides, expected_rows=None)


def row(identifier, includes="", title=None, extensible="1", version="2002-09-04"):
    return (identifier, title or "Title of " + identifier, extensible, version, includes)


def concept(scheme, code, meaning, srt=None):
    c = {"scheme": scheme, "code": code, "meaning": meaning}
    if srt is not None:
        c["srt"] = srt
    return c


def own(groups, identifier):
    return [g for g in groups if g.identifier == identifier][0].concepts


class BuildTest(unittest.TestCase):
    def test_included_concepts_are_subtracted_three_levels_deep(self):
        # CID 1 includes 2, which includes 3, which includes 4; the source merged them all.
        c4 = [concept("DCM", "4", "Four")]
        c3 = [concept("DCM", "3", "Three")] + c4
        c2 = [concept("DCM", "2", "Two")] + c3
        c1 = [concept("DCM", "1", "One")] + c2
        inputs = Inputs(self, [row("CID 1", "CID 2"), row("CID 2", "CID 3"), row("CID 3", "CID 4"), row("CID 4")],
                        {"CID 1": c1, "CID 2": c2, "CID 3": c3, "CID 4": c4}, [])
        groups, by_id, _ = inputs.build()
        for identifier, code in [("CID 1", "1"), ("CID 2", "2"), ("CID 3", "3"), ("CID 4", "4")]:
            self.assertEqual([c[1] for c in own(groups, identifier)], [code], identifier)
        self.assertEqual(cg.loaded_count(by_id["CID 1"], by_id), 4)

    def test_subtraction_reaches_indirect_includes_the_source_did_not_merge(self):
        # CID 1 holds a concept of CID 3, which it reaches only through CID 2.
        inputs = Inputs(self, [row("CID 1", "CID 2"), row("CID 2", "CID 3"), row("CID 3")],
                        {"CID 1": [concept("DCM", "1", "One"), concept("DCM", "3", "Three")],
                         "CID 2": [concept("DCM", "2", "Two")], "CID 3": [concept("DCM", "3", "Three")]}, [])
        groups, _, _ = inputs.build()
        self.assertEqual([c[1] for c in own(groups, "CID 1")], ["1"])

    def test_snomed_concepts_map_to_legacy_codes_or_are_left_out(self):
        source = {"CID 1": [
            concept("SCT", "24028007", "Right", "G-A100"),
            concept("SCT", "111", "Newer, with no legacy code"),
            concept("SCT", "222", "Procedure", "R-10001"),
            concept("SCT", "333", "Mapped without srt field"),
            concept("MDC", "2:1", "Lead I"),
            concept("UCUM", "mm", "millimeter"),
        ]}
        mapping = [("24028007", "G-A100"), ("222", "R-10001"), ("333", "T-D4000")]
        groups, _, _ = Inputs(self, [row("CID 1")], source, mapping).build()
        got = own(groups, "CID 1")
        self.assertIn(("SNM3", "G-A100", "Right"), got)
        self.assertIn(("SRT", "R-10001", "Procedure"), got)
        self.assertIn(("SNM3", "T-D4000", "Mapped without srt field"), got)
        self.assertIn(("MDC", "2:1", "Lead I"), got)
        self.assertIn(("UCUM", "mm", "millimeter"), got)
        self.assertEqual(len(got), 5)
        self.assertFalse(any(c[0] == "SCT" for c in got))
        self.assertEqual(groups[0].dropped_sct, 1)

    def test_srt_field_must_agree_with_the_mapping(self):
        source = {"CID 1": [concept("SCT", "24028007", "Right", "G-A101")]}
        with self.assertRaisesRegex(cg.GenerateError, "mapping says G-A100"):
            Inputs(self, [row("CID 1")], source, [("24028007", "G-A100")]).build()

    def test_order_is_code_bytes_then_designator(self):
        source = {"CID 1": [concept("DCM", "b", "1"), concept("LN", "B", "2"), concept("DCM", "B", "3"),
                            concept("DCM", "a", "4"), concept("DCM", "10", "5"), concept("DCM", "9", "6"),
                            concept("DCM", "\u00e9", "7"), concept("DCM", "z", "8")]}
        groups, _, _ = Inputs(self, [row("CID 1")], source, []).build()
        self.assertEqual([(c[0], c[1]) for c in own(groups, "CID 1")],
                         [("DCM", "10"), ("DCM", "9"), ("DCM", "B"), ("LN", "B"), ("DCM", "a"), ("DCM", "b"),
                          ("DCM", "z"), ("DCM", "\u00e9")])

    def test_meanings_are_cleaned_and_an_empty_one_stops(self):
        source = {"CID 1": [concept("DCM", "1", " \u200bLeft\u200b  "), concept("DCM", "2", "Mid\u200bdle")]}
        groups, _, _ = Inputs(self, [row("CID 1")], source, []).build()
        self.assertEqual([c[2] for c in own(groups, "CID 1")], ["Left", "Middle"])
        for meaning in ["", "   ", "\u200b", " \u200b \u200b "]:
            with self.subTest(meaning=meaning):
                with self.assertRaisesRegex(cg.GenerateError, "empty code meaning"):
                    Inputs(self, [row("CID 1")], {"CID 1": [concept("DCM", "1", meaning)]}, []).build()

    def test_overrides_drop_and_one_that_matches_nothing_stops(self):
        source = {"CID 2": [concept("DCM", "130290", "Median"), concept("DCM", "1", "One")]}
        ok = Inputs(self, [row("CID 2")], source, [], [("CID 2", "DCM", "130290", "drop", "newer")])
        groups, _, applied = ok.build()
        self.assertEqual([c[1] for c in own(groups, "CID 2")], ["1"])
        self.assertEqual(applied, [("CID 2", "DCM", "130290", "drop", "newer")])
        bad = [
            (("CID 2", "DCM", "999", "drop", "no such concept"), "holds no concept"),
            (("CID 2", "LN", "130290", "drop", "other designator"), "holds no concept"),
            (("CID 7", "DCM", "130290", "drop", "no such row"), "has no row"),
            (("CID 2", "DCM", "130290", "rename", "unknown"), "unknown action"),
            (("CID 2", "DCM", "130290", "drop", " "), "needs its reason"),
        ]
        for override, message in bad:
            with self.subTest(override=override):
                with self.assertRaisesRegex(cg.GenerateError, message):
                    Inputs(self, [row("CID 2")], source, [], [override]).build()

    def test_groups_without_data_keep_their_rows(self):
        inputs = Inputs(self, [row("CID 82"), row("CID 30", "CID 29"), row("CID 29")],
                        {"CID 29": [concept("DCM", "CT", "Computed Tomography")],
                         "CID 30": [concept("DCM", "CT", "Computed Tomography")]}, [])
        groups, by_id, _ = inputs.build()
        self.assertEqual([g.identifier for g in groups], ["CID 82", "CID 30", "CID 29"])
        self.assertFalse(by_id["CID 82"].in_source)
        self.assertEqual(by_id["CID 30"].concepts, [])
        self.assertEqual(cg.loaded_count(by_id["CID 30"], by_id), 1)

    def test_rows_are_checked(self):
        eight = ",".join("CID %d" % i for i in range(10, 18))
        cases = [
            ([row("CID 1"), row("CID 1")], "appears twice"),
            ([row("CID 1", "CID 5")], "has no row"),
            ([row("CID 1", "CID 2"), row("CID 2", "CID 3"), row("CID 3", "CID 1")], "cycle"),
            ([row("CID 1", "CID 1")], "cycle"),
            ([row("CID 1", eight)] + [row("CID %d" % i) for i in range(10, 18)], "8 includes"),
            ([row("CID 1", "CID 2,CID 2"), row("CID 2")], "named twice"),
            ([row("cid 1")], "not a context identifier"),
            ([row("CID 01")], "not a context identifier"),
            ([row("CID 1", extensible="2")], "extensible"),
            ([row("CID 1", version="2002-9-4")], "YYYY-MM-DD"),
            ([row("CID 1", version="2002-13-01")], "out of range"),
            ([row("CID 1", title=" Padded")], "blanks"),
        ]
        for rows, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(cg.GenerateError, message):
                    Inputs(self, rows, {}, []).build()
        with self.assertRaisesRegex(cg.GenerateError, "2 rows, expected 197"):
            inputs = Inputs(self, [row("CID 1"), row("CID 2")], {}, [])
            cg.build(inputs.dir, inputs.rows, inputs.overrides)

    def test_versions_as_given(self):
        rows = [row("CID 42", version="0000-00-00"), row("CID 7455", version="2003-00-00")]
        groups, _, _ = Inputs(self, rows, {}, []).build()
        self.assertEqual([g.version for g in groups], [(0, 0, 0), (2003, 0, 0)])

    def test_mapping_must_be_one_to_one(self):
        # Two SCT codes with one legacy code would make two concepts one.
        source = {"CID 1": [concept("SCT", "1", "A")], "CID 2": [concept("SCT", "2", "B")]}
        inputs = Inputs(self, [row("CID 1", "CID 2"), row("CID 2")], source, [("1", "G-1"), ("2", "G-1")])
        with self.assertRaisesRegex(cg.GenerateError, "not one to one"):
            inputs.build()


class RenderTest(unittest.TestCase):
    def test_escapes(self):
        self.assertEqual(cg.cpp_string('BI-RADS\u00ae "x" \\ \U0001F600'), 'BI-RADS\\u00AE \\"x\\" \\\\ \\U0001F600')

    def test_readme_section_replaced_in_place_or_appended(self):
        section = cg.README_BEGIN + "\nnew\n" + cg.README_END + "\n"
        old = "# Dictionaries\n\nintro\n\n" + cg.README_BEGIN + "\nold\n" + cg.README_END + "\n\nafter\n"
        self.assertEqual(cg.merge_readme(old, section), "# Dictionaries\n\nintro\n\n" + section + "\nafter\n")
        self.assertEqual(cg.merge_readme("# Dictionaries\n\nintro\n", section),
                         "# Dictionaries\n\nintro\n\n" + section)
        with self.assertRaises(cg.GenerateError):
            cg.merge_readme(cg.README_BEGIN + "\nno end\n", section)

    def test_table_lists_each_group_with_its_runs(self):
        source = {"CID 1": [concept("DCM", "1", "Caf\u00e9")], "CID 2": [concept("DCM", "2", "Two")]}
        groups, by_id, applied = Inputs(self, [row("CID 1", "CID 2"), row("CID 2")], source, []).build()
        text = cg.render_cpp(groups, by_id)
        self.assertIn('{0, u"1", u"Caf\\u00E9"},', text)
        self.assertIn('{u"CID 1", 1, u"Title of CID 1", 1, 2002, 9, 4, 0, 1, 0, 1},', text)
        self.assertIn('{u"CID 2", 2, u"Title of CID 2", 1, 2002, 9, 4, 1, 1, 1, 0},', text)
        self.assertIn("    1,  // CID 1", text)
        readme = cg.render_readme_section(groups, by_id, applied)
        self.assertIn("| CID 1 | Title of CID 1 | CID 2 | 1 | 2 | DCM 1 |", readme)


if __name__ == "__main__":
    unittest.main()

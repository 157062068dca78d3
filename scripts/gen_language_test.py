#!/usr/bin/env python3
"""Tests of gen_language.py's refusal of command names that contradict what their shared routine does.

Each case edits a copy of the catalogue and loads it. Standard library only."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_language  # noqa: E402


class SharedRoutineNames(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        shutil.copytree(os.path.join(gen_language.ROOT, "resources", "language"),
                        os.path.join(self.root, "resources", "language"))
        self.path = os.path.join(self.root, gen_language.COMMANDS_TSV)
        with open(self.path, encoding="utf-8", newline="") as f:
            self.catalogue = f.read()

    def tearDown(self):
        shutil.rmtree(self.root)

    def errors(self, names=None, routines=None):
        """Loads the catalogue with the given names ({number: name}) and routines ({number: routine})
        and returns the errors."""
        rows = [line.split("\t") for line in self.catalogue.split("\n")]
        for number, name in (names or {}).items():
            rows[number][1] = name
        for number, routine in (routines or {}).items():
            rows[number][2] = rows[number][2] or "1"
            rows[number][4] = routine
        with open(self.path, "w", encoding="utf-8", newline="") as f:
            f.write("\n".join("\t".join(row) for row in rows))
        try:
            gen_language.load(self.root)
        except gen_language.CatalogueError as e:
            return e.messages
        return []

    def test_the_catalogue_passes(self):
        self.assertEqual(self.errors(), [])

    def test_a_name_saying_the_other_direction_is_refused_with_its_number_and_why(self):
        cases = [
            (561, "Include current record in set", "command 561", "must not say 'include'"),
            (561, "Add current record to set again", "command 561", "must say 'remove'"),
            (119, "Remove current record from the set", "command 119", "must say 'add'"),
            (215, "Is true", "command 215", "must say 'false'"),
            (1407, "Sort selection with dialog", "command 1407", "must say 'without'"),
            (244, "Current record number again", "command 244", "must say 'sequence'"),
        ]
        for number, name, where, why in cases:
            with self.subTest(name=name):
                errors = self.errors(names={number: name})
                self.assertTrue(any(where + ":" in m and why in m for m in errors), errors)

    def test_swapped_names_are_refused_on_both_numbers(self):
        errors = self.errors(names={175: "Messages on", 181: "Messages off"})
        self.assertTrue(any("command 175:" in m and "must say 'off'" in m for m in errors), errors)
        self.assertTrue(any("command 181:" in m and "must say 'on'" in m for m in errors), errors)

    def test_words_are_matched_whole(self):
        # "Undim" does not say "dim", and "Cosine" does not say "sine".
        self.assertEqual(self.errors(names={192: "Undim all buttons"}), [])
        errors = self.errors(names={17: "Cosine value"})
        self.assertTrue(any("command 17:" in m and "must say 'sine'" in m for m in errors), errors)

    def test_a_number_bound_elsewhere_or_a_new_sharer_is_refused(self):
        errors = self.errors(names={64: "Do nothing again"}, routines={545: "do_ShiftDown", 64: "do_nop"})
        self.assertTrue(any("command 545: bound to do_ShiftDown" in m for m in errors), errors)
        self.assertTrue(any("command 64 shares do_nop with 311" in m for m in errors), errors)
        self.assertTrue(any("command 543 shares do_ShiftDown with 545" in m for m in errors), errors)


if __name__ == "__main__":
    unittest.main()

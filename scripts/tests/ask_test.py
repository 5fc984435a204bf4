#!/usr/bin/env python3
"""scripts/ask against the built executable, installed in a temporary server
tree as the server would have it: the answers it prints, the configuration
it starts the helper with, and its end of the helper.

  ask_test.py <norrith-helper executable>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ASK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ask")
EXECUTABLE = None


class AskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="norrith-ask-")
        cls.account = os.path.join(cls.base, "Domains", "example.org", "Accounts", "alice.macnt")
        files = {
            "Reports/Annual report 2026.txt": "budget figures for the board",
            "Reports/Monthly report.txt": "nothing annual here",
            "R&D 100%.txt": "lab notes",
            "notes.txt": "remember the annual dinner",
        }
        for relative, text in files.items():
            path = os.path.join(cls.account, "account.web", relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        program_dir = os.path.join(cls.base, "Helpers", "norrith-helper")
        os.makedirs(program_dir)
        shutil.copy2(EXECUTABLE, os.path.join(program_dir, "norrith-helper"))
        # A setting the helper can only have from this file: where the index goes.
        with open(os.path.join(program_dir, "norrith-helper.cfg"), "w") as f:
            f.write(f"basedir = {cls.base}\nindexdir = ask-index\nliveindex = off\n")
        cls.log = os.path.join(program_dir, "norrith.log")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def ask(self, *args, base=None):
        return subprocess.run([sys.executable, ASK, "--base", base or self.base, *args],
                              capture_output=True, text=True, timeout=120)

    def test_search_prints_the_matching_entries_as_indented_json(self):
        result = self.ask("alice@example.org", "search", "annual report")
        self.assertEqual(result.returncode, 0, result.stderr)
        entries = json.loads(result.stdout)
        self.assertEqual([e["path"] for e in entries], ["Reports/Annual report 2026.txt"])
        self.assertEqual(entries[0]["size"], len("budget figures for the board"))
        self.assertIn('\n  {\n    "access_key"', result.stdout)  # one member a line, not one long line
        self.assertTrue(os.path.exists(os.path.join(self.account, "ask-index", "files.db")),
                        "the helper did not run with the installed configuration")

    def test_search_words_reach_the_helper_unchanged(self):
        cases = [
            (["R&D", "100%"], [], ["R&D 100%.txt"]),  # the query form's own separators
            (["annual"], ["--field", "content"], ["Reports/Monthly report.txt", "notes.txt"]),
            (["annual"], ["--field", "name"], ["Reports/Annual report 2026.txt"]),
        ]
        for words, options, expected in cases:
            result = self.ask("alice@example.org", "search", *words, *options)
            self.assertEqual(result.returncode, 0, (words, result.stderr))
            self.assertEqual(sorted(e["path"] for e in json.loads(result.stdout)), expected, words)

    def test_sync_counts_the_whole_index_and_ends_the_helper(self):
        before = self.quits()
        result = self.ask("alice@example.org", "sync")
        self.assertEqual(result.returncode, 0, result.stderr)
        answer = json.loads(result.stdout)
        self.assertEqual(answer["addedCount"], 5)  # four files and the Reports folder
        self.assertEqual(answer["deleted"], [])
        self.assertEqual(self.quits(), before + 1)

    def quits(self):
        """How often a helper in this tree was ended with QUIT."""
        try:
            with open(self.log, "rb") as f:
                return f.read().count(b"INFO Received: q QUIT\n")
        except FileNotFoundError:
            return 0

    def test_errors_exit_with_a_message(self):
        missing = self.ask("alice@example.org", "sync", base=os.path.join(self.base, "nowhere"))
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no helper at", missing.stderr)
        no_account = self.ask("", "sync")
        self.assertEqual(no_account.returncode, 1)
        self.assertEqual(json.loads(no_account.stdout), {"error": "Missing command or account"})
        usage = self.ask("alice@example.org", "dance")
        self.assertEqual(usage.returncode, 2)


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

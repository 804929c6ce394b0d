"""scripts/check-docs on small documents of its own: what counts as a
command and as its output, in Markdown and in roff, and which sessions pass
and which fail, with the failure naming file, line and cause."""

import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-docs")
loader = importlib.machinery.SourceFileLoader("check_docs", SCRIPT)
module_spec = importlib.util.spec_from_loader("check_docs", loader)
check_docs = importlib.util.module_from_spec(module_spec)
loader.exec_module(check_docs)


class Documents(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tree = os.path.join(self.dir.name, "tree")
        os.makedirs(self.tree)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.tree, name), "w") as f:
            f.write(textwrap.dedent(text))

    def commands(self, name, text):
        self.write(name, text)
        return [(c.line, c.text, c.output) for c in check_docs.commands_of(self.tree, name)]

    def failures(self, name, text):
        self.write(name, text)
        return check_docs.run_document(self.tree, os.path.join(self.dir.name, "scratch"), name)

    def test_markdown_commands_continuations_and_output(self):
        found = self.commands("doc.md", """\
            Intro.

                hoist PROGRAM ARGS...

            Run:

                $ echo one \\
                    two
                one two
                $ true   # no output shown

            ```
            $ printf 'a\\n\\nb\\n'
            a
            b
            ```
            """)
        self.assertEqual(found, [
            (7, "echo one \\\n    two", ["one two"]),
            (10, "true   # no output shown", []),
            (13, "printf 'a\\n\\nb\\n'", ["a", "b"]),
        ])

    def test_roff_escapes_are_undone_and_requests_skipped(self):
        found = self.commands("doc.1", """\
            .SH EXAMPLES
            .EX
            $ echo \\-\\-x \\(aqy\\(aq \\e
              z
            .\\" a comment
            \\-\\-x y z
            .EE
            """)
        self.assertEqual(found, [(3, "echo --x 'y' \\\n  z", ["--x y z"])])

    def test_an_unknown_roff_escape_is_reported(self):
        self.write("doc.1", ".EX\n$ echo \\*(Tm\n.EE\n")
        with self.assertRaises(SystemExit) as e:
            check_docs.commands_of(self.tree, "doc.1")
        self.assertIn("doc.1:2", str(e.exception))

    def test_help_commands_and_their_placeholders(self):
        commands, failures = check_docs.help_commands(
            "Usage: hoist PROGRAM ARGS...\n"
            "Start others as:\n"
            "  hoist /lib64/ld-linux-x86-64.so.2 PROGRAM ARGS...\n"
            "  hoist /lib64/ld-linux-x86-64.so.2 /bin/sh SCRIPT\n"
            "  hoist FILE\n", "/s.sh")
        self.assertEqual(commands, [
            ("hoist /lib64/ld-linux-x86-64.so.2 PROGRAM ARGS...",
             "hoist /lib64/ld-linux-x86-64.so.2 /bin/echo one 'two words'",
             "/lib64/ld-linux-x86-64.so.2 /bin/echo one 'two words'"),
            ("hoist /lib64/ld-linux-x86-64.so.2 /bin/sh SCRIPT",
             "hoist /lib64/ld-linux-x86-64.so.2 /bin/sh /s.sh",
             "/lib64/ld-linux-x86-64.so.2 /bin/sh /s.sh"),
        ])
        self.assertEqual(len(failures), 1)
        self.assertIn("FILE", failures[0])
        self.assertEqual(check_docs.help_commands("Usage: hoist PROGRAM\n", "/s.sh")[0], [])
        self.assertIn("no commands", check_docs.help_commands("Usage: hoist PROGRAM\n", "/s.sh")[1][0])

    def test_output_matching(self):
        matches = check_docs.output_matches
        self.assertTrue(matches(["at 0x213000   done"], ["at 0x7ffe10 done", ""]))
        self.assertTrue(matches(["first", "...", "last"], ["first", "x", "y", "last"]))
        self.assertTrue(matches(["first", "...", "last"], ["first", "last"]))
        self.assertFalse(matches(["first", "last"], ["first", "x", "last"]))
        self.assertFalse(matches(["000213000 D _r_debug"], ["000214000 D _r_debug"]))
        self.assertFalse(matches(["a"], ["a", "b"]))

    def test_a_passing_session_keeps_directory_and_status(self):
        self.assertEqual(self.failures("doc.md", """\
            A cd holds for the later blocks, and $? for the next command.

                $ mkdir sub && cd sub
            Text between.

                $ pwd | sed 's|.*/||'
                sub
                $ false
                $ echo $?
                1
                $ x=5
                $ echo $x
                5
            """), [])

    def test_failures_name_file_line_and_cause(self):
        failures = self.failures("doc.md", """\
            Text.

                $ echo printed
                shown
                $ exit_with() { return $1; }; exit_with 3
                $ exit_with 4
                $ echo $?
                5
            """)
        self.assertEqual(len(failures), 3, failures)
        self.assertIn("doc.md:3:", failures[0])
        self.assertIn("printed other output than shown", failures[0])
        self.assertIn("-shown", failures[0])
        self.assertIn("+printed", failures[0])
        self.assertIn("doc.md:5:", failures[1])
        self.assertIn("exited with status 3, expected 0", failures[1])
        self.assertIn("doc.md:7:", failures[2])  # 4 was shown by echo $?, as 5

    def test_a_document_without_commands_is_reported(self):
        failures = self.failures("doc.md", "Only\n\n    hoist PROGRAM\n")
        self.assertEqual(len(failures), 1)
        self.assertIn("no commands", failures[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""scripts/check-docs on small documents of its own: what counts as a
command and as its output, in Markdown and in roff, and which sessions pass
and which fail, with the failure naming file, line and cause."""

import importlib.machinery
import importlib.util
import os
import subprocess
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

    def test_an_indented_line_right_after_text_is_not_a_block(self):
        # Markdown reads it as the paragraph's continuation.
        self.assertEqual(self.commands("doc.md", "Text\n    $ echo continued\n"), [])

    def test_adjustments_skip_replace_and_are_reported_when_stale(self):
        adjustments = [
            check_docs.Adjustment("doc.md", r"^exit 7$", "would end the run", skip=True),
            check_docs.Adjustment("doc.md", r"^echo long$", "runs short",
                                  replace=((r"long", "short"),)),
            check_docs.Adjustment("doc.md", r"^nothing like it$", "matches nothing"),
            check_docs.Adjustment("other.md", r"^exit 7$", "another document's"),
        ]
        saved, check_docs.ADJUSTMENTS = check_docs.ADJUSTMENTS, adjustments
        try:
            failures = self.failures("doc.md", """\
                Text.

                    $ exit 7
                    $ echo long
                    short
                    $ echo after
                    after
                """)
        finally:
            check_docs.ADJUSTMENTS = saved
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("/^nothing like it$/ (matches nothing) matches no command", failures[0])

    def test_help_commands_must_succeed_as_well_as_match(self):
        # A stand-in hoist whose help shows one command that works and one
        # that fails the same way with and without it.
        scratch = os.path.join(self.dir.name, "scratch")
        bin_dir = os.path.join(scratch, "home", ".local", "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "hoist"), "w") as f:
            f.write('#!/bin/sh\n'
                    'if [ "$1" = --help ]; then\n'
                    '  printf "Usage: hoist PROGRAM\\n  hoist /bin/echo ARGS...\\n  hoist /bin/false\\n"\n'
                    '  exit 0\n'
                    'fi\n'
                    'exec "$@"\n')
        os.chmod(os.path.join(bin_dir, "hoist"), 0o755)
        failures = check_docs.check_help(self.tree, scratch)
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("'hoist /bin/false'", failures[0])

    def test_a_deleted_tracked_file_is_left_out_of_the_copy(self):
        root = os.path.join(self.dir.name, "repo")
        os.makedirs(root)
        for name in ("kept", "deleted"):
            with open(os.path.join(root, name), "w") as f:
                f.write(name)
        git = ["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@t"]
        for args in (["init", "-q"], ["add", "kept", "deleted"], ["commit", "-qm", "both"]):
            subprocess.run(git + args, check=True)
        os.remove(os.path.join(root, "deleted"))
        copy = os.path.join(self.dir.name, "copy")
        check_docs.fresh_copy(root, copy)
        self.assertEqual(sorted(os.listdir(copy)), ["kept"])

    def test_a_document_without_commands_is_reported(self):
        failures = self.failures("doc.md", "Only\n\n    hoist PROGRAM\n")
        self.assertEqual(len(failures), 1)
        self.assertIn("no commands", failures[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)

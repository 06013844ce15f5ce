#!/usr/bin/python3
"""The test command's skip check against real ctest output: a project whose
tests pass, skip (the way gtest_discover_tests marks a GTEST_SKIP) and are
disabled, run by ctest, whose own exit status is 0 for all of them."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-skips")

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME Suite.Passes COMMAND sh -c "echo '[  PASSED  ] 1 test.'")
add_test(NAME Suite.Skips/SQLite COMMAND sh -c "echo '[  SKIPPED ] 1 test'")
set_tests_properties(Suite.Skips/SQLite PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME off.test COMMAND true)
set_tests_properties(off.test PROPERTIES DISABLED TRUE)
"""


class CheckSkips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="check-skips.")
        d = cls.dir.name
        with open(os.path.join(d, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        subprocess.run(["cmake", "-S", d, "-B", os.path.join(d, "b")], check=True,
                       stdout=subprocess.DEVNULL)
        r = subprocess.run(["ctest", "--test-dir", os.path.join(d, "b")], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        # The reason for the check: ctest calls this run a success.
        assert r.returncode == 0, r.stdout
        cls.log = os.path.join(d, "ctest.log")
        with open(cls.log, "w") as f:
            f.write(r.stdout)
        cls.clean = os.path.join(d, "clean.log")
        with open(cls.clean, "w") as f:
            f.write("100% tests passed, 0 tests failed out of 1\n")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def check(self, allowed, *logs):
        path = os.path.join(self.dir.name, "allowed.txt")
        with open(path, "w") as f:
            f.write(allowed)
        return subprocess.run([CHECK, path, *logs], stdout=subprocess.PIPE, text=True)

    def test_table(self):
        cases = [
            # allowed list, logs, status, tests named as not allowed
            ("", [self.clean], 0, []),
            ("# nothing allowed\n", [self.log], 1, ["Suite.Skips/SQLite", "off.test"]),
            ("Suite.Skips/SQLite\tno server here\n", [self.log], 1, ["off.test"]),
            ("Suite.Skips/SQLite\tno server here\noff.test\tretired\n", [self.clean, self.log], 0, []),
            # A name is matched whole, not as a pattern or a prefix.
            ("Suite.Skips\tprefix\nSuite.Skips.SQLite\tdot\noff.test\tretired\n", [self.log], 1,
             ["Suite.Skips/SQLite"]),
            # A commented-out entry allows nothing.
            ("#Suite.Skips/SQLite\tx\noff.test\tretired\n", [self.log], 1, ["Suite.Skips/SQLite"]),
        ]
        for allowed, logs, status, named in cases:
            with self.subTest(allowed=allowed):
                r = self.check(allowed, *logs)
                self.assertEqual(r.returncode, status, r.stdout)
                got = sorted(l.split()[1] for l in r.stdout.splitlines())
                self.assertEqual(got, sorted(named), r.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

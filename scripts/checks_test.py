#!/usr/bin/env python3
"""The house checks must fail on what they exist to catch, and never pass a run that did not happen.

Each check is run on planted forms: a tool that is missing, killed or cannot start, a real finding,
and a clean case. Run: python3 scripts/checks_test.py
"""
import os
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write("#!/usr/bin/env bash\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class TidyFailsClosed(unittest.TestCase):
    """scripts/tidy.sh with a stand-in clang-tidy: only a clean run passes."""

    FILES = ["src/main.cpp", "src/base/text.cpp"]

    # name, the stand-in's body (None: no such program), exit expected, texts the output must hold
    CASES = [
        ("missing", None, 1, ["not found", "not checked", "src/main.cpp"]),
        ("killed", "kill -9 $$", 1, ["killed by signal 9", "not checked", "src/base/text.cpp"]),
        ("cannot start", "echo 'error while loading shared libraries: libclang-cpp.so.19' >&2; exit 127",
         1, ["exited 127", "libclang-cpp.so.19", "not checked"]),
        ("fails silently", "exit 3", 1, ["exited 3", "not checked", "src/main.cpp"]),
        ("a diagnostic", 'echo "$PWD/src/main.cpp:1:1: error: planted [bugprone-planted]"; exit 1',
         1, ["error: planted", "checks that must pass failed"]),
        ("a warning only", 'echo "$PWD/src/main.cpp:1:1: warning: advice [readability-advice]"',
         0, ["warning: advice"]),
        ("clean", "exit 0", 0, ["tidy: 2 file(s)"]),
    ]

    def test_planted_tools(self):
        for name, body, want_status, texts in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                tool = os.path.join(folder, "clang-tidy-planted")
                if body is not None:
                    write_tool(folder, "clang-tidy-planted", body)
                env = dict(os.environ, CLANG_TIDY=tool, TIDY_BUILD_DIR=folder)
                run = subprocess.run(["bash", "scripts/tidy.sh", *self.FILES], cwd=ROOT, env=env,
                                     capture_output=True, text=True, timeout=60, check=False)
                output = run.stdout + run.stderr
                self.assertEqual(run.returncode, want_status, output)
                for text in texts:
                    self.assertIn(text, output)


class FreshDebianUsage(unittest.TestCase):
    """A wrong command line gets the usage and exit status 2 before anything is made."""

    CASES = [["--cpus"], ["--cpus", "--reuse"], ["--mirror"], ["--bogus"], []]

    def test_refused(self):
        for args in self.CASES:
            with self.subTest(args=args):
                run = subprocess.run(["bash", "scripts/check-fresh-debian.sh", *args], cwd=ROOT,
                                     capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("check-fresh-debian.sh", run.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The house checks must fail on what they exist to catch, and never pass a run that did not happen.

Each check is run on planted forms: a tool that is missing, killed or cannot start, a real finding,
and a clean case; the forms of code each reader must see. Needs the front end's packages (the import
check reads through the TypeScript compiler). Run: python3 scripts/checks_test.py
"""
import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_script(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), os.path.join(ROOT, "scripts", name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# A clang-query that reads the sources it is given and finds no lambda there.
CLEAN_QUERY = 'echo "0 matches."'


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
        ("skips a file", 'echo "Skipping $PWD/src/main.cpp. Compile command not found." >&2; exit 0',
         1, ["no compile command", "not checked: " + os.path.join(ROOT, "src/main.cpp")]),
        ("clean", "exit 0", 0, ["tidy: 2 file(s)"]),
    ]

    # The same for the clang-query under lambda-size.py, beside a clean clang-tidy.
    QUERY_CASES = [
        ("clang-query missing", None, 1, ["clang-query-planted not found", "not checked", "src/main.cpp"]),
        ("clang-query killed", "kill -9 $$", 1, ["were not measured", "killed by signal 9", "not checked: src/main.cpp"]),
        ("clang-query fails", "echo 'error: cannot parse' >&2; exit 1", 1, ["exited 1", "cannot parse", "not checked"]),
        ("clang-query without a verdict", "exit 0", 1, ["gave no verdict", "not checked: src/main.cpp"]),
        ("a verdict that disagrees with the bodies shown", 'echo "2 matches."', 1, ["gave no verdict that counts"]),
        ("a body it cannot place", 'printf \'Binding for "body":\\nCompoundStmt 0x1 <<invalid sloc>>\\n1 match.\\n\'',
         1, ["cannot place", "not checked"]),
        ("a lambda over the size",
         'printf \'Binding for "body":\\nCompoundStmt 0x1 <%s/src/main.cpp:3:10, line:103:1>\\n1 match.\\n\' "$PWD"',
         1, ["src/main.cpp:3:10: error: a lambda outside any function's body is 101 lines", "checks that must pass failed"]),
        ("a lambda of 100 lines",
         'printf \'Binding for "body":\\nCompoundStmt 0x1 <%s/src/main.cpp:3:10, line:102:1>\\n1 match.\\n\' "$PWD"',
         0, ["tidy: 2 file(s)"]),
        ("a lambda outside src/",
         'printf \'Binding for "body":\\nCompoundStmt 0x1 </usr/include/x.hpp:3:10, line:303:1>\\n1 match.\\n\'',
         0, ["tidy: 2 file(s)"]),
    ]

    def test_planted_queries(self):
        for name, body, want_status, texts in self.QUERY_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                query = os.path.join(folder, "clang-query-planted")
                if body is not None:
                    write_tool(folder, "clang-query-planted", body)
                self.expect_tidy(folder, want_status, texts,
                                 CLANG_TIDY=write_tool(folder, "clang-tidy-clean", "exit 0"), CLANG_QUERY=query)

    def test_planted_tools(self):
        for name, body, want_status, texts in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                tool = os.path.join(folder, "clang-tidy-planted")
                if body is not None:
                    write_tool(folder, "clang-tidy-planted", body)
                self.expect_tidy(folder, want_status, texts,
                                 CLANG_TIDY=tool, CLANG_QUERY=write_tool(folder, "clang-query-clean", CLEAN_QUERY))

    # Runs the tidy stage on FILES with the planted tools in `tools` and checks its status and words.
    def expect_tidy(self, folder, want_status, texts, **tools):
        env = dict(os.environ, TIDY_BUILD_DIR=folder, **tools)
        run = subprocess.run(["bash", "scripts/tidy.sh", *self.FILES], cwd=ROOT, env=env,
                             capture_output=True, text=True, timeout=60, check=False)
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, want_status, output)
        for text in texts:
            self.assertIn(text, output)


def git(folder, *args):
    return subprocess.run(["git", "-C", folder, "-c", "user.name=checks", "-c", "user.email=checks@localhost",
                           "-c", "commit.gpgsign=false", *args],
                          capture_output=True, text=True, timeout=60, check=True).stdout.strip()


# A small checkout's sources and headers: text.hpp is included in both forms, inner.hpp only through
# outer.hpp, lonely.hpp by no source, event.hpp only through a header the build generates.
PLANTED_FILES = {
    "src/base/event.hpp": "#pragma once\ninline int event_size() { return 7; }\n",
    "src/made.cpp": '#include "base/events.hpp"\nint made() { return event_size(); }\n',
    "src/base/text.hpp": "#pragma once\ninline int text_size() { return 1; }\n",
    "src/base/inner.hpp": "#pragma once\ninline int inner_size() { return 2; }\n",
    "src/base/outer.hpp": '#pragma once\n#include "base/inner.hpp"\n',
    "src/base/lonely.hpp": "#pragma once\ninline int lonely() { return 3; }\n",
    "src/base/text.cpp": '#include "base/text.hpp"\nint text_twice() { return 2 * text_size(); }\n',
    "src/main.cpp": '#include <base/text.hpp>\nint main() { return text_size() - 1; }\n',
    "src/run.cpp": '#include "base/outer.hpp"\nint run() { return inner_size(); }\n',
    "src/other.cpp": "int other() { return 4; }\n",
}
PLANTED_SOURCES = ["src/base/text.cpp", "src/main.cpp", "src/made.cpp", "src/other.cpp", "src/run.cpp"]
# The headers the build generates (in its generated folder), by their names there.
PLANTED_GENERATED = {"base/events.hpp": '#pragma once\n#include "base/event.hpp"\n'}


class TidyPlantedCheckout(unittest.TestCase):
    """A small checkout of its own: the tidy script, the house's .clang-tidy, the planted files, a
    compile database, and a base commit to compare with."""

    FILES = PLANTED_FILES
    SOURCES = PLANTED_SOURCES

    def make_checkout(self, folder):
        repo = os.path.join(folder, "checkout")
        for rel in ("scripts/tidy.sh", "scripts/tidy-sources.py", "scripts/lambda-size.py", ".clang-tidy"):
            os.makedirs(os.path.dirname(os.path.join(repo, rel)), exist_ok=True)
            with open(os.path.join(ROOT, rel), encoding="utf-8") as src, \
                    open(os.path.join(repo, rel), "w", encoding="utf-8") as out:
                out.write(src.read())
        self.write(repo, self.FILES)
        database = os.path.join(folder, "build")
        self.write(os.path.join(database, "generated"), PLANTED_GENERATED)
        with open(os.path.join(database, "compile_commands.json"), "w", encoding="utf-8") as out:
            json.dump([{"directory": repo, "file": os.path.join(repo, rel),
                        "command": f"clang++ -std=c++23 -I{repo}/src -I{database}/generated -c {os.path.join(repo, rel)}"}
                       for rel in self.SOURCES], out)
        git(folder, "init", "-q", repo)
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "-m", "base")
        os.makedirs(os.path.join(repo, ".ci"))
        with open(os.path.join(repo, ".ci", "tidy-base"), "w", encoding="utf-8") as out:
            out.write(git(repo, "rev-parse", "HEAD") + "\n")
        return repo, database

    @staticmethod
    def write(repo, files):
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(repo, rel)), exist_ok=True)
            with open(os.path.join(repo, rel), "w", encoding="utf-8") as out:
                out.write(text)

    @staticmethod
    def run_tidy(repo, env, stdout=None):
        return subprocess.run(["bash", "scripts/tidy.sh"], cwd=repo, env=env, stdout=stdout or subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120, check=False)


class TidyChecksWhatAChangeReaches(TidyPlantedCheckout):
    """Without file names the tidy script reads what the commits since the base reach, through the real
    clang-tidy: a changed header brings in every source that includes it, directly or through another
    header; the whole tree when the checks' settings change or no source includes the header."""

    # A finding that WarningsAsErrors makes fatal: a function named against the house's naming rule.
    PLANTED = "inline int PlantedName() { return 5; }\n"
    # name, files the commit changes, exit expected, sources clang-tidy must be given, texts of the output
    CASES = [
        ("a header only, with a finding", {"src/base/text.hpp": PLANTED_FILES["src/base/text.hpp"] + PLANTED},
         1, ["src/base/text.cpp", "src/main.cpp"], ["text.hpp", "PlantedName", "checks that must pass failed"]),
        ("a header reached through another", {"src/base/inner.hpp": PLANTED_FILES["src/base/inner.hpp"] + PLANTED},
         1, ["src/run.cpp"], ["inner.hpp", "PlantedName"]),
        ("a header reached only through a generated header",
         {"src/base/event.hpp": PLANTED_FILES["src/base/event.hpp"] + PLANTED},
         1, ["src/made.cpp"], ["event.hpp", "PlantedName"]),
        ("an include found nowhere", {"src/base/text.hpp": PLANTED_FILES["src/base/text.hpp"] + '#include "base/gone.hpp"\n'},
         1, [], ['includes "base/gone.hpp", found in neither src/ nor']),
        ("a clean header", {"src/base/text.hpp": PLANTED_FILES["src/base/text.hpp"] + "// read the size\n"},
         0, ["src/base/text.cpp", "src/main.cpp"], ["tidy: 2 file(s)"]),
        ("a header no source includes", {"src/base/lonely.hpp": PLANTED_FILES["src/base/lonely.hpp"] + "// alone\n"},
         0, PLANTED_SOURCES + ["src/base/lonely.hpp"], ["the whole tree and src/base/lonely.hpp", "tidy: 6 file(s)"]),
        ("a header no source includes, with a finding",
         {"src/base/lonely.hpp": PLANTED_FILES["src/base/lonely.hpp"] + PLANTED},
         1, PLANTED_SOURCES + ["src/base/lonely.hpp"], ["lonely.hpp", "PlantedName"]),
        ("the checks' settings", {".clang-tidy": None}, 0, PLANTED_SOURCES, ["the whole tree"]),
        ("the lambdas' measure", {"scripts/lambda-size.py": None}, 0, PLANTED_SOURCES, ["the whole tree"]),
        ("a source", {"src/other.cpp": "int Other() { return 4; }\n"}, 1, ["src/other.cpp"], ["Other"]),
        ("nothing under src/", {"README.md": "notes\n"}, 0, [], ["no changed C++ files"]),
    ]

    def test_planted_commits(self):
        for name, change, want_status, want_sources, texts in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                repo, database = self.make_checkout(folder)
                settings = [rel for rel, text in change.items() if text is None]
                if settings:
                    with open(os.path.join(repo, settings[0]), "a", encoding="utf-8") as out:
                        out.write("# settings changed\n")
                else:
                    self.write(repo, change)
                git(repo, "add", "-A")
                git(repo, "commit", "-q", "-m", "change")
                given = os.path.join(folder, "given")
                # The real clang-tidy, noting which files it was given.
                tool = write_tool(folder, "clang-tidy-noting",
                                  f'printf "%s\\n" "$@" | grep "^src/" >>{given} || true\nexec clang-tidy-19 "$@"')
                env = dict(os.environ, CLANG_TIDY=tool, TIDY_BUILD_DIR=database)
                run = self.run_tidy(repo, env)
                self.assertEqual(run.returncode, want_status, run.stdout)
                for text in texts:
                    self.assertIn(text, run.stdout)
                noted = []
                if os.path.exists(given):
                    with open(given, encoding="utf-8") as given_file:
                        noted = given_file.read().split()
                self.assertEqual(sorted(noted), sorted(want_sources), run.stdout)


class TidyBaseMustExist(TidyPlantedCheckout):
    """A base commit that is not there passes nothing. A shallow clone cannot have it: it fetches the base
    from origin and reads what changed, or, when it cannot, reads every file; it never passes unread."""

    # name, what .ci/tidy-base holds (None: the base commit; {base}, {branch}: the base commit's id, the
    # branch's name), the clone (False: full; "fetchable", "unreachable": shallow, its origin able to
    # give the base or not), exit expected, text
    CASES = [
        ("no such commit in a full clone", "0" * 40 + "\n", False, 1, "names no commit"),
        ("empty in a full clone", "", False, 1, "names no commit"),
        ("the base left out of a shallow clone, fetched from origin", None, "fetchable", 0,
         ["fetched the base commit into this shallow clone", "tidy: 1 file(s)"]),
        ("the base left out of a shallow clone whose origin cannot give it", None, "unreachable", 0,
         ["could not be fetched: the whole tree is checked", "tidy: 6 file(s)"]),
        # A ref moves with the branch: HEAD is the commit that holds the change, and compares with nothing.
        ("HEAD", "HEAD\n", False, 1, "names no commit by its full id (HEAD)"),
        ("the branch's name", "{branch}\n", False, 1, "names no commit by its full id"),
        ("the base's id abbreviated", "{base:.12}\n", False, 1, "names no commit by its full id"),
        ("a ref to the base commit", "{base}^{{commit}}\n", False, 1, "names no commit by its full id"),
    ]

    def test_planted_bases(self):
        for name, base, shallow, want_status, text in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                repo, database = self.make_checkout(folder)
                self.write(repo, {"src/other.cpp": "int other() { return 6; }\n"})
                git(repo, "add", "-A")
                git(repo, "commit", "-q", "-m", "change")
                if base is not None:
                    with open(os.path.join(repo, ".ci", "tidy-base"), encoding="utf-8") as base_file:
                        base_id = base_file.read().strip()
                    branch = git(repo, "rev-parse", "--abbrev-ref", "HEAD")
                    self.write(repo, {".ci/tidy-base": base.format(base=base_id, branch=branch)})
                    git(repo, "commit", "-q", "-am", "base")
                if shallow:
                    clone = os.path.join(folder, "shallow")
                    git(folder, "clone", "-q", "--depth", "1", "file://" + repo, clone)
                    if shallow == "unreachable":
                        git(clone, "remote", "set-url", "origin", "file://" + os.path.join(folder, "gone"))
                    self.assertEqual(git(clone, "rev-parse", "--is-shallow-repository"), "true")
                    repo = clone
                tool = write_tool(folder, "clang-tidy-clean", "exit 0")
                run = self.run_tidy(repo, dict(os.environ, CLANG_TIDY=tool, TIDY_BUILD_DIR=database,
                                               CLANG_QUERY=write_tool(folder, "clang-query-clean", CLEAN_QUERY)))
                self.assertEqual(run.returncode, want_status, run.stdout)
                for said in [text] if isinstance(text, str) else text:
                    self.assertIn(said, run.stdout)


class TidyLeavesNothingRunning(TidyPlantedCheckout):
    """When xargs is killed under it, the tidy run fails, names what it did not check and ends the
    batches still running."""

    @staticmethod
    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat_file:
                return stat_file.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def test_killed_xargs(self):
        with tempfile.TemporaryDirectory() as folder:
            repo, database = self.make_checkout(folder)
            pids = os.path.join(folder, "pids")
            # Each batch notes itself and its shell; the first kills xargs (its shell's parent), then
            # every batch goes on as a clang-tidy that takes its time.
            tool = write_tool(folder, "clang-tidy-slow", f"""
echo $$ >>{pids}; echo $PPID >>{pids}
if mkdir {folder}/first 2>/dev/null; then
  xargs_pid=$(awk '{{print $4}}' /proc/$PPID/stat)
  [ "$(cat /proc/$xargs_pid/comm)" = xargs ] && kill -9 "$xargs_pid"
fi
exec sleep 120""")
            files = [f"src/f{i}.cpp" for i in range(16)]
            env = dict(os.environ, CLANG_TIDY=tool, TIDY_BUILD_DIR=database, TIDY_JOBS="2")
            noted = []
            try:
                with open(os.path.join(folder, "output"), "w+", encoding="utf-8") as output:
                    run = subprocess.run(["bash", "scripts/tidy.sh", *files], cwd=repo, env=env, stdout=output,
                                         stderr=subprocess.STDOUT, timeout=120, check=False)
                    output.seek(0)
                    text = output.read()
                self.assertEqual(run.returncode, 1, text)
                self.assertIn("not checked", text)
                self.assertIn("src/f15.cpp", text)
                with open(pids, encoding="utf-8") as noted_file:
                    noted = [int(p) for p in noted_file.read().split()]
                self.assertTrue(noted)
                deadline = time.monotonic() + 10
                while any(self.alive(p) for p in noted) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([p for p in noted if self.alive(p)], [], "batches left running")
            finally:
                for pid in noted:
                    if self.alive(pid):
                        os.kill(pid, 9)


class TidyEndsWithItsCaller(TidyPlantedCheckout):
    """A SIGKILL to the caller's whole process group (a CI job cancelled) ends the tidy script with no
    trap run; its batches, in a group of their own, end with it."""

    @staticmethod
    def in_group(pgid):
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as stat_file:
                    fields = stat_file.read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if fields[0] != "Z" and int(fields[2]) == pgid:
                members.append(int(entry))
        return members

    def test_caller_group_killed(self):
        with tempfile.TemporaryDirectory() as folder:
            repo, database = self.make_checkout(folder)
            groups = os.path.join(folder, "groups")
            # Each batch notes its process group, then takes its time.
            tool = write_tool(folder, "clang-tidy-slow", f"ps -o pgid= $$ >>{groups}\nexec sleep 120")
            files = [f"src/f{i}.cpp" for i in range(16)]
            env = dict(os.environ, CLANG_TIDY=tool, TIDY_BUILD_DIR=database, TIDY_JOBS="2")
            caller = subprocess.Popen(["bash", "scripts/tidy.sh", *files], cwd=repo, env=env, start_new_session=True,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            batch_groups = set()
            try:
                deadline = time.monotonic() + 60
                while len(batch_groups) == 0 and time.monotonic() < deadline:
                    if os.path.exists(groups):
                        with open(groups, encoding="utf-8") as noted:
                            batch_groups = {int(g) for g in noted.read().split()}
                    time.sleep(0.05)
                self.assertTrue(batch_groups, "no batch started")
                self.assertNotIn(caller.pid, batch_groups)
                self.assertTrue(all(self.in_group(g) for g in batch_groups))
                os.killpg(caller.pid, 9)
                caller.wait(timeout=30)
                deadline = time.monotonic() + 10
                while any(self.in_group(g) for g in batch_groups) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([p for g in batch_groups for p in self.in_group(g)], [], "batches left running")
            finally:
                for pid in [p for g in batch_groups for p in self.in_group(g)]:
                    os.kill(pid, 9)
                if caller.poll() is None:
                    os.killpg(caller.pid, 9)
                    caller.wait()


class FunctionLengthSeesEveryHead(unittest.TestCase):
    """check-function-length.py finds each form of a function's head, and no function where there is none."""

    # name, source, (first line, last line) of each function found
    CASES = [
        ("free function", "int f(int a)\n{\n  return a;\n}\n", [(1, 4)]),
        ("member with qualifiers", "int A::f() const noexcept {\n}\n", [(1, 2)]),
        ("noexcept with a condition", "void f() noexcept(true) {\n}\n", [(1, 2)]),
        ("constructor initialisers", "A::A()\n    : b_{1} {\n}\n", [(1, 3)]),
        ("lambda without parameters", "const auto f = [] {\n  return 1;\n};\n", [(1, 3)]),
        ("lambda with captures, mutable", "auto g = [x = 1] mutable {\n};\n", [(1, 2)]),
        ("lambda with parameters", "auto g = [](int x) -> int {\n  return x;\n};\n", [(1, 3)]),
        ("lambda in a call", "const auto v = std::invoke([] {\n  return 2;\n});\n", [(1, 3)]),
        ("requires clause", "template <class T>\nvoid f(T t)\n  requires std::integral<T>\n{\n}\n", [(1, 5)]),
        ("trailing return and requires", "template <class T>\nauto f(T t) -> int requires C<T> {\n}\n", [(1, 3)]),
        ("attribute after the parameters", "void f() [[gnu::cold]] {\n}\n", [(1, 2)]),
        ("after a string holding a brace", 'const char* s = "{";\nint f() {\n}\n', [(2, 3)]),
        ("after a raw string", 'auto s = R"x({ /* )x";\nint f() {\n}\n', [(2, 3)]),
        ("after a comment holding a brace", "/* { */ // {\nint f() {\n}\n", [(2, 3)]),
        ("inner lambda is the function's", "int f() {\n  auto g = [] {\n  };\n  return 0;\n}\n", [(1, 5)]),
        ("members of a class", "struct S {\n  int f() { return 1; }\n  S() = default;\n};\n", [(2, 2)]),
        ("constructor whose initialiser holds a lambda",
         "W::W()\n    : worker_([this] {\n        run();\n      }) {\n  start();\n}\nint g() {\n}\n", [(2, 4), (1, 6), (7, 8)]),
        ("constructor with braced and lambda initialisers",
         "W::W() noexcept : a_{1}, b_([] { return 2; }()) {\n  c();\n}\n", [(1, 1), (1, 3)]),
        ("constructor whose braced initialiser holds a lambda, then a function",
         "W::W() : a_{[] {\n  return 1;\n}} {\n}\nint g() {\n}\n", [(1, 3), (1, 4), (5, 6)]),
        ("function whose default argument is a lambda",
         "int f(F g = [] {\n  return 1;\n}) {\n  return g();\n}\n", [(1, 3), (1, 5)]),
        ("function-try-block with its handlers, then a function",
         "void f() try {\n  a();\n} catch (const E& e) {\n  b();\n} catch (...) {\n}\nint g() {\n}\n", [(1, 6), (7, 8)]),
        ("constructor's function-try-block, a lambda in its initialisers",
         "A::A() try : a_([] {\n  return 1;\n}()) {\n} catch (...) {\n}\n", [(1, 3), (1, 5)]),
        ("a name that starts with catch after a function-try-block",
         "void f() try {\n} catch (...) {\n}\ncatchy g() {\n}\n", [(1, 3), (4, 5)]),
        ("braced temporary in a trailing return type",
         "template <class W>\nauto f(W w) -> decltype(w(T{})) {\n  return w(T{});\n}\n", [(1, 4)]),
        ("hex literal with two separators",
         "constexpr auto m = 0xFFFF'FFFF'FFFF;\nint f() {\n  return 'a';\n}\n", [(2, 4)]),
        ("requires requires with parameters",
         "template <class T>\nvoid f(T t)\n  requires requires (T u) { u.x(); }\n{\n  t.x();\n}\n", [(1, 6)]),
        ("requires requires without parameters",
         "template <class T>\nvoid f(T t) requires requires { T::x; } {\n}\n", [(1, 3)]),
        ("requires clause with a parenthesised condition",
         "template <int N>\nvoid f() requires (N > 1) {\n}\n", [(1, 3)]),
        ("concept defined by a requires-expression",
         "template <class T>\nconcept C = requires (T t) {\n  t.x();\n};\nint f() {\n}\n", [(5, 6)]),
        ("members after access labels",
         "class A {\n public:\n  class B {\n   private:\n    B() : a_(1) {}\n    ~B() {\n    }\n  };\n};\n",
         [(5, 5), (6, 7)]),
        ("lambda with parameters in a designated initialiser",
         "const D d{\n    .a = 1,\n    .f = [](int x) {\n      return x;\n    },\n};\n", [(3, 5)]),
        ("no function", "namespace n {\nstruct S {\n  int a;\n};\nint t[] = {1, 2};\nenum class E { a };\n}\n", []),
    ]

    def test_planted_heads(self):
        check = load_script("check-function-length.py")
        for name, source, want in self.CASES:
            with self.subTest(name):
                found = [(start, end) for start, _, end, _ in check.functions(source)]
                self.assertEqual(found, want)


class FunctionSizeFromTheSyntaxTree(unittest.TestCase):
    """The house's .clang-tidy, through the real clang-tidy, holds a body to 100 lines in the forms a
    hand reader gets wrong: one line more fails, 100 pass."""

    # name, what comes before the body's opening brace, and after its closing one
    CASES = [
        ("constructor whose initialiser holds a lambda",
         "struct Task {\n  template <class F>\n  explicit Task(F f) { f(); }\n};\n"
         "struct W {\n  W();\n  void run() {}\n  Task worker;\n};\nW::W()\n    : worker([this] { run(); }) ", ""),
        ("braced temporary in a trailing return type",
         "struct T {};\ntemplate <class W>\nauto f(W w) -> decltype(w(T{})) ", ""),
        ("after a hex literal with two separators",
         "constexpr unsigned long long MASK = 0xFFFF'FFFF'FFFF;\nunsigned long long f() ", ""),
        ("requires requires with parameters",
         "template <class T>\nvoid f(T t)\n  requires requires(T u) { u.x(); }\n", ""),
    ]

    def run_tidy(self, folder, text):
        source = os.path.join(folder, "a.cpp")
        with open(source, "w", encoding="utf-8") as out:
            out.write(text)
        with open(os.path.join(folder, "compile_commands.json"), "w", encoding="utf-8") as out:
            json.dump([{"directory": folder, "file": source, "command": f"clang++ -std=c++23 -c {source}"}], out)
        return subprocess.run(["clang-tidy-19", "--quiet", f"--config-file={ROOT}/.clang-tidy", "-p", folder, source],
                              capture_output=True, text=True, timeout=120, check=False)

    def test_planted_bodies(self):
        for name, before, after in self.CASES:
            for lines, too_long in ((100, False), (101, True)):
                body = "{\n  int a = 0;\n" + "  a += 1;\n" * (lines - 4) + "  (void)a;\n}\n"
                with self.subTest(name, lines=lines), tempfile.TemporaryDirectory() as folder:
                    run = self.run_tidy(folder, before + body + after)
                    output = run.stdout + run.stderr
                    self.assertEqual(run.returncode, 1 if too_long else 0, output)
                    self.assertEqual("readability-function-size" in output, too_long, output)
                    if too_long:
                        # The check counts the lines after the opening brace's.
                        self.assertIn(f"{lines - 1} lines including whitespace and comments (threshold 99)", output)


class FunctionSizeOfEveryForm(TidyPlantedCheckout):
    """Each form of a body outside any function, planted at 100 lines and at 101 (from its opening brace
    to its closing one): the quick reader and the tidy stage (clang-tidy for functions, lambda-size.py
    for the lambdas clang-tidy never measures) both pass 100 and both fail 101."""

    # name, the source with @ where the body's inner lines go (@v: a body that returns nothing), and
    # the body's lines besides its first, its last and the @'s
    FORMS = [
        ("lambda at namespace scope", "auto planted = [] {\n@};\n", 0),
        ("lambda with parameters at namespace scope", "auto planted = [](int x) {\n@};\n", 0),
        ("lambda called where it is written", "int planted = [] {\n@}();\n", 0),
        ("static member lambda", "struct Planted {\n  static constexpr auto RUN = [] {\n@};\n};\n", 0),
        ("lambda as a member's initialiser",
         "#include <functional>\nstruct Planted {\n  std::function<int()> run = [] {\n@};\n};\n", 0),
        ("a table of lambdas", "int (*const PLANTED[])() = {\n    [] { return 0; },\n    [] {\n@},\n};\n", 0),
        ("lambda passed to a call at namespace scope",
         "int call(int (*f)()) { return f(); }\nint planted = call([] {\n@});\n", 0),
        ("lambda in a designated initialiser",
         "struct Planted {\n  int (*run)();\n};\nPlanted planted{\n    .run = [] {\n@},\n};\n", 0),
        ("lambda in a namespace, mutable", "namespace n {\nauto planted = []() mutable {\n@};\n}  // namespace n\n", 0),
        ("lambda passed to a call, its parameter of a function type",
         "#include <functional>\nint call(int (*f)(const std::function<int()>&)) { return f([] { return 1; }); }\n"
         "int planted = call([](const std::function<int()>& g) {\n@});\n", 0),
        ("lambda in a table, its default argument a call",
         "int seed() { return 1; }\nint (*const PLANTED[])(int) = {\n    [](int x = seed()) {\n@},\n};\n", 0),
        ("lambda passed to a call, decltype in its trailing return type",
         "int seed() { return 1; }\nint call(int (*f)(int)) { return f(1); }\n"
         "int planted = call([](int x) -> decltype(seed()) {\n@});\n", 0),
        ("generic lambda with a template head", "auto planted = []<class T>(T t) {\n@};\n", 0),
        ("function with a macro after its head", "#define PLANTED_NOEXCEPT noexcept\nint planted() PLANTED_NOEXCEPT {\n@}\n", 0),
        ("function with a macro call after its head",
         "#define PLANTED_NOEXCEPT_IF(x) noexcept(x)\nint planted() PLANTED_NOEXCEPT_IF(true) {\n@}\n", 0),
        ("function whose #if branches each open its body",
         "#if !defined(PLANTED_OTHER)\nint planted() {\n#else\nint planted(int x) {\n#endif\n@}\n", 3),
        ("lambda in a constructor's member initialiser, in its class",
         "#include <functional>\nstruct Planted {\n  Planted() : run_([] {\n@}) {}\n  std::function<int()> run_;\n};\n", 0),
        ("lambda in a constructor's member initialiser, out of its class",
         "#include <functional>\nstruct Planted {\n  Planted();\n  std::function<int()> run_;\n};\n"
         "Planted::Planted()\n    : run_([] {\n@}) {\n  run_();\n}\n", 0),
        ("a thread's body in a constructor's member initialiser",
         "#include <stop_token>\n#include <thread>\nstruct Planted {\n  Planted();\n  std::jthread thread_;\n};\n"
         "Planted::Planted() : thread_([](const std::stop_token& st) {\n  (void)st;\n@}) {}\n", 1),
        ("lambda as a default argument",
         "#include <functional>\nint planted(const std::function<int()>& f = [] {\n@}) {\n  return f();\n}\n", 0),
        ("lambda in a trailing decltype", "auto planted() -> decltype([] {\n@}()) {\n  return 1;\n}\n", 0),
        ("function-try-block, from its try to its last handler",
         "int planted() try {\n@} catch (...) {\n  return -1;\n}\n", 2),
        ("member function-try-block with two handlers",
         "struct Planted {\n  int run() try {\n@} catch (int) {\n    return 1;\n  } catch (...) {\n    return -1;\n  }\n};\n", 4),
        ("constructor's function-try-block, its try after the head",
         "struct Planted {\n  Planted();\n  int a_;\n};\nPlanted::Planted()\n    try : a_(1) {\n@v} catch (...) {\n}\n", 1),
    ]
    FILES = {}
    SOURCES = [f"src/form{i}.cpp" for i in range(len(FORMS))]

    @classmethod
    def planted(cls, lines):
        """Each form's source with a body of the given lines."""
        sources = {}
        for rel, (_, form, extra) in zip(cls.SOURCES, cls.FORMS):
            inner = lines - 2 - extra
            body = "  int a = 0;\n" + "  a += 1;\n" * (inner - 2)
            sources[rel] = form.replace("@v", body + "  (void)a;\n").replace("@", body + "  return a;\n")
        return sources

    def test_reader(self):
        check = load_script("check-function-length.py")
        for lines in (100, 101):
            for (name, _, _), source in zip(self.FORMS, self.planted(lines).values()):
                with self.subTest(name, lines=lines):
                    sizes = [end - brace + 1 for _, brace, end, _ in check.functions(source)]
                    self.assertEqual(max(sizes, default=0), lines, sizes)

    def test_tidy_stage(self):
        for lines in (100, 101):
            with self.subTest(lines=lines), tempfile.TemporaryDirectory() as folder:
                repo, database = self.make_checkout(folder)
                self.write(repo, self.planted(lines))
                run = subprocess.run(["bash", "scripts/tidy.sh", *self.SOURCES], cwd=repo, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=300, check=False,
                                     env=dict(os.environ, TIDY_BUILD_DIR=database))
                self.assertEqual(run.returncode, 1 if lines > 100 else 0, run.stdout)
                if lines <= 100:
                    self.assertNotIn("error:", run.stdout)
                    continue
                for (name, _, _), rel in zip(self.FORMS, self.SOURCES):
                    said = [line for line in run.stdout.splitlines() if line.startswith(os.path.join(repo, rel) + ":")
                            and ("[readability-function-size" in line or f"is {lines} lines, from its opening brace" in line)]
                    self.assertTrue(said, f"{name} ({rel}) not measured:\n{run.stdout}")


class ImportCyclesSeenAsTheCompilerResolves(unittest.TestCase):
    """check-frontend-imports.py on a planted front end: every run-time import form closes a cycle,
    type-only ones do not, and a compiler that cannot run fails the check."""

    TSCONFIG = {"compilerOptions": {"module": "esnext", "moduleResolution": "bundler", "jsx": "preserve",
                                    "baseUrl": ".", "paths": {"@/*": ["./*"]}}, "include": ["**/*.ts"]}
    # name, what lib/a.ts holds (lib/b.ts imports it back), whether that makes a cycle
    CASES = [
        ("relative", 'import { b } from "./b";\nexport const a = b;\n', True),
        ("the @/ alias", 'import { b } from "@/lib/b";\nexport const a = b;\n', True),
        ("through baseUrl", 'import { b } from "lib/b";\nexport const a = b;\n', True),
        ("after a string holding a comment opener", 'const s = "/*";\nimport { b } from "./b";\nexport const a = s + b;\n', True),
        ("split over lines", 'import {\n  b,\n} from "./b";\nexport const a = b;\n', True),
        ("re-exported", 'export { b } from "./b";\nexport const a = 1;\n', True),
        ("for its effect", 'import "./b";\nexport const a = 1;\n', True),
        ("loaded later", 'export const a = 1;\nexport const load = () => import("./b");\n', True),
        ("type only", 'import type { B } from "./b";\nexport const a: B = 1;\n', False),
        ("every name a type", 'import { type B } from "./b";\nexport const a: B = 1;\n', False),
        ("in a comment", '// import { b } from "./b";\nexport const a = 1;\n', False),
        ("required", 'const { b } = require("./b");\nexport const a = b;\n', True),
        ("require() in a string", 'export const a = \'require("./b")\';\n', False),
    ]
    # The module that closes the cycle in each suffix the compiler reads: its name, what it holds, and
    # the name lib/b.ts imports it by.
    SUFFIX_CASES = [
        ("a.tsx", 'import { b } from "./b";\nexport const a = b;\n', "./a"),
        ("a.jsx", 'import { b } from "./b";\nexport const a = b;\n', "./a"),
        ("a.js", 'import { b } from "./b";\nexport const a = b;\n', "./a"),
        ("a.mts", 'import { b } from "./b";\nexport const a = b;\n', "./a.mjs"),
        ("a.mjs", 'import { b } from "./b";\nexport const a = b;\n', "./a.mjs"),
        ("a.cts", 'import { b } from "./b";\nexport const a = b;\n', "./a.cjs"),
        ("a.cjs", 'const { b } = require("./b");\nmodule.exports = { a: b };\n', "./a.cjs"),
    ]

    def run_check(self, folder, env=None):
        return subprocess.run([sys.executable, "scripts/check-frontend-imports.py", folder], cwd=ROOT, env=env,
                              capture_output=True, text=True, timeout=120, check=False)

    def plant(self, folder, a_source, a_name="a.ts", a_import="./a"):
        os.makedirs(os.path.join(folder, "lib"))
        with open(os.path.join(folder, "tsconfig.json"), "w", encoding="utf-8") as out:
            json.dump(self.TSCONFIG, out)
        with open(os.path.join(folder, "lib", a_name), "w", encoding="utf-8") as out:
            out.write(a_source)
        with open(os.path.join(folder, "lib", "b.ts"), "w", encoding="utf-8") as out:
            out.write(f'import {{ a }} from "{a_import}";\nexport type B = number;\nexport const b = () => a;\n')

    def test_planted_imports(self):
        for name, source, cycle in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                self.plant(folder, source)
                run = self.run_check(folder)
                self.assertEqual(run.returncode, 1 if cycle else 0, run.stderr)
                if cycle:
                    self.assertIn("import cycle: lib/a.ts -> lib/b.ts -> lib/a.ts", run.stderr)

    def test_every_suffix_the_compiler_reads(self):
        for name, source, imported_as in self.SUFFIX_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                self.plant(folder, source, name, imported_as)
                run = self.run_check(folder)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(f"import cycle: lib/{name} -> lib/b.ts -> lib/{name}", run.stderr)

    def test_no_compiler_is_not_a_pass(self):
        with tempfile.TemporaryDirectory() as folder:
            self.plant(folder, "export const a = 1;\n")
            run = self.run_check(folder, env=dict(os.environ, PATH=folder))
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("not checked", run.stderr)


class LayersRefuseEveryWayUp(unittest.TestCase):
    """check-layers.py on a planted src/ and its table: an include across features, up a floor or into a
    top area it must not include fails, in either include form, as does a file or an include outside
    every area; a library's own includes and a feature's own pass."""

    README = """# src
<!-- layers: rows -->
| area | may include (besides itself) |
|---|---|
| `base` | |
| `platform` | `base` |
| `services/runs` | `base`, `platform` |
| `modules/*` | `base`, `platform`, `services/runs` |
<!-- end of layers -->
<!-- top: rows -->
| top area | never includes |
|---|---|
| `app` | `shell`, `main.cpp` |
| `shell` | `main.cpp` |
<!-- end of top -->
"""
    CLEAN = {
        "base/text.hpp": "#pragma once\n",
        "platform/spawn.hpp": '#pragma once\n#include "base/text.hpp"\n',
        "services/runs/run.hpp": "#pragma once\n#include <platform/spawn.hpp>\n",
        "modules/x/a.cpp": '#include "modules/x/a.hpp"\n#include <services/runs/run.hpp>\n#include <vector>\n'
                           "#include <fmt/format.h>\n",
        "modules/x/a.hpp": "#pragma once\n",
        "modules/y/b.hpp": "#pragma once\n",
        "shell/window.hpp": "#pragma once\n",
        "app/start.cpp": '#include "modules/x/a.hpp"\n',
    }
    # name, the file added to the clean tree (None: the README loses its tables), exit, text
    CASES = [
        ("clean", {}, 0, ""),
        ("a feature including another", {"modules/x/c.cpp": '#include "modules/y/b.hpp"\n'}, 1,
         'modules/x includes another feature: "modules/y/b.hpp"'),
        ("up a floor", {"base/up.cpp": '#include "platform/spawn.hpp"\n'}, 1,
         'base includes a higher area: "platform/spawn.hpp"'),
        ("up a floor in <> form", {"platform/up.cpp": "#include <services/runs/run.hpp>\n"}, 1,
         'platform includes a higher area: "services/runs/run.hpp"'),
        ("a top area it must not include", {"app/window.cpp": '#include "shell/window.hpp"\n'}, 1,
         'app includes a higher area: "shell/window.hpp"'),
        ("a folder outside the table", {"newarea/x.cpp": "int x;\n"}, 1, "src/newarea/x.cpp: in no area"),
        ("an include outside every area", {"base/lost.cpp": '#include "nowhere/x.hpp"\n'}, 1,
         'includes "nowhere/x.hpp", outside every area'),
        ("a path that climbs into a higher area", {"base/climb.cpp": '#include "base/../modules/x/a.hpp"\n'}, 1,
         'base includes a higher area: "base/../modules/x/a.hpp"'),
        ("a path that climbs into another feature", {"modules/x/climb.cpp": "#include <modules/x/../y/b.hpp>\n"}, 1,
         'modules/x includes another feature: "modules/x/../y/b.hpp"'),
        ("a path that climbs out of src/", {"base/out.cpp": '#include "base/../../x.hpp"\n'}, 1,
         'includes "base/../../x.hpp", outside every area'),
        ("no table", None, 1, "no table marked 'layers'"),
    ]

    def test_planted_includes(self):
        for name, added, want_status, text in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                files = dict(self.CLEAN, **(added or {}), **{"README.md": "# src\n" if added is None else self.README})
                for rel, body in files.items():
                    os.makedirs(os.path.dirname(os.path.join(folder, rel)) or folder, exist_ok=True)
                    with open(os.path.join(folder, rel), "w", encoding="utf-8") as out:
                        out.write(body)
                run = subprocess.run([sys.executable, "scripts/check-layers.py", folder], cwd=ROOT,
                                     capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual(run.returncode, want_status, run.stderr)
                self.assertIn(text, run.stderr)


class FormatFailsClosed(unittest.TestCase):
    """check-format.sh in a planted checkout: a deviation fails and is named, a formatted tree passes, and
    a clang-format that is missing, killed or fails without naming a deviation fails as not checked."""

    FORMATTED = "int f() { return 1; }\n"
    # name, src/a.cpp, the stand-in clang-format's body (None: the real one; "" none at all), exit, text
    CASES = [
        ("formatted", FORMATTED, None, 0, ""),
        ("a deviation", "int  f( ){return 1;}\n", None, 1, "deviates from .clang-format"),
        ("missing", FORMATTED, "", 1, "not found: not checked"),
        ("killed", FORMATTED, "kill -9 $$", 1, "not checked"),
        ("fails without a deviation", FORMATTED, "echo 'cannot read .clang-format' >&2; exit 2", 1,
         "cannot read .clang-format"),
    ]

    def test_planted_trees(self):
        for name, source, body, want_status, text in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                repo = os.path.join(folder, "checkout")
                for rel, text_of in (("scripts/check-format.sh", None), (".clang-format", None), ("src/a.cpp", source)):
                    os.makedirs(os.path.dirname(os.path.join(repo, rel)), exist_ok=True)
                    if text_of is None:
                        with open(os.path.join(ROOT, rel), encoding="utf-8") as src:
                            text_of = src.read()
                    with open(os.path.join(repo, rel), "w", encoding="utf-8") as out:
                        out.write(text_of)
                git(folder, "init", "-q", repo)
                git(repo, "add", "-A")
                env = dict(os.environ)
                if body is not None:
                    env["CLANG_FORMAT"] = os.path.join(folder, "clang-format-planted")
                    if body:
                        write_tool(folder, "clang-format-planted", body)
                run = subprocess.run(["bash", "scripts/check-format.sh"], cwd=repo, env=env, capture_output=True,
                                     text=True, timeout=60, check=False)
                self.assertEqual(run.returncode, want_status, run.stderr)
                self.assertIn(text, run.stderr)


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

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
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_script(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), os.path.join(ROOT, "scripts", name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
         "W::W()\n    : worker_([this] {\n        run();\n      }) {\n  start();\n}\nint g() {\n}\n", [(1, 6), (7, 8)]),
        ("constructor with braced and lambda initialisers",
         "W::W() noexcept : a_{1}, b_([] { return 2; }()) {\n  c();\n}\n", [(1, 3)]),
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
                found = [(start, end) for start, end, _ in check.functions(source)]
                self.assertEqual(found, want)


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
    ]

    def run_check(self, folder, env=None):
        return subprocess.run([sys.executable, "scripts/check-frontend-imports.py", folder], cwd=ROOT, env=env,
                              capture_output=True, text=True, timeout=120, check=False)

    def plant(self, folder, a_source):
        os.makedirs(os.path.join(folder, "lib"))
        with open(os.path.join(folder, "tsconfig.json"), "w", encoding="utf-8") as out:
            json.dump(self.TSCONFIG, out)
        with open(os.path.join(folder, "lib", "a.ts"), "w", encoding="utf-8") as out:
            out.write(a_source)
        with open(os.path.join(folder, "lib", "b.ts"), "w", encoding="utf-8") as out:
            out.write('import { a } from "./a";\nexport type B = number;\nexport const b = () => a;\n')

    def test_planted_imports(self):
        for name, source, cycle in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                self.plant(folder, source)
                run = self.run_check(folder)
                self.assertEqual(run.returncode, 1 if cycle else 0, run.stderr)
                if cycle:
                    self.assertIn("import cycle: lib/a.ts -> lib/b.ts -> lib/a.ts", run.stderr)

    def test_no_compiler_is_not_a_pass(self):
        with tempfile.TemporaryDirectory() as folder:
            self.plant(folder, "export const a = 1;\n")
            run = self.run_check(folder, env=dict(os.environ, PATH=folder))
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("not checked", run.stderr)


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

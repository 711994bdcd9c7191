#!/usr/bin/env python3
"""Holds a lambda outside any function's body (at namespace or class scope, in a table, passed to a
call there, in a function's head: a constructor's member initialiser, a default argument, a trailing
decltype) to the house's 100 lines, read from the syntax tree: clang-tidy's readability-function-size
never measures one, since it counts a lambda as part of the function around it and these have none.
The lines are the body's, from its opening brace to its closing one, both counted, as clang-tidy and
scripts/check-function-length.py count a function's.

Reads the given sources through clang-query (CLANG_QUERY, clang-query-19 unless given) with the compile
commands of the given build folder, and names each such lambda of this checkout's src/ over the size,
in clang-tidy's form ("file:line:col: error: ..."). Fails closed: a clang-query that is missing, killed,
exits non-zero (a source it could not read), or whose verdict ("N matches.") is missing or disagrees
with the bodies it shows has not checked the sources, and that is said.

  python3 scripts/lambda-size.py BUILD_DIR SOURCE...   (exit 0: none over; 1: one over; 2: not checked)"""
import os
import re
import subprocess
import sys

MAX_LINES = 100
ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# The call operator of a lambda's class, written out (not the conversions the compiler adds), outside
# every function's body (a compound statement, or a function-try-block's try statement, whose parent is
# the function): at namespace or class scope, or in a function's head (a member's initialiser, a
# default argument, a trailing decltype), which clang-tidy counts with no function either. A lambda
# inside such a lambda is found too, and is never the longer one.
MATCHER = ('cxxMethodDecl(hasName("operator()"), ofClass(isLambda()), unless(isImplicit()), '
           'hasBody(compoundStmt().bind("body")), '
           'unless(hasAncestor(stmt(anyOf(compoundStmt(), cxxTryStmt()), '
           'hasParent(functionDecl(unless(cxxMethodDecl(ofClass(isLambda())))))))))')
# The first line of a bound body's dump: where it opens and, on another line or the same, closes.
BODY = re.compile(r'^CompoundStmt 0x[0-9a-f]+ <(?P<file>[^<>]*?):(?P<line>\d+):(?P<col>\d+)'
                  r'(?: <Spelling=[^>]*>)?(?:, (?:line:(?P<end>\d+):\d+|col:\d+)(?: <Spelling=[^>]*>)?)?>')
VERDICT = re.compile(r"^(\d+) match(?:es)?\.$", re.M)


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    database, sources = sys.argv[1], sys.argv[2:]
    tool = os.environ.get("CLANG_QUERY", "clang-query-19")
    command = [tool, "-p", database, "-c", "set bind-root false", "-c", "set output dump",
               "-c", "match " + MATCHER, *sources]
    try:
        run = subprocess.run(command, capture_output=True, text=True, errors="replace", check=False)
    except OSError as error:
        print(f"lambda-size: {tool} cannot run ({error.strerror}): not checked: {' '.join(sources)}", file=sys.stderr)
        return 2
    if run.returncode != 0:
        why = f"killed by signal {-run.returncode}" if run.returncode < 0 else f"exited {run.returncode}"
        print(f"{run.stderr}lambda-size: {tool} {why}: not checked: {' '.join(sources)}", file=sys.stderr)
        return 2
    # One verdict for the whole run ("N matches."), which must count the bodies shown.
    verdicts = VERDICT.findall(run.stdout)
    shown = run.stdout.count('Binding for "body":')
    if len(verdicts) != 1 or int(verdicts[0]) != shown:
        print(f"{run.stderr}lambda-size: {tool} gave no verdict that counts the {shown} bod(ies) it showed: not checked: "
              f"{' '.join(sources)}", file=sys.stderr)
        return 2
    own = os.path.join(ROOT, "src") + os.sep
    found = set()
    lines = run.stdout.splitlines()
    for i, text in enumerate(lines):
        if text != 'Binding for "body":':
            continue
        m = BODY.match(lines[i + 1] if i + 1 < len(lines) else "")
        if not m:
            print(f"lambda-size: {tool} gave a body this reader cannot place: not checked: {' '.join(sources)}\n"
                  f"{lines[i + 1] if i + 1 < len(lines) else ''}", file=sys.stderr)
            return 2
        path = os.path.realpath(m["file"])
        if not path.startswith(own):
            continue
        start = int(m["line"])
        size = int(m["end"] or start) - start + 1
        if size > MAX_LINES:
            found.add((path, start, int(m["col"]), size))
    for path, start, col, size in sorted(found):
        print(f"{path}:{start}:{col}: error: a lambda outside any function's body is {size} lines, from its opening "
              f"brace to its closing one (at most {MAX_LINES}): split it [lambda-size]")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails on a C++ function of src/ longer than the house keeps: 100 lines of body, from the line of
its opening brace to the line of its closing one, both counted, blank and comment lines included. That
is what clang-tidy's readability-function-size measures (.clang-tidy), so both read the same lines;
the head above the brace is not counted, however many lines its parameters take. Tests and benchmarks
are left out: a test's table of cases reads best whole. (The front end's lint holds the same 100 lines
for its functions: eslint's max-lines-per-function in frontend/eslint.config.mjs.)

This reader is the quick pre-check over every file, before anything is built. The syntax tree holds the
same rule over every source a change reaches (scripts/tidy.sh): clang-tidy for functions, and
scripts/lambda-size.py for the lambdas outside any function's body (at namespace or class scope, in a
table, passed to a call there, in a function's head), which clang-tidy never measures.

A function is a body at namespace or class scope: free functions, members, constructors, a lambda
outside any function. A lambda inside a function's body is part of that function; one in its head (a
constructor's member initialiser, a default argument, a trailing decltype) is not, and is a function of
its own. A function-try-block's body runs from its "try" to its last handler's closing brace, as
clang-tidy counts it. Comments, strings,
character literals and preprocessor lines are read past first; of an #if, only its first branch is
read, so branches that each open a body count once.

  python3 scripts/check-function-length.py            check src/
  python3 scripts/check-function-length.py --list N   list every function of N lines or more"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ("src",)
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
MAX_LINES = 100


def quoted_end(text: str, i: int, quote: str) -> int:
    """Just past the literal opened by `quote` at `i` (escapes skipped; a line end closes it too)."""
    j = i + 1
    while j < len(text) and text[j] != quote and text[j] != "\n":
        j += 2 if text[j] == "\\" else 1
    return j + 1


def code_only(text: str) -> str:
    """The text with comments, literals and preprocessor lines blanked; line breaks are kept, so line
    numbers still hold."""
    out: list[str] = []
    i, n = 0, len(text)
    line_start = True  # only blanks since the last line break
    # Per open #if: whether a later branch (#elif, #else) is being read past.
    branches: list[bool] = []
    while i < n:
        c = text[i]
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        if c == "#" and line_start:
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            directive = re.match(r"#\s*(\w*)", text[i:k]).group(1)
            if directive in ("if", "ifdef", "ifndef"):
                branches.append(False)
            elif directive in ("elif", "elifdef", "elifndef", "else") and branches:
                branches[-1] = True
            elif directive == "endif" and branches:
                branches.pop()
            out.append("\n" * text.count("\n", i, k))
            i = k
            continue
        if any(branches):
            # A later branch of an #if: its code would open or close a body a second time.
            k = text.find("\n", i)
            i = n if k < 0 else k
            continue
        line_start = False
        if text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
            continue
        if text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k < 0 else k + 2
            out.append("\n" * text.count("\n", i, k))
            i = k
            continue
        if c == '"':
            prefix = re.search(r"(?:u8|[uUL])?R$", "".join(out[-3:]))
            if prefix and re.search(r"(?<![A-Za-z0-9_])(?:u8|[uUL])?R$", "".join(out[-4:])):
                k = text.find("(", i)
                delim = text[i + 1 : k]
                end = text.find(")" + delim + '"', k)
                end = n if end < 0 else end + len(delim) + 2
                out.append('""' + "\n" * text.count("\n", i, end))
                i = end
                continue
            out.append('""')
            i = quoted_end(text, i, '"')
            continue
        if c == "'":
            word = re.search(r"[0-9A-Za-z_.']+$", "".join(out[-64:]))
            if word and word.group(0)[0].isdigit():  # a digit separator: 1'000, 0xFFFF'FFFF'FFFF
                out.append("'")
                i += 1
                continue
            out.append("' '")
            i = quoted_end(text, i, "'")
            continue
        out.append(c)
        i += 1
    return "".join(out)


# The head of a body that makes it a function: a parameter list with what may follow it (qualifiers,
# attributes, a macro that expands to one, a trailing return type, a requires clause), or a
# constructor's member initialisers (the last one given in braces), or a lambda's introducer with or
# without a parameter list ("= [] {", "([&] mutable {", "{[](std::function<int()> f) -> decltype(f()) {").
MACRO = r"[A-Z_][A-Z0-9_]*\b(?:\s*\((?:[^()]|\([^()]*\))*\))?"
TAIL = (r"(?:(?:const|volatile|noexcept|override|final|mutable|constexpr|consteval|&&|&|\[\[[^\]]*\]\]|"
        + MACRO + r")\s*)*")
QUALIFIED_CLOSE = re.compile(r"\)\s*" + TAIL + r"(?:->[^;{}]*?)?(?:\brequires\b[^;]*)?$", re.S)
LAMBDA_TAIL = re.compile(r"\s*(?:<[^;{}()]*>\s*)?(?:\(\)\s*)?" + TAIL + r"(?:->[^;{}]*)?(?:\brequires\b[^;{}]*)?", re.S)
# A class's access label ends before the head of the member after it.
ACCESS = re.compile(r"^(?:(?:public|protected|private)\s*:(?!:)\s*)+")
INITIALISERS = re.compile(r"\)\s*(?:noexcept\s*)?(?:try\s*)?:(?!:)", re.S)
# A function-try-block: "try" after the head (before a constructor's initialisers). Its body runs from
# the "try" to the closing brace of its last handler, as clang-tidy counts it.
FUNCTION_TRY = re.compile(r"\)\s*" + TAIL + r"(?:->[^;{}]*?)?\btry\b(?:\s*:(?!:).*)?$", re.S)
TYPE_HEAD = re.compile(r"^(?:template\s*<.*>\s*)?(?:typedef\s+)?(?:class|struct|union|enum)\b", re.S)
SCOPE_HEAD = re.compile(r"^(?:inline\s+)?namespace\b|^extern\b\s*(?:\"\")?\s*$", re.S)
# A requires-expression's body ("requires requires (T t) { ... }", "= requires { ... }") is an
# expression's braces, not a function's.
REQUIRES_EXPRESSION = re.compile(r"(?:\brequires|&&|\|\||[(=!,]|\breturn)\s*requires\s*(?:\([^()]*\))?$", re.S)


def balanced(head: str) -> bool:
    """No parenthesis left open: a body never opens inside one (a braced temporary or a lambda does)."""
    return head.count("(") == head.count(")")


def closing(text: str, i: int) -> int:
    """Where the bracket opened at `i` closes (its own kind counted only), or -1."""
    opener, closer = text[i], {"(": ")", "[": "]"}[text[i]]
    depth = 0
    for j in range(i, len(text)):
        if text[j] == opener:
            depth += 1
        elif text[j] == closer:
            depth -= 1
            if depth == 0:
                return j
    return -1


def lambda_introducer(h: str) -> int:
    """Where the lambda's introducer opens when the head `h` ends with one, its parameters and what may
    follow them (-1 when it does not); the parameters may hold parentheses of their own (a function
    type, a default argument's call)."""
    for i in range(len(h) - 1, -1, -1):
        if h[i] != "[" or h[i + 1 : i + 2] == "[" or h[i - 1 : i] == "[":
            continue
        before = h[:i].rstrip()
        if not before.endswith(("=", "(", ",", "{", "return")):
            continue
        end = closing(h, i)
        if end < 0:
            continue
        rest = h[end + 1 :]
        # The parameter list, by its balanced parentheses; the template head of a generic lambda first.
        params = re.match(r"\s*(?:<[^;{}()]*>\s*)?", rest).end()
        if rest[params : params + 1] == "(":
            close = closing(rest, params)
            if close < 0:
                continue
            rest = rest[:params] + "()" + rest[close + 1 :]
        if LAMBDA_TAIL.fullmatch(rest) and balanced(rest):
            return i
    return -1


def opens_function(h: str, inside_braces: bool) -> bool:
    """Whether the brace after the head `h` opens a function's body."""
    if REQUIRES_EXPRESSION.search(h):
        return False
    # A lambda in a head (a member's initialiser, a default argument, a trailing decltype) is outside
    # the function's body, so a function of its own.
    if lambda_introducer(h) >= 0:
        return True
    if FUNCTION_TRY.search(h) and balanced(h):
        return True
    if INITIALISERS.search(h):
        # A constructor's head: its body opens after the last initialiser, outside every parenthesis;
        # any brace before (a braced initialiser, a lambda passed to a member's constructor) is its head's.
        return balanced(h) and h.endswith((")", "}"))
    return not inside_braces and "(" in h and balanced(h) and bool(QUALIFIED_CLOSE.search(h))


def functions(text: str):
    """(line of the head, line of the opening brace, line of the closing brace, head) of each function in
    the text. A function-try-block's "opening brace" is its "try" and its closing one its last handler's."""
    code = code_only(text)
    line = 1
    head = ""
    head_line = None
    # The open scopes: "scope" (namespace, class, extern), "function", or "other" (an initialiser). A
    # function's entry holds where it starts, the head around it (a lambda's) and whether it is a
    # function-try-block.
    stack: list[tuple[str, object, str]] = []
    in_function = 0
    # A function-try-block whose last block closed, and what follows it so far: a handler ("catch (...)")
    # opens the function again; anything else ends it.
    tried = None
    after_try = ""
    for c in code:
        if c == "\n":
            line += 1
            if head:
                head += "\n"
            continue
        if in_function:
            if c == "{":
                stack.append(("inner", None, ""))
                in_function += 1
            elif c == "}":
                kind, start, name = stack.pop()
                in_function -= 1
                if kind == "function" and start["try"]:
                    tried, after_try = (start, name, line), ""
                elif kind == "function":
                    yield start["start"], start["brace"], line, name
                    # A lambda in a head (an initialiser, a default argument) leaves that head going on,
                    # its lines kept so the head's still count.
                    body = "{" + "\n" * (line - start["brace"]) + "}"
                    head, head_line = (start["head"] + body, start["head_line"]) if start["lambda"] else ("", None)
            continue
        if tried is not None:
            if not after_try and c in " \t":
                continue
            after_try += c
            if re.match(r"catch\s*\(", after_try):
                if c == "{":
                    stack.append(("function", tried[0], tried[1]))
                    in_function = 1
                    tried = None
                continue
            if "catch".startswith(after_try) or re.fullmatch(r"catch\s*", after_try):
                continue
            start, name, end = tried
            yield start["start"], start["brace"], end, name
            tried = None
            head, head_line = after_try[:-1], line
        if c == "{":
            h = " ".join(head.split())
            if SCOPE_HEAD.search(h) or (TYPE_HEAD.search(h) and not QUALIFIED_CLOSE.search(h)):
                stack.append(("scope", None, ""))
                head, head_line = "", None
            elif opens_function(h, bool(stack) and stack[-1][0] == "other"):
                # A lambda's head starts at its introducer, wherever the declaration holding it began.
                introducer = lambda_introducer(head)
                start = line - head[introducer:].count("\n") if introducer >= 0 else head_line
                tried_head = introducer < 0 and bool(FUNCTION_TRY.search(h))
                # A function-try-block's body starts at its "try" (before a constructor's initialisers).
                brace = line - head[head.rindex("try"):].count("\n") if tried_head else line
                stack.append(("function", {"start": start, "brace": brace, "head": head, "head_line": head_line,
                                           "lambda": introducer >= 0, "try": tried_head}, h))
                in_function = 1
            else:
                stack.append(("other", head_line, head))
                head += "{"
            continue
        if c == "}":
            if not stack:
                continue
            kind, start, saved = stack.pop()
            if kind == "other":
                head, head_line = saved + "{}", start
            else:
                head, head_line = "", None
            continue
        if c == ";":
            if stack and stack[-1][0] == "other":
                head += c
            else:
                head, head_line = "", None
            continue
        if not head.strip() and c in " \t":
            continue
        if head_line is None and c not in " \t":
            head_line = line
        head += c
        if c == ":" and ACCESS.fullmatch(head.strip() + " "):
            head, head_line = "", None
    if tried is not None:
        start, name, end = tried
        yield start["start"], start["brace"], end, name


def name_of(head: str) -> str:
    introducer = lambda_introducer(head)
    if introducer > 0 and "(" in head[:introducer]:
        # A lambda in a function's head (an initialiser, a default argument): named by that function.
        return "a lambda in the head of " + name_of(head[:introducer])
    m = re.search(r"([~A-Za-z_][A-Za-z0-9_:~<>, ]*?)\s*\((?!.*\b(?:TEST|TEST_F|TEST_P)\b)", head)
    return (m.group(1).split()[-1] if m and m.group(1).split() else head[:60])


def main() -> int:
    listing = None
    if len(sys.argv) == 3 and sys.argv[1] == "--list":
        listing = int(sys.argv[2])
    elif len(sys.argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    found = []
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(ROOT).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            for start, brace, end, head in functions(text):
                found.append((end - brace + 1, rel, start, name_of(head)))
    if listing is not None:
        for lines, rel, start, name in sorted(found, reverse=True):
            if lines >= listing:
                print(f"{lines:4} {rel}:{start} {name}")
        return 0
    long = [f for f in found if f[0] > MAX_LINES]
    for lines, rel, start, name in sorted(long, key=lambda f: (f[1], f[2])):
        print(f"{rel}:{start}: {name} is {lines} lines (at most {MAX_LINES})", file=sys.stderr)
    if long:
        print(f"{len(long)} function(s) over {MAX_LINES} lines: split them", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

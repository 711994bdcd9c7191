#!/usr/bin/env python3
"""The C++ sources of src/ that clang-tidy must read for a set of changed files (one path a line on
standard input, relative to the checkout): each changed source, and every source that includes a
changed header, directly or through other headers (project includes are written from src/, in "..."
or <...> form, or next to the including file). Prints one source a line; or ALL when the whole tree
must be read (the checks' own settings changed, or a changed header reaches no source), followed by
the changed headers no source reaches, which are then read on their own.

  git diff --name-only BASE HEAD | python3 scripts/tidy-sources.py [checkout]"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".cc")
HEADER_SUFFIXES = (".hpp", ".h", ".inc", ".ipp")
# A change to these changes what every file is checked for.
SETTINGS = (".clang-tidy",)
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)


def included_by(root: pathlib.Path) -> dict[str, set[str]]:
    """Each file of src/ (as a path from the checkout) -> the files of src/ that include it."""
    src = root / "src"
    users: dict[str, set[str]] = {}
    for path in src.rglob("*"):
        if path.suffix not in SOURCE_SUFFIXES + HEADER_SUFFIXES or not path.is_file():
            continue
        user = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            name = m.group(1) or m.group(2)
            candidates = [src / name] + ([path.parent / name] if m.group(1) else [])
            for candidate in candidates:
                if candidate.is_file():
                    target = candidate.resolve().relative_to(root.resolve()).as_posix()
                    users.setdefault(target, set()).add(user)
                    break
    return users


def sources_for(root: pathlib.Path, changed: list[str]) -> tuple[bool, list[str]]:
    """Whether the whole tree must be read, and the files to read (besides the whole tree: the headers
    no source includes)."""
    whole = any(path in SETTINGS for path in changed)
    lonely = []
    wanted: set[str] = set()
    headers = []
    for path in changed:
        if not path.startswith("src/"):
            continue
        if path.endswith(SOURCE_SUFFIXES):
            if (root / path).is_file():
                wanted.add(path)
        elif path.endswith(HEADER_SUFFIXES) and (root / path).is_file():
            headers.append(path)
    if headers:
        users = included_by(root)
        for header in headers:
            reached: set[str] = set()
            todo = [header]
            while todo:
                for user in users.get(todo.pop(), ()):
                    if user not in reached:
                        reached.add(user)
                        todo.append(user)
            sources = {p for p in reached if p.endswith(SOURCE_SUFFIXES)}
            if not sources:
                lonely.append(header)
            wanted |= sources
    if lonely:
        return True, sorted(lonely)
    return whole, [] if whole else sorted(wanted)


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    changed = [line.strip() for line in sys.stdin if line.strip()]
    whole, found = sources_for(root, changed)
    print("\n".join((["ALL"] if whole else []) + found))
    return 0


if __name__ == "__main__":
    sys.exit(main())

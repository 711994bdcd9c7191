#!/usr/bin/env python3
"""The C++ sources of src/ that clang-tidy must read for a set of changed files (one path a line on
standard input, relative to the checkout): each changed source, and every source that includes a
changed header, directly or through other headers (project includes are written from src/, in "..."
or <...> form, or next to the including file), the headers the build generates among them (the
generated folder of a configured build tree: command/events.hpp includes command/event.hpp). Prints
one source a line; or ALL when the whole tree must be read (the checks' own settings or the lambdas'
measure changed, or a changed header reaches no source), followed by the changed headers no source
reaches, which are then read on their own. An include in "..." form found nowhere fails: the selection would miss its readers.

  git diff --name-only BASE HEAD | python3 scripts/tidy-sources.py [checkout [generated folder]]"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".cc")
HEADER_SUFFIXES = (".hpp", ".h", ".inc", ".ipp")
# A change to these changes what every file is checked for.
SETTINGS = (".clang-tidy", "scripts/lambda-size.py")
# How a generated header is named in the graph.
GENERATED = "<generated>/"
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)


def graph_name(path: pathlib.Path, root: pathlib.Path, generated: pathlib.Path | None) -> str | None:
    """A file's name in the graph: its path from the checkout, or from the generated folder after
    GENERATED; None outside both."""
    path = path.resolve()
    if path.is_relative_to(root.resolve() / "src"):
        return path.relative_to(root.resolve()).as_posix()
    if generated is not None and path.is_relative_to(generated.resolve()):
        return GENERATED + path.relative_to(generated.resolve()).as_posix()
    return None


def included_by(root: pathlib.Path, generated: pathlib.Path | None) -> dict[str, set[str]]:
    """Each file of src/ or of the generated folder (a path from the checkout, or "<generated>/" and
    the path from that folder) -> the files that include it."""
    src = root / "src"
    files = [(path, path.relative_to(root).as_posix()) for path in src.rglob("*")]
    if generated is not None:
        files += [(path, GENERATED + path.relative_to(generated).as_posix()) for path in generated.rglob("*")]
    users: dict[str, set[str]] = {}
    unfound = []
    for path, user in files:
        if path.suffix not in SOURCE_SUFFIXES + HEADER_SUFFIXES or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            name = m.group(1) or m.group(2)
            candidates = [src / name] + ([path.parent / name] if m.group(1) else [])
            if generated is not None:
                candidates.append(generated / name)
            for candidate in candidates:
                target = graph_name(candidate, root, generated) if candidate.is_file() else None
                if target is not None:
                    users.setdefault(target, set()).add(user)
                    break
            else:
                if m.group(1):
                    unfound.append(f'{user}: includes "{name}", found in neither src/ nor '
                                   f"{generated if generated is not None else 'a generated folder (none given)'}")
    if unfound:
        raise SystemExit("tidy-sources: " + "\n".join(unfound) + "\nthe sources a change reaches cannot be told")
    return users


def sources_for(root: pathlib.Path, changed: list[str],
                generated: pathlib.Path | None = None) -> tuple[bool, list[str]]:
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
        users = included_by(root, generated)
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
    generated = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
    if generated is not None and not generated.is_dir():
        print(f"tidy-sources: no generated folder at {generated}: the sources a change reaches cannot be told",
              file=sys.stderr)
        return 1
    changed = [line.strip() for line in sys.stdin if line.strip()]
    whole, found = sources_for(root, changed, generated)
    print("\n".join((["ALL"] if whole else []) + found))
    return 0


if __name__ == "__main__":
    sys.exit(main())

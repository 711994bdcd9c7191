#!/usr/bin/env python3
"""Fails on an include that breaks the folder layering of src/, as the table in src/README.md gives it:
a feature including another feature, or a lower area including a higher one. Project includes in
either form ("..." or <area/...>); a name outside every area is refused too, so a new folder joins
the table first.

  python3 scripts/check-layers.py [src folder]   (this checkout's src/ unless named)"""
import pathlib
import posixpath
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = pathlib.Path(sys.argv[1]).resolve() if __name__ == "__main__" and len(sys.argv) > 1 else ROOT / "src"

README = SRC / "README.md"


def read_table(marker: str) -> dict[str, set[str]]:
    """The rows of the table after `<!-- marker: ... -->` in src/README.md: area -> the areas in its
    second column."""
    text = README.read_text(encoding="utf-8")
    m = re.search(r"<!-- " + re.escape(marker) + r":.*?-->\n(.*?)<!-- end of " + re.escape(marker) + " -->", text, re.S)
    if not m:
        raise SystemExit(f"src/README.md: no table marked '{marker}'")
    table: dict[str, set[str]] = {}
    for row in m.group(1).splitlines():
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        table[cells[0].strip("`")] = set(re.findall(r"`([^`]+)`", cells[1]))
    return table


# Area (a folder of src/; under modules/ and services/, each subfolder) -> the areas it may include
# besides itself; and the top areas, by what they may not include.
ALLOWED = read_table("layers")
TOP = read_table("top")
# Documented imports back up (folder README), as (from area, to area): none at present.
EXCEPTIONS: set[tuple[str, str]] = set()
# Includes across features whose helper is on its way into base/, as (file, include): shown, not failed.
PENDING = {
}

# Project includes in either form: "…", or <…> naming a folder of src/ (a library's own <…> is left alone).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<((?:base|records|platform|command|database|migration|'
                     r'services|modules|app|shell|tools)/[^>]+)>)')


def area_of(rel: str) -> str | None:
    parts = rel.split("/")
    if parts[0] in ("modules", "services") and len(parts) > 2:
        return f"{parts[0]}/{parts[1]}"
    if parts[0] == "modules" or parts[0] == "services":
        return None
    if len(parts) == 1 and parts[0] != "main.cpp":
        return None
    return parts[0]


def rule_of(area: str) -> str:
    return "modules/*" if area.startswith("modules/") else area


def known(area: str | None) -> bool:
    return area is not None and (rule_of(area) in ALLOWED or area in TOP)


def may_include(src: str, dst: str) -> bool:
    if src == dst or (src, dst) in EXCEPTIONS:
        return True
    if src in TOP:
        return dst not in TOP[src]
    return dst in ALLOWED[rule_of(src)]


def main() -> int:
    faults = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(SRC).as_posix()
        src = area_of(rel)
        if not known(src):
            faults.append(f"src/{rel}: in no area of the table in src/README.md")
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1) or m.group(2)
            # The area is the one the path lands in: "base/../modules/x/a.hpp" is in modules/x.
            dst = area_of(posixpath.normpath(name))
            if not known(dst):
                faults.append(f"src/{rel}:{n}: includes \"{name}\", outside every area")
            elif (rel, name) in PENDING:
                print(f"src/{rel}:{n}: pending: \"{name}\" (its helper moves into base/)", file=sys.stderr)
            elif not may_include(src, dst):
                what = "another feature" if src.startswith("modules/") and dst.startswith("modules/") else "a higher area"
                faults.append(f"src/{rel}:{n}: {src} includes {what}: \"{name}\"")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) break the layering of src/ (see the table in src/README.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

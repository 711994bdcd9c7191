#!/usr/bin/env python3
"""Fails on an include that breaks the folder layering of src/ (each folder's README says what it may
use): a feature including another feature, or a lower area including a higher one. Project includes
only ("..."); a name outside every area is refused too, so a new folder joins the table first."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Area (a folder of src/; under modules/ and services/, each subfolder) -> the areas it may include
# besides itself. Bottom to top, as the CMake areas are stacked.
LOW = {"base", "records", "platform", "command", "database"}
ALLOWED = {
    "base": set(),
    "records": {"base"},
    "platform": {"base"},
    "services/http": {"base"},
    "services/environment": {"base", "records"},
    "command": {"base", "records"},
    "services/log": {"base", "records", "command"},
    "database": {"base", "records", "command", "migration"},
    "migration": {"base", "records", "command", "database"},
    "services/process": LOW | {"services/log"},
    "services/runs": LOW | {"services/log", "services/process"},
    # Every feature: the shared areas below, never another feature.
    "modules/*": LOW | {"services/http", "services/environment", "services/log", "services/process", "services/runs"},
}
# The top areas, by what they may not include: the back end's top never the window or the programs.
TOP = {"app": {"shell", "tools", "main.cpp"}, "shell": {"tools", "main.cpp"}, "tools": {"shell", "main.cpp"},
       "main.cpp": {"tools"}}
# Documented imports back up (folder README), as (from area, to area): none at present.
EXCEPTIONS: set[tuple[str, str]] = set()
# Includes across features whose helper is on its way into base/, as (file, include): shown, not failed.
PENDING = {
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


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
            faults.append(f"src/{rel}: in no area of scripts/check-layers.py")
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            dst = area_of(m.group(1))
            if not known(dst):
                faults.append(f"src/{rel}:{n}: includes \"{m.group(1)}\", outside every area")
            elif (rel, m.group(1)) in PENDING:
                print(f"src/{rel}:{n}: pending: \"{m.group(1)}\" (its helper moves into base/)", file=sys.stderr)
            elif not may_include(src, dst):
                what = "another feature" if src.startswith("modules/") and dst.startswith("modules/") else "a higher area"
                faults.append(f"src/{rel}:{n}: {src} includes {what}: \"{m.group(1)}\"")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) break the layering of src/ (see each folder's README)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails on an import cycle among the front end's own modules (frontend/: relative and "@/" imports;
packages are left alone). A cycle makes a module's value depend on which side of it loads first, and
it is a sign that two modules know too much of each other: what both need moves into a third, below
both. Type-only imports are left out: they are erased at run time, and lib/records.ts names the wire
forms from the modules that read them on purpose."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FRONTEND = ROOT / "frontend"
SKIP = {"node_modules", "out", ".next", "test-results"}
SUFFIXES = (".ts", ".tsx", ".js", ".mjs")

COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
# import … from "x", export … from "x", import "x", import("x"); the names between are any text but a
# quote or a semicolon, so an import split over lines is read whole.
IMPORT = re.compile(r"""(?:^|[;\n}])\s*((?:import|export)\b[^'";]*?)\bfrom\s*["']([^"']+)["']"""
                    r"""|(?:^|[;\n])\s*import\s*["']([^"']+)["']"""
                    r"""|\bimport\s*\(\s*["']([^"']+)["']\s*\)""")
# "import type …", "export type …", or braces whose every name is marked type.
TYPE_ONLY = re.compile(r"^(?:import|export)\s+type\b|^(?:import|export)\s*\{\s*(?:type\s+[^,{}]+,?\s*)+\}\s*$", re.S)


def modules() -> list[pathlib.Path]:
    found = []
    for path in FRONTEND.rglob("*"):
        rel = path.relative_to(FRONTEND)
        if rel.parts[0] in SKIP or path.suffix not in SUFFIXES or not path.is_file() or path.name.endswith(".d.ts"):
            continue
        found.append(path)
    return sorted(found)


def resolve(importer: pathlib.Path, name: str) -> pathlib.Path | None:
    if name.startswith("@/"):
        base = FRONTEND / name[2:]
    elif name.startswith("."):
        base = importer.parent / name
    else:
        return None
    candidates = [base] + [base.with_name(base.name + s) for s in SUFFIXES] + [base / ("index" + s) for s in SUFFIXES]
    for c in candidates:
        if c.is_file():
            return c.resolve()
    return None


def cycles(graph: dict[pathlib.Path, set[pathlib.Path]]) -> list[list[pathlib.Path]]:
    """The strongly connected components of more than one module (or a module importing itself), by
    Tarjan's algorithm, iteratively."""
    index: dict[pathlib.Path, int] = {}
    low: dict[pathlib.Path, int] = {}
    on_stack: set[pathlib.Path] = set()
    stack: list[pathlib.Path] = []
    found = []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, edges = work[-1]
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1 or node in graph.get(node, ()):
                        found.append(sorted(component))
    return found


def path_within(graph, component: list[pathlib.Path]) -> list[pathlib.Path]:
    """One cycle through the component's first module, for the message."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph.get(node, ())):
            if nxt == start:
                chain = [node]
                while previous[chain[-1]] is not None:
                    chain.append(previous[chain[-1]])
                return list(reversed(chain)) + [start]
            if nxt in members and nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return component


def main() -> int:
    graph: dict[pathlib.Path, set[pathlib.Path]] = {}
    for path in modules():
        text = COMMENT.sub("", path.read_text(encoding="utf-8", errors="replace"))
        edges = set()
        for m in IMPORT.finditer(text):
            if m.group(1) and TYPE_ONLY.search(m.group(1).strip()):
                continue
            target = resolve(path, m.group(2) or m.group(3) or m.group(4))
            if target is not None:
                edges.add(target)
        graph[path.resolve()] = edges
    found = cycles(graph)
    for component in found:
        chain = " -> ".join(p.relative_to(FRONTEND.resolve()).as_posix() for p in path_within(graph, component))
        print(f"frontend: import cycle: {chain}", file=sys.stderr)
    if found:
        print(f"{len(found)} import cycle(s) in the front end: move what both sides need into a module below both",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

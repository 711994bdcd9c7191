#!/usr/bin/env python3
"""Fails on an import cycle among the front end's own modules (frontend/, or the folder named; imports
resolved by the TypeScript compiler with the project's tsconfig, in every suffix it reads, require()
as well as import; packages are left alone). A cycle makes a module's value depend on which side of it
loads first, and it is a sign that two modules know too much of each other: what both need moves into a third, below
both. Type-only imports are left out: they are erased at run time, and lib/records.ts names the wire
forms from the modules that read them on purpose."""
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FRONTEND = ROOT / "frontend"
SKIP = {"node_modules", "out", ".next", "test-results"}
EDGES = ROOT / "frontend" / "scripts" / "import-edges.mjs"


def candidates(frontend: pathlib.Path) -> list[pathlib.Path]:
    """Every file of the front end's own; the compiler keeps those it reads as modules."""
    found = []
    for path in frontend.rglob("*"):
        rel = path.relative_to(frontend)
        if rel.parts[0] in SKIP or not path.is_file():
            continue
        found.append(path.resolve())
    return sorted(found)


def import_graph(frontend: pathlib.Path) -> dict[pathlib.Path, set[pathlib.Path]]:
    """Each module's run-time imports of the front end's own modules, as the TypeScript compiler resolves
    them (frontend/scripts/import-edges.mjs), for each file it reads as a module. A compiler that cannot
    run fails the check: nothing read is nothing checked."""
    try:
        files = json.dumps([str(p) for p in candidates(frontend)])
        run = subprocess.run(["node", str(EDGES), str(frontend)], input=files,
                             capture_output=True, text=True, timeout=300, check=False)
    except (OSError, subprocess.TimeoutExpired) as failure:
        raise SystemExit(f"frontend: imports not checked: node did not run: {failure}") from failure
    if run.returncode != 0:
        detail = (run.stderr.strip().splitlines() or ["no output"])[-1]
        raise SystemExit(f"frontend: imports not checked: {EDGES.name} exited {run.returncode}: {detail}")
    edges = json.loads(run.stdout)
    return {pathlib.Path(p): {pathlib.Path(t) for t in targets} for p, targets in edges.items()}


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
    frontend = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else FRONTEND.resolve()
    graph = import_graph(frontend)
    found = cycles(graph)
    for component in found:
        chain = " -> ".join(p.relative_to(frontend).as_posix() for p in path_within(graph, component))
        print(f"frontend: import cycle: {chain}", file=sys.stderr)
    if found:
        print(f"{len(found)} import cycle(s) in the front end: move what both sides need into a module below both",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

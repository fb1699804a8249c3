#!/usr/bin/python3
"""Checks the include rules of storage and of the layers above it.

1. The folders of storage/ form a hierarchy: no folder includes, directly or around a longer
   loop, a folder that includes it. The files at storage/'s root count each on their own:
   errors.h sits below every folder, graph_store.h (the front door) above every folder.
2. py/, query/ and markdown/ include from storage only the front door and the few headers its
   callers hand values of: the snapshot and its node probe (a query's reads of reached nodes), the
   table cache, the error headers and the URI header.
3. The staging internals (taking an LSN, memtable keys, the label dictionary) are named nowhere
   outside storage/, tests included.

For rules 1 and 2, tests, fuzz targets and test tools (`tests/`, `fuzz/`, `testing/`) may reach
inside and are not checked. `--picture` prints the folder graph of storage/ (folder -> folders it includes).
Run from anywhere; exits 1 with one line per broken rule.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"(storage/[^"]+)"', re.M)
EXEMPT_DIRS = {"tests", "fuzz", "testing"}
UPPER = ("py", "query", "markdown")
DOOR = {
    "storage/graph_store.h",
    "storage/read/snapshot.h",
    "storage/read/node_probe.h",
    "storage/cache/sst_cache.h",
    "storage/errors.h",
    "storage/sst/errors.h",
    "storage/namespace/uri.h",
}
# Split so that this file does not name what it forbids.
FORBIDDEN = ["take" + "_lsn", "Mem" + "Key", "label" + "_dict()"]
SOURCE = (".h", ".cpp", ".py", ".c", ".hpp")


def tracked_files():
    out = subprocess.run(["git", "-C", ROOT, "ls-files"], check=True, capture_output=True, text=True).stdout
    return [p for p in out.splitlines() if os.path.isfile(os.path.join(ROOT, p))]


def exempt(path):
    return any(part in EXEMPT_DIRS for part in path.split("/")[:-1])


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def storage_unit(path):
    """The node of the folder graph a storage path belongs to."""
    parts = path.split("/")
    if len(parts) == 2:  # a file at storage/'s root: its own node, named by its stem
        return os.path.splitext(parts[1])[0] + ".h"
    return parts[1] + "/"


def storage_graph(files):
    graph = {}
    for path in files:
        if not path.startswith("storage/") or not path.endswith((".h", ".cpp")) or exempt(path):
            continue
        src = storage_unit(path)
        graph.setdefault(src, set())
        for inc in INCLUDE.findall(read(path)):
            dst = storage_unit(inc)
            if dst != src:
                graph[src].add(dst)
                graph.setdefault(dst, set())
    return graph


def cycles(graph):
    """Strongly connected components with more than one node (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    files = tracked_files()
    graph = storage_graph(files)
    if "--picture" in sys.argv:
        for src in sorted(graph):
            print(f"{src:16} -> {' '.join(sorted(graph[src])) or '-'}")
        return 0

    faults = []
    for component in cycles(graph):
        pairs = [f"{a} -> {b}" for a in component for b in sorted(graph[a]) if b in component]
        faults.append("storage folders include each other: " + ", ".join(pairs))
    for src, dsts in sorted(graph.items()):
        if "graph_store.h" in dsts:
            faults.append(f"storage/{src} includes the front door, which sits above every storage folder")

    for path in files:
        top = path.split("/")[0]
        if top == "storage" or not path.endswith(SOURCE) or path == "scripts/check_includes.py":
            continue
        text = read(path)
        if top in UPPER and not exempt(path):
            for inc in INCLUDE.findall(text):
                if inc not in DOOR:
                    faults.append(f"{path} includes {inc}; above storage use storage/graph_store.h")
        for word in FORBIDDEN:
            if word in text:
                faults.append(f"{path} names {word}, which belongs inside storage/")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

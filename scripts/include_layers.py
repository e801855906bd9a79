#!/usr/bin/env python3
"""Checks the #include edges of the sources against the layers, and finds include cycles.

Usage: include_layers.py [--list] [SOURCE_DIR]

A file's module is its folder and its name without the extension (textio/unit for unit.h and
unit.cc), so that a header and its source count as one: unit.h including reader.h while
reader.cc includes unit.h is a cycle between the modules textio/unit and textio/reader. Every
quoted include "folder/name.h" is an edge from the including file's module to the included one.

Fails (exit status 1) when
  - a folder includes a folder it may not reach (LAYERS below: each folder lists what it may
    include besides itself), or
  - the modules, inside one folder or across folders, include each other in a cycle (other than
    the KNOWN_CYCLES below).
With --list, prints the edges of each folder first.
"""
import os
import re
import sys

# What each folder may include besides itself. Tests of a folder (*_test.cc) may include the
# test support too.
LAYERS = {
    "port": set(),
    "textio": {"port"},
    "runtime": {"port", "textio"},
    "engine": {"port"},
    "driver": {"port", "textio", "runtime", "engine"},
    # The extension module: nothing of the runtime or the driver, which can end the process.
    "python": {"port", "textio", "engine"},
    "tests": {"port", "textio", "runtime", "engine", "driver"},
    "bench": {"port", "textio", "runtime", "engine", "driver"},
    "fuzz": {"port", "textio", "runtime", "engine", "driver"},
}
# Cycles that are known and stand for now; each is reported but does not fail the check. Delete
# an entry once its cycle is gone.
KNOWN_CYCLES = []
SOURCE_SUFFIXES = (".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def module_of(path):
    """textio/unit.cc -> textio/unit; tests/support/program.h -> tests/support/program."""
    return os.path.splitext(path)[0]


def folder_of(path):
    return path.split("/", 1)[0]


def sources(root):
    for folder in LAYERS:
        for directory, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/"), full


def edges_of(root):
    """{(from module, to module): [including file, ...]} for every quoted include."""
    edges = {}
    for relative, full in sources(root):
        with open(full, encoding="utf-8") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            if folder_of(included) not in LAYERS:
                continue  # a generated or system header
            key = (module_of(relative), module_of(included))
            if key[0] != key[1]:
                edges.setdefault(key, []).append(relative)
    return edges


def cycles(edges):
    """The strongly connected components of more than one module (Tarjan's algorithm)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        # Iterative depth-first search, so that long chains need no deep recursion.
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def layering_faults(edges):
    faults = []
    for (a, b), files in sorted(edges.items()):
        source, target = folder_of(a), folder_of(b)
        if source == target:
            continue
        allowed = set(LAYERS[source])
        if any(f.endswith("_test.cc") for f in files):
            allowed.add("tests")
        if target not in allowed:
            faults.append("%s includes %s (%s may not reach %s)" % (", ".join(files), b + ".h",
                                                                   source, target))
    return faults


def main():
    args = [a for a in sys.argv[1:] if a != "--list"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    edges = edges_of(root)
    if "--list" in sys.argv:
        for folder in LAYERS:
            inside = sorted((a, b) for a, b in edges if folder_of(a) == folder)
            print("%s: %d edges" % (folder, len(inside)))
            for a, b in inside:
                print("  %s -> %s" % (a, b))
    faults = layering_faults(edges)
    for component in cycles(edges):
        if component in KNOWN_CYCLES:
            print("known include cycle: " + " <-> ".join(component))
        else:
            faults.append("include cycle: " + " <-> ".join(component))
    for fault in faults:
        print(fault)
    print("%d modules, %d edges, %d faults" %
          (len({m for e in edges for m in e}), len(edges), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the layers of src/: every source includes only headers of its own
layer or of the layers below it, the include graph of the files has no
cycle, and each layer's library in src/CMakeLists.txt links only libraries
of the layers below it. Exits 1 with one line per fault.

    app -> pipeline -> stats, io -> numeric -> base
"""
import os
import re
import sys

BELOW = {
    "base": set(),
    "numeric": {"base"},
    "io": {"numeric", "base"},
    "stats": {"numeric", "base"},
    "pipeline": {"stats", "io", "numeric", "base"},
    "app": {"pipeline", "stats", "io", "numeric", "base"},
}

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
faults = []
graph = {}

for layer in BELOW:
    folder = os.path.join(root, layer)
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".h", ".cpp", ".inc")):
            continue
        path = f"{layer}/{name}"
        graph[path] = []
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                target = m.group(1)
                parts = target.split("/")
                if len(parts) != 2 or parts[0] not in BELOW:
                    faults.append(f"{path}:{number}: include \"{target}\" is not a layer's header")
                    continue
                if parts[0] != layer and parts[0] not in BELOW[layer]:
                    faults.append(f"{path}:{number}: {layer} includes {target}, a layer above it or beside it")
                graph[path].append(target)

# Cycles among the files, by depth-first search.
state = {}


def visit(node, trail):
    state[node] = 1
    for nxt in graph.get(node, []):
        if state.get(nxt) == 1:
            faults.append("include cycle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
        elif nxt in graph and not state.get(nxt):
            visit(nxt, trail + [nxt])
    state[node] = 2


for node in graph:
    if not state.get(node):
        visit(node, [node])

# The libraries' links.
with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
    cmake = f.read()
for m in re.finditer(r"target_link_libraries\(\s*zarn_(\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)", cmake):
    layer, links = m.group(1), m.group(2).split()
    if layer not in BELOW:
        continue
    for link in links:
        lm = re.match(r"zarn_(\w+)$", link)
        if lm and lm.group(1) not in BELOW[layer]:
            faults.append(f"src/CMakeLists.txt: zarn_{layer} links {link}, a layer that is not below it")
for layer in BELOW:
    if not re.search(rf"add_library\(zarn_{layer}\b", cmake):
        faults.append(f"src/CMakeLists.txt: no library zarn_{layer}")

for fault in faults:
    print(fault)
if faults:
    sys.exit(1)
print(f"layers: {len(graph)} files in {len(BELOW)} layers, no include back up, no cycle, links downward only")

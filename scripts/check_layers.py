#!/usr/bin/env python3
"""Fails when a file includes a header of a higher library than its own, or a library depends on one that
is not below it (which also rules out any cycle).

The layers are the qrn_library calls of the top CMakeLists.txt, lowest first; a library's folders are
its FOLDERS, or the folder named like it. Files under src/<folder> and tests/<folder> belong to that
folder's library; tests/support is shared and sits with the lowest one.
"""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def layers():
    text = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
    text = re.sub(r"#[^\n]*", "", text)
    order = []
    for m in re.finditer(r"qrn_library\(([^)]*)\)", text):
        words = m.group(1).split()
        name, folders, deps, key = words[0], [], [], None
        for w in words[1:]:
            if w in ("FOLDERS", "DEPS"):
                key = w
            elif key == "FOLDERS":
                folders.append(w)
            elif key == "DEPS":
                deps.append(w)
        order.append((name, folders or [name], deps))
    return order


def main():
    order = layers()
    rank, library = {}, {}
    bad = 0
    seen = set()
    for i, (name, folders, deps) in enumerate(order):
        for d in deps:
            # Imported targets (ZLIB::ZLIB) are outside the layers; a project library must come earlier.
            if "::" not in d and d not in seen:
                bad += 1
                print(f"CMakeLists.txt: library {name} depends on {d}, which is not a lower library")
        seen.add(name)
        for f in folders:
            rank[f], library[f] = i, name
    rank["support"], library["support"] = 0, "tests/support"
    by_length = sorted(rank, key=len, reverse=True)

    def folder_of(path):
        for f in by_length:
            if path == f or path.startswith(f + "/"):
                return f
        return None

    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for top in ("src", "tests"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, os.path.join(root, top))
                own = folder_of(os.path.dirname(rel))
                if own is None:
                    continue
                with open(full, encoding="utf-8", errors="replace") as handle:
                    for number, line in enumerate(handle, 1):
                        m = include.match(line)
                        if not m:
                            continue
                        target = folder_of(os.path.dirname(m.group(1)))
                        if target is not None and rank[target] > rank[own]:
                            bad += 1
                            print(f"{top}/{rel}:{number}: {library[own]} ({own}) includes "
                                  f"{m.group(1)} of the higher {library[target]} ({target})")
    if bad:
        print(f"{bad} include(s) reach a higher layer; see the layer table in CONTRIBUTING.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

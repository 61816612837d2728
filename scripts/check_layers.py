#!/usr/bin/env python3
"""The layer check (CONTRIBUTING.md). Fails when

- a source under src/ includes a header of a higher library, or of a later folder of its own library (the
  FOLDERS of one library are ranked in their order: core < text < platform);
- a test under tests/ includes a header of a higher library (a test may use every folder of its own library;
  tests/support sits with the lowest library);
- a library's DEPS and the libraries its sources include disagree: each library included must be listed,
  each library listed must be included, and all must be lower;
- headers and sources of one library include one another in a circle (a header and the source of the same
  name are one unit), except within the circles of KNOWN_CIRCLES, which are yet to be broken;
- a source defines a member of a class that a header of another library declares: the class's callers would
  reach that library's code without including any of it, so the two libraries would call each other in a
  circle that no include shows (a lower library that needs a higher service declares a hook or an interface
  instead, and the higher one implements it in a class of its own).

The layers are the qrn_library calls of the top CMakeLists.txt, lowest first; a library's folders are its
FOLDERS, or the folder named like it; a file belongs to the library of the top folder of its path. A
library whose folders hold no code is not made, so it may list no DEPS. Imported targets (ZLIB::ZLIB) in DEPS are not checked.

With --objects BUILD it reads the built objects of each library instead (nm over
BUILD/CMakeFiles/<library>_objects.dir) and fails on a symbol that a library's code needs and only a higher
library defines: a call that no include shows (a function declared in one library and defined in another, an
extern declaration). A lower library that needs a higher service reaches it through a hook or an interface it
declares, and such calls need no symbol.

Usage: check_layers.py [source tree]   (default: the tree this script lives in)
       check_layers.py --objects BUILD [source tree]
"""
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")

# Units that include one another today; a circle that reaches beyond one of these sets fails.
KNOWN_CIRCLES = [
    {"core/Ascii", "core/Bytes", "core/DebuggableException", "core/Streams", "core/Text", "core/UString"},
    {"text/CharacterSet", "text/CharacterSetNames"},
    {"platform/FileErrors", "platform/FileLocation"},
    {"log/LogManager", "log/NamedLog"},
    {"net/IPAddress", "net/SocketAddress"},
    {"net/URL", "net/URLInfo", "net/URLPath", "net/URLQueryBuilder"},
    {"formats/XercesInitialization", "formats/internal/XercesStart"},
    {"formats/SAXParser", "formats/internal/SAXHandler"},
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# A class or struct with a body (not a forward declaration), and a member defined at the start of a line.
CLASS_BODY = re.compile(r"^\s*(?:class|struct)\s+(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{", re.M)
MEMBER_DEFINITION = re.compile(r"^(?:[A-Za-z_][\w:<>,*& ]*?[\s*&])?(\w+)::(~?\w+)\s*\(", re.M)


def read_layers(root):
    """[(name, folders, deps)] in the order of the qrn_library calls."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as handle:
        text = re.sub(r"#[^\n]*", "", handle.read())
    order = []
    for m in re.finditer(r"\bqrn_library\(([^)]*)\)", text):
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


def includes_of(path):
    """[(line number, included name)] of the quoted includes of a file."""
    found = []
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            m = INCLUDE.match(line)
            if m:
                found.append((number, m.group(1)))
    return found


def source_files(top):
    for dirpath, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(dirpath, name)
                yield full, os.path.relpath(full, top).replace(os.sep, "/")


def circles(graph):
    """The strongly connected sets of more than one unit (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.add(member)
                    if member == node:
                        break
                if len(group) > 1:
                    found.append(group)
    return found


def foreign_members(src, folder_of, library_of):
    """Members defined in a source of another library than the header that declares their class."""
    declared = {}  # class name -> headers (relative to src) that give it a body
    sources = []
    for full, rel in source_files(src):
        own = folder_of(os.path.dirname(rel))
        if own is None:
            continue
        with open(full, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        if rel.endswith((".h", ".hpp")):
            for m in CLASS_BODY.finditer(text):
                declared.setdefault(m.group(1), set()).add(rel)
        else:
            sources.append((rel, library_of[own], text))
    problems = []
    for rel, lib, text in sources:
        reported = set()
        for m in MEMBER_DEFINITION.finditer(text):
            headers = declared.get(m.group(1), ())
            if len(headers) != 1:
                continue  # no class of a header, or namesakes: nothing certain to say
            header = next(iter(headers))
            other = library_of[folder_of(os.path.dirname(header))]
            if other == lib or (m.group(1), header) in reported:
                continue
            reported.add((m.group(1), header))
            line = text.count("\n", 0, m.start()) + 1
            problems.append(f"src/{rel}:{line}: {lib} defines {m.group(1)}::{m.group(2)}, a member of a class "
                            f"of {other} ({header}): its callers would reach {lib} through no include")
    return problems


def check(root):
    """The problems found, one line each."""
    problems = []
    order = read_layers(root)
    library_rank, folder_rank, library_of = {}, {}, {}
    for i, (name, folders, _) in enumerate(order):
        library_rank[name] = i
        for j, f in enumerate(folders):
            folder_rank[f], library_of[f] = j, name

    def folder_of(path):
        top = path.split("/", 1)[0]
        return top if top in library_of else None

    src = os.path.join(root, "src")
    included = {name: {} for name, _, _ in order}  # library -> {included library: first place}
    holds_code = set()
    graph = {}
    for full, rel in source_files(src):
        own = folder_of(os.path.dirname(rel))
        if own is None:
            continue
        lib = library_of[own]
        if os.path.basename(rel) != "main.cpp":
            holds_code.add(lib)
        unit = os.path.splitext(rel)[0]
        graph.setdefault(unit, set())
        for number, name in includes_of(full):
            target = folder_of(os.path.dirname(name))
            if target is None:
                continue
            where = f"src/{rel}:{number}"
            other = library_of[target]
            if library_rank[other] > library_rank[lib]:
                problems.append(f"{where}: {lib} ({own}) includes {name} of the higher library {other}")
            elif other == lib and folder_rank[target] > folder_rank[own]:
                problems.append(f"{where}: {own} includes {name} of the higher folder {target} of {lib}")
            elif other != lib:
                included[lib].setdefault(other, where)
            if other == lib and os.path.exists(os.path.join(src, name)):
                target_unit = os.path.splitext(name)[0]
                if target_unit != unit:
                    graph[unit].add(target_unit)

    tests = os.path.join(root, "tests")
    lowest = order[0][0] if order else None
    for full, rel in source_files(tests):
        directory = os.path.dirname(rel)
        if directory == "support" or directory.startswith("support/"):
            lib, own = lowest, "support"
        else:
            own = folder_of(directory)
            if own is None:
                continue
            lib = library_of[own]
        for number, name in includes_of(full):
            target = folder_of(os.path.dirname(name))
            if target is None:
                continue
            other = library_of[target]
            if library_rank[other] > library_rank[lib]:
                problems.append(f"tests/{rel}:{number}: a test of {lib} ({own}) includes {name} "
                                f"of the higher library {other}")

    seen = set()
    for name, _, deps in order:
        listed = [d for d in deps if "::" not in d]
        for d in listed:
            if d not in library_rank:
                problems.append(f"CMakeLists.txt: {name} lists {d}, which is no library")
            elif d not in seen:
                problems.append(f"CMakeLists.txt: {name} lists {d}, which is not a lower library")
        seen.add(name)
        if name not in holds_code:
            if listed:
                problems.append(f"CMakeLists.txt: {name} holds no code yet, so it lists no DEPS "
                                f"(it lists {' '.join(listed)})")
            continue
        for d, where in sorted(included[name].items(), key=lambda item: library_rank[item[0]]):
            if d not in listed:
                problems.append(f"CMakeLists.txt: {name} does not list {d}, which {where} includes")
        for d in listed:
            if d in library_rank and d not in included[name]:
                problems.append(f"CMakeLists.txt: {name} lists {d}, which none of its sources includes")

    problems.extend(foreign_members(src, folder_of, library_of))

    for group in circles(graph):
        if not any(group <= known for known in KNOWN_CIRCLES):
            problems.append("src: these include one another in a circle: " + ", ".join(sorted(group)))
    return problems


def symbols_of(objects):
    """(defined, needed): the external symbols the objects define and those they leave undefined, each
    with the first object naming it."""
    defined, needed = {}, {}
    for start in range(0, len(objects), 200):
        out = subprocess.run(["nm", "-A", "-g"] + objects[start:start + 200], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            words = line.split()
            if len(words) < 2:
                continue
            kind, symbol, where = words[-2], words[-1], line.split(":", 1)[0]
            if kind == "U":
                needed.setdefault(symbol, where)
            elif kind not in ("w", "v"):
                defined.setdefault(symbol, where)
    return defined, needed


def check_objects(root, build):
    """The symbols a library needs that only a higher library defines, one line each."""
    order = [name for name, _, _ in read_layers(root)]
    per_library = {}
    for name in order:
        folder = os.path.join(build, "CMakeFiles", f"{name}_objects.dir")
        objects = sorted(os.path.join(d, f) for d, _, files in os.walk(folder) for f in files if f.endswith(".o"))
        if objects:
            per_library[name] = symbols_of(objects)
    if not per_library:
        return [f"{build}: no objects of any library (build the libraries first)"]
    problems, below = [], set()
    for name in order:
        if name not in per_library:
            continue
        below |= set(per_library[name][0])
        for symbol, where in sorted(per_library[name][1].items()):
            if symbol in below:
                continue
            higher = [h for h in order[order.index(name) + 1:] if h in per_library and symbol in per_library[h][0]]
            if higher:
                shown = subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()
                problems.append(f"{os.path.relpath(where, build)}: {name} needs {shown or symbol}, which only "
                                f"the higher library {higher[0]} defines")
    return problems


def main(argv):
    args = argv[1:]
    build = None
    if args[:1] == ["--objects"] and len(args) > 1:
        build, args = os.path.abspath(args[1]), args[2:]
    root = os.path.abspath(args[0]) if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root) if build is None else check_objects(root, build)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layer problem(s); see the layer table in CONTRIBUTING.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

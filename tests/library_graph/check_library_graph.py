#!/usr/bin/env python3
"""Fails when the project's own libraries (targets named skelda_*) refer to each other in a cycle.

Static libraries that depend on each other link only because the linker sees them repeated; a
graph without cycles keeps every library's dependencies declared and one link order that works.

    check_library_graph.py --source DIR [--cmake-arg -DX=Y ...]   configure DIR into a temporary
                                                                   folder and check its graph
    check_library_graph.py --dot FILE                              check a graph CMake wrote
    check_library_graph.py --self-test                             check the cycle finder itself

With --build DIR (and --nm NM), the archives built in DIR are read as well: every symbol a
library's objects call that another of the project's libraries defines must come from a library
it links, directly or through others. A call the graph does not show (into a library above, say)
would otherwise link only because the program happens to name both libraries.

With --source, every file under the source's src/ is read as well: a folder holds one library
(the build records each library's folder), and a file may include a header of its own library
or of a library its library links, directly or through others; an include of any other
library's header compiles only because every library sees the whole of src/, and hides a
dependency the graph does not show.

ALLOWED lists single edges that are still known to close a cycle; each is named with the reason
it stays and is not reported. An allowed edge that no longer exists is reported, so the list
cannot outlive its reason.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

PREFIX = "skelda_"

# (from, to): why the edge is still there. Empty: the libraries form a graph without cycles.
ALLOWED = {}

# (including file, included header), paths under src/: why the include is still there.
INCLUDE_ALLOWED = {
    ("replication/leader/replication_runtime.cpp", "server/endpoint_session.h"):
        "the leader runtime keeps its replicas as the server's sessions and moves their push, "
        "firehose queue, output, transaction and parked state itself (fields only, no calls); "
        "a session type of its own would be a redesign of the session",
}

LIBRARY_FOLDERS_FILE = "skelda_library_folders.txt"

_NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]*)"')
_EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def parse_dot(text):
    """Returns {target: set of targets it links}, for the skelda_* targets only."""
    names = {}
    edges = []
    for line in text.splitlines():
        m = _NODE.match(line)
        if m:
            names[m.group(1)] = m.group(2)
            continue
        m = _EDGE.match(line)
        if m:
            edges.append((m.group(1), m.group(2)))
    graph = {n: set() for n in names.values() if n.startswith(PREFIX)}
    for a, b in edges:
        na, nb = names.get(a, ""), names.get(b, "")
        if na.startswith(PREFIX) and nb.startswith(PREFIX):
            graph[na].add(nb)
    return graph


def find_cycles(graph, allowed=()):
    """Every strongly connected group of two or more targets (or a target linking itself), each
    as one cycle through it, after dropping the allowed edges. Deterministic: sorted names."""
    g = {a: sorted(b for b in bs if (a, b) not in allowed) for a, bs in graph.items()}
    for bs in list(g.values()):
        for b in bs:
            g.setdefault(b, [])
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def strongconnect(v):
        # Iterative Tarjan: the graphs are small, but a recursion limit is no reason to fail.
        work = [(v, 0)]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, i = work[-1]
            if i < len(g[node]):
                work[-1] = (node, i + 1)
                w = g[node][i]
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, 0))
                elif w in on_stack:
                    low[node] = min(low[node], index[w])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1 or node in g[node]:
                    groups.append(sorted(group))

    for v in sorted(g):
        if v not in index:
            strongconnect(v)
    return [(grp, cycle_through(g, grp)) for grp in sorted(groups)]


def cycle_through(g, group):
    """One cycle inside a strongly connected group, starting and ending at its first member."""
    members = set(group)
    start = group[0]
    # Breadth-first from start back to start, inside the group: the shortest such cycle.
    prev = {}
    frontier = [start]
    seen = set()
    while frontier:
        nxt = []
        for v in frontier:
            for w in g[v]:
                if w not in members:
                    continue
                if w == start:
                    path = [v]
                    while path[-1] != start:
                        path.append(prev[path[-1]])
                    return list(reversed(path)) + [start]
                if w not in seen:
                    seen.add(w)
                    prev[w] = v
                    nxt.append(w)
        frontier = nxt
    return group + [start]  # not reached for a real group


def check(graph, allowed=None):
    allowed = ALLOWED if allowed is None else allowed
    problems = []
    for group, cycle in find_cycles(graph, allowed):
        inner = sorted(f"{a} -> {b}" for a in group for b in graph[a] if b in group and (a, b) not in allowed)
        problems.append("cycle: " + " -> ".join(cycle) + "\n  links among " + ", ".join(group) + ":\n    "
                        + "\n    ".join(inner))
    for (a, b), why in sorted(allowed.items()):
        # A build that leaves either library out (the foundation-only one) says nothing of it.
        if a in graph and b in graph and b not in graph[a]:
            problems.append(f"allowed edge {a} -> {b} ({why}) no longer exists: remove it from ALLOWED")
    return problems


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for w in graph.get(todo.pop(), ()):
            if w not in seen:
                seen.add(w)
                todo.append(w)
    return seen


def archive_symbols(nm, archive):
    """(set of strongly defined symbols, {object: set of undefined symbols}) of one archive."""
    run = subprocess.run([nm, "-A", archive], capture_output=True, text=True, check=True)
    defined, undefined = set(), {}
    for line in run.stdout.splitlines():
        # archive:object:[address] type symbol
        parts = line.split()
        if len(parts) != 3:
            continue
        obj = parts[0].split(":")[1]
        if parts[-2] == "U":
            undefined.setdefault(obj, set()).add(parts[-1])
        elif len(parts) >= 3 and parts[-2] in ("T", "D", "B", "R", "S"):
            defined.add(parts[-1])
    return defined, undefined


def undeclared_links(graph, symbols):
    """Problems for calls from one library into another that the graph does not let it link.
    symbols: {library: (defined symbols, {object: undefined symbols})}."""
    defined_by, undefined_in = {}, {}
    for lib, (defs, undefs) in symbols.items():
        for sym in defs:
            defined_by.setdefault(sym, set()).add(lib)
        undefined_in[lib] = undefs
    problems = []
    for lib in sorted(undefined_in):
        allowed = reachable(graph, lib) | {lib}
        missing = {}
        for obj, syms in sorted(undefined_in[lib].items()):
            for sym in sorted(syms):
                owners = defined_by.get(sym, set())
                if owners and not owners & allowed:
                    missing.setdefault(tuple(sorted(owners)), []).append((obj, sym))
        for owners, uses in sorted(missing.items()):
            obj, sym = uses[0]
            problems.append(f"{lib} calls into {', '.join(owners)} without linking it: {len(uses)} "
                            f"symbol(s), e.g. {sym} from {obj}")
    return problems


def archives_in(build, graph):
    found = {}
    for root, _, files in os.walk(build):
        for f in files:
            if f.startswith("lib" + PREFIX) and f.endswith(".a") and f[3:-2] in graph:
                found[f[3:-2]] = os.path.join(root, f)
    return found


def graph_of_source(source, cmake_args):
    """(links graph, {library: folder under src/}) of the source configured with cmake_args."""
    with tempfile.TemporaryDirectory(prefix="skelda-library-graph-") as tmp:
        dot = os.path.join(tmp, "graph.dot")
        build = os.path.join(tmp, "build")
        cmd = ["cmake", "-S", source, "-B", build, f"--graphviz={dot}"] + cmake_args
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            raise SystemExit(f"configuring {source} failed")
        with open(dot) as f:
            graph = parse_dot(f.read())
        with open(os.path.join(build, LIBRARY_FOLDERS_FILE)) as f:
            return graph, parse_library_folders(f.read())


def parse_library_folders(text):
    """{library: folder} from the lines "<library> <folder>" the build records."""
    folders = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            folders[parts[0]] = parts[1]
    return folders


_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def read_sources(src):
    """{path under src/: text} of every file under src."""
    files = {}
    for root, _, names in os.walk(src):
        for name in names:
            path = os.path.join(root, name)
            try:
                with open(path, encoding="utf-8") as f:
                    files[os.path.relpath(path, src)] = f.read()
            except (UnicodeDecodeError, OSError):
                continue
    return files


def include_problems(graph, folders, files, allowed=None):
    """Problems for a folder holding two libraries and for a file including a header of a library
    its own library does not link. folders: {library: folder under src/}; files: {path: text}.
    A file of a folder without a library of this build (a configuration that leaves it out), and
    an include that names no file under src/ (a system or third-party header, one of the same
    folder by its bare name), say nothing."""
    allowed = INCLUDE_ALLOWED if allowed is None else allowed
    return [text for _, _, text in include_findings(graph, folders, files, allowed)]


def include_findings(graph, folders, files, allowed):
    """include_problems() as (file or folder, kind, text); kind is "two libraries", "unlinked"
    or "stale allowed"."""
    problems = []
    library_of = {}
    for lib, folder in sorted(folders.items()):
        if folder.startswith(".."):
            continue
        if folder in library_of:
            problems.append((folder, "two libraries", f"src/{folder} holds two libraries, {library_of[folder]} "
                             f"and {lib}: give the lower one a folder of its own"))
            continue
        library_of[folder] = lib
    for path in sorted(files):
        lib = library_of.get(os.path.dirname(path))
        if lib is None:
            continue
        reach = reachable(graph, lib) | {lib}
        for header in _INCLUDE.findall(files[path]):
            if header not in files:
                continue
            owner = library_of.get(os.path.dirname(header))
            if owner is None or owner in reach:
                continue
            if (path, header) in allowed:
                continue
            problems.append((path, "unlinked",
                             f"src/{path} ({lib}) includes {header} of {owner}, which {lib} does not link"))
    for (path, header), why in sorted(allowed.items()):
        # Whether the include is still written, whatever this build leaves out.
        if header not in _INCLUDE.findall(files.get(path, "")):
            problems.append((path, "stale allowed", f"allowed include {path} -> {header} ({why}) is no "
                             "longer there: remove it from INCLUDE_ALLOWED"))
    return problems


SELF_TEST_CASES = [
    # (name, edges, allowed, expected cycles)
    ("no edges", {"skelda_a": []}, {}, []),
    ("chain", {"skelda_a": ["skelda_b"], "skelda_b": ["skelda_c"]}, {}, []),
    ("diamond", {"skelda_a": ["skelda_b", "skelda_c"], "skelda_b": ["skelda_d"],
                 "skelda_c": ["skelda_d"]}, {}, []),
    ("self link", {"skelda_a": ["skelda_a"]}, {}, [["skelda_a", "skelda_a"]]),
    ("pair", {"skelda_a": ["skelda_b"], "skelda_b": ["skelda_a"]}, {},
     [["skelda_a", "skelda_b", "skelda_a"]]),
    ("three around, entered from outside",
     {"skelda_x": ["skelda_b"], "skelda_b": ["skelda_c"], "skelda_c": ["skelda_d"],
      "skelda_d": ["skelda_b"]}, {}, [["skelda_b", "skelda_c", "skelda_d", "skelda_b"]]),
    ("two separate cycles",
     {"skelda_a": ["skelda_b"], "skelda_b": ["skelda_a"], "skelda_c": ["skelda_d"],
      "skelda_d": ["skelda_c"]}, {},
     [["skelda_a", "skelda_b", "skelda_a"], ["skelda_c", "skelda_d", "skelda_c"]]),
    ("shortest cycle of a group",
     {"skelda_a": ["skelda_b", "skelda_c"], "skelda_b": ["skelda_c"], "skelda_c": ["skelda_a"]}, {},
     [["skelda_a", "skelda_c", "skelda_a"]]),
    ("allowed edge breaks the only cycle",
     {"skelda_a": ["skelda_b"], "skelda_b": ["skelda_a"]}, {("skelda_b", "skelda_a")}, []),
    ("allowed edge leaves another cycle",
     {"skelda_a": ["skelda_b"], "skelda_b": ["skelda_a", "skelda_c"], "skelda_c": ["skelda_a"]},
     {("skelda_b", "skelda_a")}, [["skelda_a", "skelda_b", "skelda_c", "skelda_a"]]),
]

SELF_TEST_DOT = '''digraph "x" {
    "node0" [ label = "skelda_app", shape = octagon ];
    "node1" [ label = "skelda_store", shape = octagon ];
    "node2" [ label = "Threads::Threads", shape = pentagon ];
    "node3" [ label = "skelda_hash", shape = octagon ];
    "node0" -> "node1" [ style = dotted ] // skelda_app -> skelda_store
    "node1" -> "node2" [ style = dotted ] // skelda_store -> Threads::Threads
    "node1" -> "node3" [ style = dotted ] // skelda_store -> skelda_hash
    "node3" -> "node1"  // skelda_hash -> skelda_store
    "node2" -> "node0"  // not ours: ignored
}
'''


# (name, links, {library: (defined, {object: undefined})}, libraries reported as calling unlinked)
LINK_CASES = [
    ("direct link", {"skelda_a": ["skelda_b"]},
     {"skelda_a": (set(), {"a.o": {"f"}}), "skelda_b": ({"f"}, {})}, []),
    ("through another library", {"skelda_a": ["skelda_b"], "skelda_b": ["skelda_c"]},
     {"skelda_a": (set(), {"a.o": {"g"}}), "skelda_b": (set(), {}), "skelda_c": ({"g"}, {})}, []),
    ("call upwards", {"skelda_a": ["skelda_b"]},
     {"skelda_a": ({"f"}, {}), "skelda_b": (set(), {"b.o": {"f"}})}, ["skelda_b"]),
    ("call sideways", {"skelda_x": ["skelda_a", "skelda_b"]},
     {"skelda_a": (set(), {"a.o": {"h"}}), "skelda_b": ({"h"}, {}), "skelda_x": (set(), {})}, ["skelda_a"]),
    ("defined twice, one linked", {"skelda_a": ["skelda_b"]},
     {"skelda_a": (set(), {"a.o": {"f"}}), "skelda_b": ({"f"}, {}), "skelda_c": ({"f"}, {})}, []),
    ("defined by none of ours", {"skelda_a": []}, {"skelda_a": (set(), {"a.o": {"memcpy"}})}, []),
    ("own symbol", {"skelda_a": []}, {"skelda_a": ({"f"}, {"a.o": {"f"}})}, []),
]


# (name, links, {library: folder}, {path: text}, allowed, expected (file or folder, kind) findings)
INCLUDE_CASES = [
    ("own folder and linked libraries, directly and through another",
     {"skelda_a": ["skelda_b"], "skelda_b": ["skelda_c"]},
     {"skelda_a": "a", "skelda_b": "b", "skelda_c": "c/low"},
     {"a/x.cpp": '#include "a/x.h"\n#include "b/y.h"\n  #  include "c/low/z.h"\n', "a/x.h": "",
      "b/y.h": "", "c/low/z.h": ""}, {}, []),
    ("a header of a library above",
     {"skelda_a": ["skelda_b"]}, {"skelda_a": "a", "skelda_b": "b"},
     {"a/x.h": "", "b/y.cpp": '#include "a/x.h"\n'}, {}, [("b/y.cpp", "unlinked")]),
    ("a header of a sibling, reached only by the program",
     {"skelda_p": ["skelda_a", "skelda_b"]}, {"skelda_p": "p", "skelda_a": "a", "skelda_b": "b"},
     {"a/x.h": '#include "b/y.h"\n', "b/y.h": ""}, {}, [("a/x.h", "unlinked")]),
    ("a subfolder is a folder of its own, either way",
     {"skelda_a": ["skelda_low"], "skelda_b": []},
     {"skelda_a": "a", "skelda_low": "a/low", "skelda_b": "b", "skelda_side": "b/side"},
     {"a/low/l.cpp": '#include "a/x.h"\n', "a/x.h": '#include "a/low/l.h"\n', "a/low/l.h": "",
      "b/y.cpp": '#include "b/side/s.h"\n', "b/side/s.h": ""},
     {}, [("a/low/l.cpp", "unlinked"), ("b/y.cpp", "unlinked")]),
    ("system, third-party, bare and commented-out names, and folders without a library",
     {"skelda_a": []}, {"skelda_a": "a"},
     {"a/x.cpp": '#include <b/y.h>\n#include "lua.h"\n#include "x.h"\n// #include "b/y.h"\n'
                 '#include "gone/z.h"\n', "a/x.h": "", "b/y.h": "", "lua.h": "",
      "b/w.cpp": '#include "a/x.h"\n'}, {}, []),
    ("two libraries in one folder", {"skelda_a": [], "skelda_b": []}, {"skelda_a": "a", "skelda_b": "a"},
     {}, {}, [("a", "two libraries")]),
    ("a library outside src/ has no folder there", {"skelda_a": [], "skelda_t": []},
     {"skelda_a": "a", "skelda_t": "../tests/t"}, {"a/x.cpp": ""}, {}, []),
    ("an allowed include",
     {"skelda_a": ["skelda_b"]}, {"skelda_a": "a", "skelda_b": "b"},
     {"a/x.h": "", "b/y.cpp": '#include "a/x.h"\n'}, {("b/y.cpp", "a/x.h"): "why"}, []),
    ("an allowed include that is gone",
     {"skelda_a": ["skelda_b"]}, {"skelda_a": "a", "skelda_b": "b"},
     {"a/x.h": "", "b/y.cpp": ""}, {("b/y.cpp", "a/x.h"): "why", ("b/gone.cpp", "a/x.h"): "why"},
     [("b/y.cpp", "stale allowed"), ("b/gone.cpp", "stale allowed")]),
    ("an allowed include in a build without the including library",
     {"skelda_a": []}, {"skelda_a": "a"},
     {"a/x.h": "", "b/y.cpp": '#include "a/x.h"\n'}, {("b/y.cpp", "a/x.h"): "why"}, []),
]


def self_test():
    failures = []
    for name, links, folders, files, allowed, expected in INCLUDE_CASES:
        graph = {a: set(b) for a, b in links.items()}
        got = [(subject, kind) for subject, kind, _ in include_findings(graph, folders, files, allowed)]
        if sorted(got) != sorted(expected):
            failures.append(f"includes, {name}: expected {expected}, got {got}")
    if parse_library_folders("skelda_a a\nskelda_b a/low\n\n") != {"skelda_a": "a", "skelda_b": "a/low"}:
        failures.append("parse_library_folders reads the recorded lines wrong")
    for name, links, symbols, expected in LINK_CASES:
        graph = {a: set(b) for a, b in links.items()}
        for lib in symbols:
            graph.setdefault(lib, set())
        got = sorted({p.split()[0] for p in undeclared_links(graph, symbols)})
        if got != expected:
            failures.append(f"links, {name}: expected {expected}, got {got}")
    for name, edges, allowed, expected in SELF_TEST_CASES:
        got = [c for _, c in find_cycles({a: set(b) for a, b in edges.items()}, set(allowed))]
        if got != expected:
            failures.append(f"{name}: expected {expected}, got {got}")
    parsed = parse_dot(SELF_TEST_DOT)
    want = {"skelda_app": {"skelda_store"}, "skelda_store": {"skelda_hash"}, "skelda_hash": {"skelda_store"}}
    if parsed != want:
        failures.append(f"parse_dot: expected {want}, got {parsed}")
    example = {("skelda_command", "skelda_scripting"): "an example edge"}
    stale = check({"skelda_command": set(), "skelda_scripting": set()}, example)
    if not any("no longer exists" in p for p in stale):
        failures.append(f"a vanished allowed edge is not reported: {stale}")
    partial = check({"skelda_command": set()}, example)
    if partial:
        failures.append(f"a build without one end of an allowed edge is faulted: {partial}")
    for f in failures:
        print("FAIL", f)
    return not failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source")
    ap.add_argument("--dot")
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--cmake-arg", action="append", default=[])
    ap.add_argument("--build", help="a build folder whose archives to read as well")
    ap.add_argument("--nm", default="nm")
    args = ap.parse_args()
    if args.self_test:
        ok = self_test()
        print("checker self-test:", "ok" if ok else "FAILED")
        return 0 if ok else 1
    folders = None
    if args.dot:
        with open(args.dot) as f:
            graph = parse_dot(f.read())
    elif args.source:
        graph, folders = graph_of_source(args.source, args.cmake_arg)
    else:
        ap.error("give --source, --dot or --self-test")
    if not graph:
        print("no skelda_* targets in the graph")
        return 1
    problems = check(graph)
    if folders is not None:
        if not folders:
            problems.append("the build recorded no library's folder")
        problems += include_problems(graph, folders, read_sources(os.path.join(args.source, "src")))
    if args.build:
        archives = archives_in(args.build, graph)
        if not archives:
            problems.append(f"no archives of the project's libraries in {args.build}")
        problems += undeclared_links(graph, {lib: archive_symbols(args.nm, path)
                                             for lib, path in archives.items()})
    for p in problems:
        print(p)
    print(f"{len(graph)} libraries, {sum(len(v) for v in graph.values())} links:",
          "no cycle" if not problems else "FAILED")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

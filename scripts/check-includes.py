#!/usr/bin/env python3
"""Checks every include against the modules each module and program declares.

Usage: check-includes.py --src SRC_DIR MANIFEST

MANIFEST is the modules.txt the configure step writes (one "KIND|NAME|FOLDER|SRCS|DEPS|TESTS|TEST_DEPS" line
per module or program, lists comma-separated). A quoted include "m/..." of a file in SRC_DIR/m/ is a use of
module m; an include of a generated "*.pb.h" is a use of proto. For each module:

  - its library code (SRCS and the headers of its folder they reach) uses exactly the modules in DEPS, and
    never includes GoogleTest;
  - its test code (TESTS and the folder's other headers) uses only itself, DEPS, testutil and TEST_DEPS, and
    every module of TEST_DEPS.

A header of another module that is not part of that module's library (bus/testenv.h) is compiled by the
file that includes it: the modules it includes must be linked by the includer (declared by it, or by a module
it declares), and they count as used.

A program's SRCS use exactly the modules in its DEPS. Prints one line per fault and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
TEST_FRAMEWORK = ("gtest/", "gmock/")


def mervok_names(deps):
    """The module names among declared dependencies (mervok_x gives x)."""
    return {d[len("mervok_"):] for d in deps if d.startswith("mervok_")}


def includes(path):
    """The (kind, name) of each include in a file: kind '"' or '<'."""
    with open(path, encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


class Checker:
    def __init__(self, src, units):
        self.src = os.path.realpath(src)
        self.units = units
        self.modules = {u["name"] for u in units if u["kind"] == "module"}
        self.faults = []
        self.deps = {u["name"]: mervok_names(u["deps"]) for u in units if u["kind"] == "module"}
        # The library files of each module: its sources and the headers of its folder they reach.
        self.lib = {}
        for u in units:
            if u["kind"] == "module":
                self.lib[u["name"]] = {os.path.realpath(f) for f in set(u["srcs"]) | self.reached_headers(u, u["srcs"])}

    def module_of(self, name):
        """The module a quoted include names, or None (a local or outside header)."""
        if name.endswith(".pb.h"):
            return "proto"
        first = name.split("/", 1)[0]
        if "/" in name and os.path.isfile(os.path.join(self.src, name)):
            return first
        return None

    def uses(self, files):
        """({module: first (file, include)} of the files' own includes, the same of the includes inside headers
        of other modules that are no part of their library). Such a header (a test header: bus/testenv.h) is
        compiled by its includer, so the modules it includes must be linked by the includer too."""
        direct, inner, seen, todo = {}, {}, set(files), [(f, True) for f in files]
        while todo:
            f, own = todo.pop()
            for kind, name in includes(f):
                if kind != '"':
                    continue
                m = self.module_of(name)
                if m is None:
                    continue
                (direct if own else inner).setdefault(m, (f, name))
                path = os.path.realpath(os.path.join(self.src, name))
                if m in self.lib and path not in self.lib[m] and path not in seen:
                    seen.add(path)
                    todo.append((path, False))
        return direct, inner

    def closure(self, mods):
        """The modules and every module their libraries declare, transitively."""
        out, todo = set(), list(mods)
        while todo:
            m = todo.pop()
            if m not in out:
                out.add(m)
                todo.extend(self.deps.get(m, ()))
        return out

    def reached_headers(self, unit, roots):
        """The headers of the unit's folder that the root files include, directly or through each other."""
        seen, todo = set(), list(roots)
        while todo:
            for kind, name in includes(todo.pop()):
                if kind != '"' or not name.startswith(unit["name"] + "/"):
                    continue
                path = os.path.join(unit["folder"], name.split("/", 1)[1])
                if os.path.isfile(path) and path not in seen:
                    seen.add(path)
                    todo.append(path)
        return seen

    def rel(self, path):
        return os.path.relpath(path, os.path.dirname(self.src))

    def check_used(self, unit, what, uses, allowed):
        direct, inner = uses
        suffix = " for its tests" if what == "tests" else ""
        for m, (f, name) in sorted(direct.items()):
            if m != unit["name"] and m not in allowed:
                self.faults.append(f'{self.rel(f)}: includes "{name}", but {unit["name"]} does not declare '
                                   f'mervok_{m}{suffix}')
        linked = self.closure(allowed)
        for m, (f, name) in sorted(inner.items()):
            if m != unit["name"] and m not in linked:
                self.faults.append(f'{self.rel(f)}: includes "{name}", which {unit["name"]} links neither directly '
                                   f'nor through what it declares{suffix}')

    def check_declared(self, unit, what, uses, declared):
        used = set(uses[0]) | set(uses[1])
        for m in sorted(declared):
            if m not in used:
                self.faults.append(f'{unit["name"]}: declares mervok_{m}{" for its tests" if what == "tests" else ""}'
                                   f' but includes none of its headers')

    def check_no_test_framework(self, files):
        for f in sorted(files):
            for kind, name in includes(f):
                if kind == '<' and name.startswith(TEST_FRAMEWORK):
                    self.faults.append(f"{self.rel(f)}: library code includes <{name}>")

    def run(self):
        for u in self.units:
            deps = mervok_names(u["deps"])
            lib = {os.path.realpath(f) for f in set(u["srcs"]) | self.reached_headers(u, u["srcs"])}
            used = self.uses(lib)
            self.check_used(u, "library", used, deps)
            self.check_declared(u, "library", used, deps)
            if u["kind"] != "module":
                continue
            self.check_no_test_framework(lib)
            headers = {os.path.realpath(os.path.join(u["folder"], f))
                       for f in os.listdir(u["folder"]) if f.endswith((".h", ".inc"))}
            tests = {os.path.realpath(f) for f in u["tests"]} | (headers - lib)
            test_deps = mervok_names(u["test_deps"])
            used_t = self.uses(tests)
            self.check_used(u, "tests", used_t, deps | test_deps | {"testutil", u["name"]})
            self.check_declared(u, "tests", used_t, test_deps)
        for m in sorted({d for u in self.units for d in u["deps"] + u["test_deps"]}):
            if m.startswith("mervok_") and m[len("mervok_"):] not in self.modules | {"proto"}:
                self.faults.append(f"{m} is declared but is not a module")
        return self.faults


def read_manifest(path):
    units = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            kind, name, folder, srcs, deps, tests, test_deps = line.split("|")
            split = lambda s: [x for x in s.split(",") if x]
            units.append({"kind": kind, "name": name, "folder": folder, "srcs": split(srcs), "deps": split(deps),
                          "tests": split(tests), "test_deps": split(test_deps)})
    return units


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--src", required=True, help="the src folder of the tree")
    p.add_argument("manifest")
    a = p.parse_args()
    faults = Checker(os.path.abspath(a.src), read_manifest(a.manifest)).run()
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include fault(s): the declarations are DEPS and TEST_DEPS in the module's "
              "CMakeLists.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

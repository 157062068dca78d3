#!/usr/bin/env python3
"""Checks that every include and every library link runs to its own floor or below.

The floors are read from cmake/layers.txt. Each C++ source and header of the tree belongs to the floor of
its folder (the longest listed prefix); test code (the top floor's folders, *_test.cpp and the folders of
tests and test programs beside the code) stands on the top floor. The check fails, naming the
file and the include, when:
  - a source includes a header of a higher floor,
  - program code includes test code,
  - a folder's library (q7_library in its CMakeLists.txt) links a library of a higher floor,
  - a folder that holds sources stands on no floor.

Usage: scripts/check_layers.py [--root DIR]
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if "--root" in sys.argv:
    ROOT = os.path.abspath(sys.argv[sys.argv.index("--root") + 1])
LAYERS = os.path.join(ROOT, "cmake", "layers.txt")
SKIP_DIRS = {".git", "build", ".ci", "scripts", "resources", "cmake"}
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".y")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LIBRARY = re.compile(r"q7_library\(\s*(\w+)([^)]*)\)", re.S)
# Test code: the top floor (testing/ holds all test support), and beside the program's code its tests and
# test programs. A header elsewhere is program code, whatever its name.
TEST_DIR_NAMES = {"run_test", "test_program", "test_scripts", "test_data"}
TEST_FILE = re.compile(r"_test\.cpp$")


def read_floors():
    floors = []
    with open(LAYERS, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, folders = line.partition(":")
            floors.append((name.strip(), folders.split()))
    prefixes = {}
    for level, (_, folders) in enumerate(floors):
        for folder in folders:
            prefixes[folder.rstrip("/")] = level
    return floors, prefixes


def floor_of_folder(path, prefixes):
    best = None
    for prefix, level in prefixes.items():
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, level)
    return None if best is None else best[1]


TEST_FLOOR_FOLDERS = []  # the folders of the top floor, filled by main


def is_test_code(path):
    if any(path == f or path.startswith(f + "/") for f in TEST_FLOOR_FOLDERS):
        return True
    parts = path.split("/")
    if any(p in TEST_DIR_NAMES or p.endswith("_test") for p in parts[:-1]):
        return True
    return bool(TEST_FILE.search(parts[-1]))


def sources():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT)
        dirnames[:] = [d for d in dirnames if not (rel_dir == "." and d in SKIP_DIRS) and not d.startswith(".")]
        for name in filenames:
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_dir, name))


def main():
    floors, prefixes = read_floors()
    top = len(floors) - 1
    TEST_FLOOR_FOLDERS.extend(f.rstrip("/") for f in floors[top][1])
    problems = []  # (what runs upward, why)

    def floor_of(path):
        return top if is_test_code(path) else floor_of_folder(path, prefixes)

    folders_without_floor = set()
    for path in sources():
        own = floor_of(path)
        if own is None:
            folders_without_floor.add(os.path.dirname(path))
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            if not os.path.exists(os.path.join(ROOT, included)):
                continue  # a generated header, or one beside the file
            if not is_test_code(path) and is_test_code(included):
                problems.append((f"{path} -> {included}", "program code includes test code"))
                continue
            target = floor_of(included)
            if target is not None and target > own:
                problems.append((f"{path} -> {included}",
                                 f"floor {floors[own][0]} includes floor {floors[target][0]}"))

    for folder in sorted(folders_without_floor):
        problems.append((f"{folder}/", "folder stands on no floor (cmake/layers.txt)"))

    # Libraries: q7_<name> belongs to the folder of the CMakeLists.txt that declares it.
    library_folder = {}
    declared = []
    for path in sources_cmake():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        folder = os.path.dirname(path)
        for name, args in LIBRARY.findall(text):
            library_folder["q7_" + name] = folder
            deps = []
            section = None
            for word in args.split():
                if word in ("DEPS", "PRIVATE_DEPS", "TEST_DEPS"):
                    section = word
                elif section in ("DEPS", "PRIVATE_DEPS") and word.startswith("q7_"):
                    deps.append(word)
            declared.append(("q7_" + name, path, deps))
    for library, path, deps in declared:
        own = floor_of(library_folder[library])
        for dep in deps:
            if dep not in library_folder:
                continue
            target = floor_of(library_folder[dep])
            if own is not None and target is not None and target > own:
                problems.append((f"{path}: {library} -> {dep}",
                                 f"library of floor {floors[own][0]} links floor {floors[target][0]}"))

    for key, message in sorted(set(problems)):
        print(f"check_layers: {key}: {message}")
    if problems:
        return 1
    print("check_layers: every include and link runs downward")
    return 0


def sources_cmake():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT)
        dirnames[:] = [d for d in dirnames if not (rel_dir == "." and d in SKIP_DIRS) and not d.startswith(".")]
        if "CMakeLists.txt" in filenames and rel_dir != ".":
            yield os.path.join(rel_dir, "CMakeLists.txt")


if __name__ == "__main__":
    sys.exit(main())

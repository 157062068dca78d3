#!/usr/bin/env python3
"""Runs the layer check on a scratch tree: it passes on downward includes and fails, naming the file and the
include, on an upward include, on program code that includes test code, on an upward library link and on a
folder without a floor."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def run(root, *options):
    done = subprocess.run([sys.executable, CHECK, "--root", root, *options], capture_output=True, text=True)
    return done.returncode, done.stdout


def scratch():
    root = tempfile.mkdtemp()
    write(root, "cmake/layers.txt", "low: low\nhigh: high\ntests: testing\n")
    write(root, "low/a.h", "#pragma once\n")
    write(root, "testing/support/a_support.h", '#include "high/b.h"\n')
    write(root, "low/a_test.cpp", '#include "high/b.h"\n#include "testing/support/a_support.h"\n')
    write(root, "high/b.h", '#include "low/a.h"\n')
    write(root, "low/CMakeLists.txt", "q7_library(low DEPS q7_base TEST_DEPS q7_high)\n")
    write(root, "high/CMakeLists.txt", "q7_library(high DEPS q7_low)\n")
    return root


failures = []


def expect(name, root, status, text=""):
    code, out = run(root)
    if code != status or text not in out:
        failures.append(f"{name}: status {code}, output:\n{out}")


root = scratch()
expect("downward includes and test code pass", root, 0, "runs downward")

write(root, "low/a.cpp", '#include "low/a.h"\n#include "high/b.h"\n')
expect("an upward include fails", root, 1, "low/a.cpp -> high/b.h: floor low includes floor high")

# Each case: one file written into a fresh scratch tree, and what the check must then name.
for name, path, text, told in [
    ("program code including test code fails", "high/c.cpp", '#include "testing/support/a_support.h"\n',
     "high/c.cpp -> testing/support/a_support.h"),
    ("a test-support header beside program code is program code", "low/c_test_support.h",
     '#include "high/b.h"\n', "low/c_test_support.h -> high/b.h: floor low includes floor high"),
    ("an upward link fails", "low/CMakeLists.txt", "q7_library(low DEPS q7_high)\n", "q7_low -> q7_high"),
    ("a folder without a floor fails", "other/d.cpp", "\n", "other/: folder stands on no floor"),
]:
    root = scratch()
    write(root, path, text)
    expect(name, root, 1, told)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("check_layers_test: all cases pass")

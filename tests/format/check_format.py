#!/usr/bin/env python3
"""Fails when a C++ source of the tree differs from what clang-format makes of
it with the tree's .clang-format. Test fixtures are left as they are.

usage: check_format.py SOURCE_DIR [CLANG_FORMAT]
"""
import os
import subprocess
import sys

FOLDERS = ["app", "bench", "classic", "console", "fuzz", "grf", "gtk", "patch", "platform", "tests", "tools", "vfs",
           "win32"]
SKIP = [os.path.join("tests", "fixtures"), os.path.join("tests", "guard", "fixture")]


def sources(root):
    for folder in FOLDERS:
        top = os.path.join(root, folder)
        for base, dirs, files in os.walk(top):
            rel = os.path.relpath(base, root)
            if any(rel == s or rel.startswith(s + os.sep) for s in SKIP):
                dirs[:] = []
                continue
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    yield os.path.join(base, name)


def main():
    root = sys.argv[1]
    tool = sys.argv[2] if len(sys.argv) > 2 else "clang-format"
    files = list(sources(root))
    if not files:
        print("check_format.py: no sources below " + root, file=sys.stderr)
        return 1
    unformatted = []
    for i in range(0, len(files), 64):
        batch = files[i:i + 64]
        run = subprocess.run([tool, "--dry-run", "-Werror", "--style=file"] + batch, capture_output=True, text=True)
        if run.returncode != 0:
            for line in run.stderr.splitlines():
                if "-Wclang-format-violations" in line:
                    unformatted.append(os.path.relpath(line.split(":", 1)[0], root))
    unformatted = sorted(set(unformatted))
    for name in unformatted:
        print(name + ": not clang-formatted (clang-format -i " + name + ")")
    print("%d files checked, %d not formatted" % (len(files), len(unformatted)))
    return 1 if unformatted else 0


if __name__ == "__main__":
    sys.exit(main())

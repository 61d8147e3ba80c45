#!/usr/bin/env python3
"""Holds the rule that the guarded folder (platform/guarded_folder.h) is the
one way to write or delete below the game folder: outside platform/ (and the
tests, benchmarks and fuzz targets) no source may create, open for writing,
rename, link or delete a file by path, except the call sites named in the
allow-list, each with its reason.

Usage: check_raw_disk_calls.py SOURCE_ROOT ALLOW_LIST

Every allow-list line is "FILE | TEXT": the call in FILE whose line holds
TEXT is allowed. A call that no line allows fails the check, and so does a
line that no longer allows any call, so that the list only ever names what is
really left.
"""
import os
import re
import sys

# Folders whose sources are checked (relative to the source root).
CHECKED = ["app", "classic", "grf", "gtk", "patch", "tools", "vfs"]
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")

# Calls that make, change or remove a file system entry by path, or open a
# file for writing.
# A free function call: not a member (a.rename(), b->remove(), C::link()),
# but ::name() and std::name() are.
FREE = r"(?:(?<![\w.>:])|(?<=[^\w]::)|(?<=^::)|(?<=std::))"
RAW_CALLS = [
    (r"\bO_(CREAT|WRONLY|RDWR|TRUNC|APPEND)\b", "open for writing"),
    (FREE + r"(freopen|fopen|fopen64)\s*\((?!.*,\s*\"rb?\"\s*\))", "fopen other than \"r\"/\"rb\""),
    (r"\b(std::)?o?fstream\b", "output file stream"),
    (FREE + r"(unlink|unlinkat|rmdir|remove|rename|renameat|renameat2|mkdir|mkdirat|symlink|symlinkat|link"
     r"|linkat|mknod|mknodat|mkfifo|mkfifoat|truncate|chmod|fchmodat|chown|lchown|fchownat|utime|utimes"
     r"|utimensat|mkstemp|mkostemp|mkstemps|mkdtemp|tmpfile|creat)\s*\(", "path-based system call"),
    (r"\b(fs|filesystem)::(remove|remove_all|rename|create_directory|create_directories|create_symlink"
     r"|create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|resize_file|permissions)\s*\(",
     "std::filesystem change"),
    (r"\barchive_write_disk", "libarchive disk writer"),
    # The platform layer's calls on exact paths (platform/file.h), which
    # bypass the guarded folder just as the system calls do.
    (r"\bFile::(create|openForWriting|openForUpdate)\s*\(", "platform::File opened for writing by path"),
    (r"\b(renamePath|deletePath|linkPath)\s*\(", "platform rename, link or delete by path"),
    (r"\bopenStream\s*\((?!.*,\s*\"rb?\"\s*\))", "openStream other than \"r\"/\"rb\""),
]
PATTERNS = [(re.compile(p), why) for p, why in RAW_CALLS]
# A declaration of a function that happens to be called remove/rename/link,
# and the includes.
DECLARATION = re.compile(r"^\s*(bool|int|void|static)\s+\w+\s*\(.*;\s*$|^\s*#\s*include")


def code_lines(path):
    """The lines of PATH without comments or string contents that could hide a call."""
    in_block = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if in_block:
                end = text.find("*/")
                if end < 0:
                    continue
                text = text[end + 2:]
                in_block = False
            text = re.sub(r"/\*.*?\*/", "", text)
            start = text.find("/*")
            if start >= 0:
                text = text[:start]
                in_block = True
            # Comments after code; "//" inside a string literal is rare enough here.
            cut = re.search(r"(?<!:)//", text)
            if cut:
                text = text[: cut.start()]
            yield number, line.strip(), text


def raw_calls(root):
    for folder in CHECKED:
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(base, name)
                relative = os.path.relpath(path, root)
                for number, original, text in code_lines(path):
                    if DECLARATION.match(text):
                        continue
                    for pattern, why in PATTERNS:
                        if pattern.search(text):
                            yield relative, number, original, why
                            break


def read_allow_list(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if " | " not in line:
                sys.exit(f"{path}:{number}: not \"FILE | TEXT\": {line}")
            file, text = (part.strip() for part in line.split(" | ", 1))
            entries.append([file, text, number, 0])
    return entries


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, allow_path = sys.argv[1], sys.argv[2]
    allowed = read_allow_list(allow_path)
    failures = []
    for file, number, original, why in raw_calls(root):
        match = [e for e in allowed if e[0] == file and e[1] in original]
        if match:
            for e in match:
                e[3] += 1
            continue
        failures.append(f"{file}:{number}: {why} outside the guarded folder: {original}")
    for file, text, number, uses in allowed:
        if uses == 0:
            failures.append(f"{allow_path}:{number}: allows nothing any more, remove it: {file} | {text}")
    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} problem(s). Write and delete below the game folder through "
              "platform/guarded_folder.h, or name the call in the allow-list with the reason it is safe.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

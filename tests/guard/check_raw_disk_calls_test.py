#!/usr/bin/env python3
"""The check finds the raw calls of a small fixture, passes over member calls,
comments and allowed lines, and names an allow-list line that allows nothing."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
fixture = os.path.join(here, "fixture")
allow = os.path.join(fixture, "fixture.allow")
run = subprocess.run([sys.executable, os.path.join(here, "check_raw_disk_calls.py"), fixture, allow],
                     capture_output=True, text=True)
found = sorted(int(line.split(":")[1]) for line in run.stdout.splitlines() if line.startswith("patch/writes.cpp:"))
with open(os.path.join(fixture, "patch", "writes.cpp")) as f:
    expected = sorted(n for n, line in enumerate(f, 1) if "// BAD" in line)
problems = []
if run.returncode != 1:
    problems.append(f"exit status {run.returncode}, expected 1")
if found != expected:
    problems.append(f"lines found {found}, expected {expected}")
if f"{allow}:3: allows nothing any more, remove it: patch/writes.cpp | ::rmdir(gone);" not in run.stdout:
    problems.append("the allow-list line that allows nothing is not named")
if problems:
    print(run.stdout + run.stderr)
    print("\n".join(problems))
    sys.exit(1)

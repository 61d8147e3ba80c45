#!/usr/bin/env python3
"""Runs every benchmark registered in BUILD/benchmarks/*.cmd, one after the
other, and prints one table of the BENCH-ROW lines they printed.

  run_benchmarks.py BUILD [NAME...]   (NAME: run only the benchmarks whose
                                       program name contains one of them)

Each benchmark's whole output goes to BUILD/bench-logs/PROGRAM.log. Exit
status 0 when every benchmark ran, printed its rows and met every goal; 1
otherwise."""
import glob
import json
import os
import shlex
import subprocess
import sys
import time


def fmt_seconds(v):
    return "-" if v is None else f"{v:.3f} s"


def ref_column(row):
    if row.get("ref_s") is None and row.get("ref_peak_mib") is not None:
        return f"{row['ref_peak_mib']:.1f} MiB"
    return fmt_seconds(row.get("ref_s"))


def fmt_ratio(row):
    m, lo, hi = row.get("ratio_median"), row.get("ratio_min"), row.get("ratio_max")
    if m is None:
        return "-"
    return f"{m:.2f} ({lo:.2f} to {hi:.2f})"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    wanted = sys.argv[2:]
    commands = sorted(glob.glob(os.path.join(build, "benchmarks", "*.cmd")))
    logs = os.path.join(build, "bench-logs")
    os.makedirs(logs, exist_ok=True)

    rows = []  # (program, row dict)
    problems = []
    for path in commands:
        program = os.path.basename(path)[: -len(".cmd")]
        if wanted and not any(w in program for w in wanted):
            continue
        with open(path) as f:
            argv = shlex.split(f.read())
        if not argv or not os.access(argv[0], os.X_OK):
            continue  # registered by an earlier configure, no longer built
        log = os.path.join(logs, program + ".log")
        print(f"bench: {program} (log: {log})", file=sys.stderr, flush=True)
        start = time.monotonic()
        found = 0
        with open(log, "w") as out:
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
            for line in proc.stdout:
                out.write(line)
                out.flush()
                if not line.startswith("BENCH-ROW "):
                    continue
                try:
                    row = json.loads(line[len("BENCH-ROW "):])
                except json.JSONDecodeError:
                    problems.append(f"{program}: unreadable row: {line.strip()}")
                    continue
                found += 1
                rows.append((program, row))
                print(f"  {row.get('name')}: ratio {fmt_ratio(row)}, met: {row.get('met')}", file=sys.stderr, flush=True)
            status = proc.wait()
        took = time.monotonic() - start
        print(f"  done in {took:.0f} s, exit {status}", file=sys.stderr, flush=True)
        if status != 0:
            problems.append(f"{program}: exit status {status} (see {log})")
        if found == 0:
            problems.append(f"{program}: printed no BENCH-ROW line (see {log})")

    header = ["benchmark", "ours", "reference", "ratio median (spread)", "runs", "peak MiB", "goal", "met"]
    table = [header]
    for program, row in rows:
        peak = row.get("peak_mib")
        table.append([
            str(row.get("name", program)),
            fmt_seconds(row.get("ours_s")) if row.get("ours_s") is not None or peak is None else f"{peak:.1f} MiB",
            ref_column(row),
            fmt_ratio(row),
            str(row.get("runs", "-")),
            "-" if peak is None else f"{peak:.1f}",
            str(row.get("goal", "")),
            "yes" if row.get("met") else "NO",
        ])
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for n, r in enumerate(table):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for p in problems:
        print(f"problem: {p}")
    unmet = sum(1 for _, r in rows if not r.get("met"))
    if unmet:
        print(f"{unmet} of {len(rows)} rows do not meet their goal")
    return 1 if problems or unmet or not rows else 0


if __name__ == "__main__":
    sys.exit(main())

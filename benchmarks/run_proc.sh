#!/usr/bin/env bash
# Runs the proc benchmarks (proc_map, proc_pool) in Orrinvex and in Python 3
# with concurrent.futures, several times each, and prints the median wall
# times and the ratio Orrinvex/Python.
#
#   benchmarks/run_proc.sh [runs]     (default: 5 runs)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
orrinvex="${ORRINVEX:-$here/../build/Orrinvex}"
runs="${1:-5}"
[ -x "$orrinvex" ] || { echo "no Orrinvex binary at $orrinvex (build first)" >&2; exit 1; }

exec python3 - "$here" "$orrinvex" "$runs" <<'PY'
import statistics, subprocess, sys, time

here, orrinvex, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def median_time(cmd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if done.returncode != 0 or done.stderr:
            sys.exit(f"{' '.join(cmd)} failed:\n{done.stderr.decode()}")
    return statistics.median(times)

print(f"{'benchmark':<10} {'Orrinvex':>9} {'Python':>9} {'O/Py':>7}")
for name in ["proc_map", "proc_pool"]:
    o = median_time([orrinvex, "launch", f"{here}/{name}.orx"])
    p = median_time(["python3", f"{here}/{name}.py"])
    print(f"{name:<10} {o:>8.3f}s {p:>8.3f}s {o / p:>7.2f}", flush=True)
PY

#!/usr/bin/env bash
# Runs the actor ring (ring.orx) and its Python peer (ring.py, threads and
# queues) with 2,000 and 10,000 actors, several times each, and prints the
# median wall and CPU (user + system) times, the ratio Orrinvex/Python of
# the wall times, the growth from 2,000 to 10,000 actors, and Orrinvex's
# peak resident size (all 10,000 actors are live and idle, parked on their
# mailboxes, while the counter travels). Times include starting the process
# and spawning the actors.
#
#   benchmarks/run_ring.sh [runs]     (default: 5 runs)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
orrinvex="${ORRINVEX:-$here/../build/Orrinvex}"
runs="${1:-5}"
[ -x "$orrinvex" ] || { echo "no Orrinvex binary at $orrinvex (build first)" >&2; exit 1; }

exec python3 - "$here" "$orrinvex" "$runs" <<'PY'
import os, re, statistics, subprocess, sys, tempfile, time

here, orrinvex, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
source = open(os.path.join(here, "ring.orx")).read()

def measure(cmd, expected):
    walls, cpus, peaks = [], [], []
    for _ in range(runs):
        start = time.perf_counter()
        child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = child.stdout.read(), child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        walls.append(time.perf_counter() - start)
        if status != 0 or err or not out.strip().endswith(str(expected).encode()):
            sys.exit(f"{' '.join(cmd)} failed:\n{out.decode()[-300:]}{err.decode()}")
        cpus.append(usage.ru_utime + usage.ru_stime)
        peaks.append(usage.ru_maxrss)
    return statistics.median(walls), statistics.median(cpus), max(peaks)

with tempfile.TemporaryDirectory() as work:
    results = {}
    print(f"median wall time of {runs} runs; the counter goes twice around the ring")
    print(f"{'actors':>7} {'Orrinvex':>9} {'(cpu)':>8} {'Python':>9} {'(cpu)':>8} {'O/Py':>6} "
          f"{'O peak RSS':>11}")
    for actors in (2000, 10000):
        program = os.path.join(work, f"ring{actors}.orx")
        with open(program, "w") as f:
            f.write(re.sub(r"(?m)^actors = \d+$", f"actors = {actors}", source))
        expected = 2 * (actors + 1) - 1
        o, o_cpu, peak = measure([orrinvex, "launch", program], expected)
        p, p_cpu, _ = measure(["python3", os.path.join(here, "ring.py"), str(actors)], expected)
        results[actors] = (o, p)
        print(f"{actors:>7} {o:>8.3f}s {o_cpu:>7.3f}s {p:>8.3f}s {p_cpu:>7.3f}s {o / p:>6.2f} "
              f"{peak / 1024:>9.1f} MB", flush=True)
    print(f"10,000 vs 2,000 actors: Orrinvex x{results[10000][0] / results[2000][0]:.2f}, "
          f"Python x{results[10000][1] / results[2000][1]:.2f} (5 times the messages)")
PY

#!/usr/bin/env bash
# Builds every interpreter benchmark into a native executable with
# `Orrinvex compile` and compares the executable's run time with `launch` of
# the same program (median of several runs each), after checking that both
# print the same. Also prints what each `compile` cost. Figures are kept in
# benchmarks/NATIVE.md.
#
#   benchmarks/run_native.sh [runs] [name...]   (default: 5 runs, every benchmark)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
# TIMING=cpu (default) measures the child's user + system CPU time, which
# stays meaningful on a machine shared with other work; TIMING=wall measures
# elapsed time. A native build takes minutes: this is not a test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
orrinvex="${ORRINVEX:-$here/../build/Orrinvex}"
runs="${1:-5}"
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(fib loop strings lists dicts capsules closures alloc)
fi
[ -x "$orrinvex" ] || { echo "no Orrinvex binary at $orrinvex (build first)" >&2; exit 1; }

exec python3 - "$here" "$orrinvex" "$runs" "${TIMING:-cpu}" "${names[@]}" <<'PY'
import math, os, resource, shutil, statistics, subprocess, sys, tempfile, time

here, orrinvex, runs, timing, names = (sys.argv[1], os.path.abspath(sys.argv[2]),
                                       int(sys.argv[3]), sys.argv[4], sys.argv[5:])

def timed(cmd, cwd):
    """(exit status, stdout, stderr, wall seconds, CPU seconds of it and its children)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done.returncode, done.stdout, done.stderr, elapsed, cpu

def median_time(cmd, cwd):
    times = []
    for _ in range(runs):
        code, out, err, wall, cpu = timed(cmd, cwd)
        if code != 0 or err:
            sys.exit(f"{' '.join(cmd)} failed:\n{err.decode()}")
        times.append(cpu if timing == "cpu" else wall)
    return statistics.median(times)

print(f"median {timing} time of {runs} runs; compile: wall / CPU of one build", flush=True)
print(f"{'benchmark':<10} {'compile':>16} {'launch':>9} {'native':>9} {'N/L':>6}", flush=True)
ratios = []
with tempfile.TemporaryDirectory(prefix="orx-native-bench-") as work:
    for name in names:
        shutil.copy(os.path.join(here, name + ".orx"), work)
        code, out, err, wall, cpu = timed(["env", "TMPDIR=" + work, orrinvex, "compile",
                                           name + ".orx", "./" + name], work)
        if code != 0:
            sys.exit(f"compile {name} failed:\n{out.decode()}{err.decode()}")
        launched = timed([orrinvex, "launch", name + ".orx"], work)
        native = timed(["./" + name], work)
        loaded = launched[1].split(b"\n", 1)[1] if launched[1].startswith(b"[v] ") else b""
        if (native[0], native[1], native[2]) != (launched[0], loaded, launched[2]):
            sys.exit(f"{name}: the native executable does not behave like launch")
        t_launch = median_time([orrinvex, "launch", name + ".orx"], work)
        t_native = median_time(["./" + name], work)
        ratios.append(t_native / t_launch)
        print(f"{name:<10} {wall:>6.1f}s/{cpu:>6.1f}s {t_launch:>8.3f}s {t_native:>8.3f}s "
              f"{t_native / t_launch:>6.2f}", flush=True)
geo = math.exp(sum(map(math.log, ratios)) / len(ratios))
print(f"{'geomean':<10} {'':>16} {'':>9} {'':>9} {geo:>6.2f}")
PY

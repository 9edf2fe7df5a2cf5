#!/usr/bin/env bash
# Runs every benchmark program in Orrinvex, Lua 5.4 and Python 3 several
# times and prints the median time of each with the ratios Orrinvex/Lua and
# Orrinvex/Python, plus their geometric means.
#
#   benchmarks/run.sh [runs] [name...]     (default: 5 runs, every benchmark)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
# TIMING=cpu (default) measures the child's user + system CPU time, which
# stays meaningful on a machine shared with other work; TIMING=wall measures
# elapsed time (use it on a quiet machine).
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
command -v lua5.4 >/dev/null || { echo "lua5.4 is not installed" >&2; exit 1; }

exec python3 - "$here" "$orrinvex" "$runs" "${TIMING:-cpu}" "${names[@]}" <<'PY'
import math, os, statistics, subprocess, sys, time

here, orrinvex, runs, timing, names = (sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                       sys.argv[5:])
commands = {
    "Orrinvex": lambda n: [orrinvex, "launch", f"{here}/{n}.orx"],
    "Lua": lambda n: ["lua5.4", f"{here}/{n}.lua"],
    "Python": lambda n: ["python3", f"{here}/{n}.py"],
}

def median_time(cmd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        if status != 0 or stderr:
            sys.exit(f"{' '.join(cmd)} failed:\n{stderr.decode()}")
        times.append(usage.ru_utime + usage.ru_stime if timing == "cpu" else elapsed)
    return statistics.median(times)

print(f"median {timing} time of {runs} runs")
print(f"{'benchmark':<10} {'Orrinvex':>9} {'Lua':>9} {'Python':>9} {'O/Lua':>7} {'O/Py':>7}")
lua_ratios, py_ratios = [], []
for name in names:
    t = {lang: median_time(cmd(name)) for lang, cmd in commands.items()}
    r_lua, r_py = t["Orrinvex"] / t["Lua"], t["Orrinvex"] / t["Python"]
    lua_ratios.append(r_lua)
    py_ratios.append(r_py)
    print(f"{name:<10} {t['Orrinvex']:>8.3f}s {t['Lua']:>8.3f}s {t['Python']:>8.3f}s "
          f"{r_lua:>7.2f} {r_py:>7.2f}", flush=True)
geo = lambda xs: math.exp(sum(map(math.log, xs)) / len(xs))
print(f"{'geomean':<10} {'':>9} {'':>9} {'':>9} {geo(lua_ratios):>7.2f} {geo(py_ratios):>7.2f}")
PY

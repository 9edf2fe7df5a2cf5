#!/usr/bin/env bash
# Runs every benchmark program in Orrinvex, Lua 5.4 and Python 3 several
# times and prints the median wall time of each with the ratios
# Orrinvex/Lua and Orrinvex/Python, plus their geometric means.
#
#   benchmarks/run.sh [runs] [name...]     (default: 5 runs, every benchmark)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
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

exec python3 - "$here" "$orrinvex" "$runs" "${names[@]}" <<'PY'
import math, statistics, subprocess, sys, time

here, orrinvex, runs, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
commands = {
    "Orrinvex": lambda n: [orrinvex, "launch", f"{here}/{n}.orx"],
    "Lua": lambda n: ["lua5.4", f"{here}/{n}.lua"],
    "Python": lambda n: ["python3", f"{here}/{n}.py"],
}

def median_time(cmd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if done.returncode != 0 or done.stderr:
            sys.exit(f"{' '.join(cmd)} failed:\n{done.stderr.decode()}")
    return statistics.median(times)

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

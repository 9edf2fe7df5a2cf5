#!/usr/bin/env bash
# Runs every benchmark program in Orrinvex, Lua 5.4, the LuaJIT 2.1
# interpreter (`luajit -joff`, the same .lua programs with the JIT off) and
# Python 3 several times and prints the median time of each with the ratios
# Orrinvex/Lua, Orrinvex/LuaJIT-interpreter and Orrinvex/Python, plus their
# geometric means. Without luajit installed its column is left out.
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
command -v luajit >/dev/null || echo "luajit is not installed: no LuaJIT column" >&2

exec python3 - "$here" "$orrinvex" "$runs" "${TIMING:-cpu}" "${names[@]}" <<'PY'
import math, os, shutil, statistics, subprocess, sys, time

here, orrinvex, runs, timing, names = (sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                       sys.argv[5:])
commands = {
    "Orrinvex": lambda n: [orrinvex, "launch", f"{here}/{n}.orx"],
    "Lua": lambda n: ["lua5.4", f"{here}/{n}.lua"],
    "Python": lambda n: ["python3", f"{here}/{n}.py"],
}
if shutil.which("luajit"):
    commands["LuaJIT"] = lambda n: ["luajit", "-joff", f"{here}/{n}.lua"]
others = [lang for lang in ("Lua", "LuaJIT", "Python") if lang in commands]

def one_time(cmd):
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0 or stderr:
        sys.exit(f"{' '.join(cmd)} failed:\n{stderr.decode()}")
    return usage.ru_utime + usage.ru_stime if timing == "cpu" else elapsed

print(f"median {timing} time of {runs} runs (LuaJIT: interpreter only, -joff)")
print(f"{'benchmark':<10} {'Orrinvex':>9}" + "".join(f" {lang:>9}" for lang in others) +
      "".join(f" {'O/' + lang:>9}" for lang in others))
ratios = {lang: [] for lang in others}
for name in names:
    # Alternate the languages run by run, so that a burst of load on a
    # shared machine does not fall on one language only.
    samples = {lang: [] for lang in commands}
    for _ in range(runs):
        for lang, cmd in commands.items():
            samples[lang].append(one_time(cmd(name)))
    t = {lang: statistics.median(xs) for lang, xs in samples.items()}
    line = f"{name:<10} {t['Orrinvex']:>8.3f}s" + "".join(f" {t[lang]:>8.3f}s" for lang in others)
    for lang in others:
        ratios[lang].append(t["Orrinvex"] / t[lang])
        line += f" {ratios[lang][-1]:>9.2f}"
    print(line, flush=True)
geo = lambda xs: math.exp(sum(map(math.log, xs)) / len(xs))
print(f"{'geomean':<10} {'':>9}" + "".join(f" {'':>9}" for _ in others) +
      "".join(f" {geo(ratios[lang]):>9.2f}" for lang in others))
PY

#!/usr/bin/env bash
# Runs the classic cross-language programs of benchmarks/suite/ in Orrinvex,
# Lua 5.4, LuaJIT 2.1 with the JIT off (`luajit -joff`) and on, and Python 3,
# several times, the languages alternating run by run, and prints the median
# CPU time (user + system) of each with the ratios Orrinvex/Lua,
# Orrinvex/LuaJIT -joff, Orrinvex/LuaJIT and Orrinvex/Python, their geometric
# means, and the peak resident memory of the Orrinvex and Lua runs. Without
# luajit installed its columns are left out.
#
#   benchmarks/run_suite.sh [runs] [name...]   (default: 5 runs, every program)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
# Every program verifies its result; a failing run stops the script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
orrinvex="${ORRINVEX:-$here/../build/Orrinvex}"
runs="${1:-5}"
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(deltablue richards json cd havlak bounce list mandelbrot nbody permute queens sieve
         storage towers)
fi
[ -x "$orrinvex" ] || { echo "no Orrinvex binary at $orrinvex (build first)" >&2; exit 1; }
command -v lua5.4 >/dev/null || { echo "lua5.4 is not installed" >&2; exit 1; }
command -v luajit >/dev/null || echo "luajit is not installed: no LuaJIT columns" >&2
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is not installed" >&2; exit 1; }

exec python3 - "$here/suite" "$orrinvex" "$runs" "${names[@]}" <<'PY'
import math, os, resource, shutil, statistics, subprocess, sys, tempfile

suite, orrinvex, runs, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
commands = {
    "Orrinvex": lambda n: [orrinvex, "launch", f"{suite}/{n}.orx"],
    "Lua": lambda n: ["lua5.4", f"{suite}/{n}.lua"],
}
if shutil.which("luajit"):
    commands["LuaJIT-joff"] = lambda n: ["luajit", "-joff", f"{suite}/{n}.lua"]
    commands["LuaJIT"] = lambda n: ["luajit", f"{suite}/{n}.lua"]
commands["Python"] = lambda n: ["python3", f"{suite}/{n}.py"]
others = [lang for lang in commands if lang != "Orrinvex"]
rss_file = os.path.join(tempfile.mkdtemp(), "rss")

def run_and_measure(cmd):
    """CPU time (s) and peak resident memory (MiB) of one run. GNU time
    reports the peak of the program itself (the rusage of a child forked from
    this script would count the script's own pages copied before the exec);
    the CPU time is that of the descendants this script waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd,
                           capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if child.returncode != 0 or child.stderr or b": ok" not in child.stdout:
        sys.exit(f"{' '.join(cmd)} failed:\n{child.stdout.decode()}{child.stderr.decode()}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    with open(rss_file) as f:
        return cpu, int(f.read().split()[-1]) / 1024

short = {"Lua": "Lua", "LuaJIT-joff": "joff", "LuaJIT": "JIT", "Python": "Py"}
print(f"median CPU time of {runs} runs; peak RSS in MiB")
print(f"{'benchmark':<11} {'Orrinvex':>9}" + "".join(f" {lang:>11}" for lang in others) +
      "".join(f" {'O/' + short[lang]:>7}" for lang in others) + f" {'RSS O':>7} {'RSS Lua':>7}")
ratios = {lang: [] for lang in others}
for name in names:
    samples = {lang: [] for lang in commands}
    rss = {lang: 0.0 for lang in commands}
    for _ in range(runs):
        for lang, cmd in commands.items():
            cpu, peak = run_and_measure(cmd(name))
            samples[lang].append(cpu)
            rss[lang] = max(rss[lang], peak)
    t = {lang: statistics.median(xs) for lang, xs in samples.items()}
    line = f"{name:<11} {t['Orrinvex']:>8.3f}s" + "".join(f" {t[lang]:>10.3f}s" for lang in others)
    for lang in others:
        ratios[lang].append(t["Orrinvex"] / t[lang])
        line += f" {ratios[lang][-1]:>7.2f}"
    line += f" {rss['Orrinvex']:>7.1f} {rss['Lua']:>7.1f}"
    print(line, flush=True)
geo = lambda xs: math.exp(sum(map(math.log, xs)) / len(xs))
print(f"{'geomean':<11} {'':>9}" + "".join(f" {'':>11}" for _ in others) +
      "".join(f" {geo(ratios[lang]):>7.2f}" for lang in others))
PY

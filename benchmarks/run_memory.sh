#!/usr/bin/env bash
# Peak memory of the churn benchmark (short-lived lists in a loop) at one
# million and at ten million iterations, in Orrinvex, Lua 5.4 and Python 3.
# A collector that keeps up shows the same peak for both counts.
#
#   benchmarks/run_memory.sh
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
orrinvex="${ORRINVEX:-$here/../build/Orrinvex}"
[ -x "$orrinvex" ] || { echo "no Orrinvex binary at $orrinvex (build first)" >&2; exit 1; }
command -v lua5.4 >/dev/null || { echo "lua5.4 is not installed" >&2; exit 1; }
# GNU time reports the peak of the program alone (a child forked from this
# script's Python would inherit Python's own peak).
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (apt-get install time)" >&2; exit 1; }

exec python3 - "$here" "$orrinvex" <<'PY'
import subprocess, sys, tempfile

here, orrinvex = sys.argv[1], sys.argv[2]
runners = {"Orrinvex": [orrinvex, "launch"], "Lua": ["lua5.4"], "Python": ["python3"]}
extensions = {"Orrinvex": "orx", "Lua": "lua", "Python": "py"}

def peak(cmd):
    # MiB at the peak and CPU seconds, from GNU time's last stderr line.
    done = subprocess.run(["/usr/bin/time", "-f", "%M %U %S"] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    lines = done.stderr.strip().splitlines()
    if done.returncode != 0 or len(lines) != 1:
        sys.exit(f"{' '.join(cmd)} failed:\n{done.stderr}")
    kib, user, system = lines[0].split()
    return int(kib) / 1024, float(user) + float(system)

with tempfile.TemporaryDirectory() as scratch:
    print(f"{'churn':<10} {'1M peak':>9} {'10M peak':>9} {'10M cpu':>8}")
    for lang, runner in runners.items():
        source = open(f"{here}/churn.{extensions[lang]}").read()
        small = f"{scratch}/churn_1m.{extensions[lang]}"
        with open(small, "w") as f:
            f.write(source.replace("10000000", "1000000"))
        one, _ = peak(runner + [small])
        ten, cpu = peak(runner + [f"{here}/churn.{extensions[lang]}"])
        print(f"{lang:<10} {one:>7.1f}MB {ten:>7.1f}MB {cpu:>7.2f}s", flush=True)
PY

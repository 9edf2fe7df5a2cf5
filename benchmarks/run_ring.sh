#!/usr/bin/env bash
# Runs the actor ring (ring.orx) and its peers, Erlang/OTP (ring.erl, one
# process per actor) and Python (ring.py, one thread and queue per actor),
# with 2,000 and 10,000 actors, the languages alternating run by run, and
# prints medians: the messages per second each program measures itself from
# its first spawn to the final count (so spawning the actors counts, Erlang's
# boot does not), the ratio Orrinvex/Erlang of those rates, Orrinvex's whole
# process (wall and CPU time, start-up included) and its peak resident size
# (all 10,000 actors are live and idle, parked on their mailboxes, while the
# counter travels).
#
#   benchmarks/run_ring.sh [runs]     (default: 5 runs)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout);
# without Erlang installed its columns are left out; PYTHON=0 leaves Python out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
orrinvex="${ORRINVEX:-$here/../build/Orrinvex}"
runs="${1:-5}"
[ -x "$orrinvex" ] || { echo "no Orrinvex binary at $orrinvex (build first)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if command -v erlc >/dev/null; then
  erlc -o "$work" "$here/ring.erl"
else
  echo "Erlang is not installed (apt-get install erlang-base): no Erlang column" >&2
fi

python3 - "$here" "$orrinvex" "$runs" "$work" "${PYTHON:-1}" <<'PY'
import os, re, statistics, subprocess, sys, time

here, orrinvex, runs, work, python = (sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                      sys.argv[5] == "1")
erlang = os.path.exists(os.path.join(work, "ring.beam"))
source = open(os.path.join(here, "ring.orx")).read()

def one(cmd, expected):
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.stdout.read(), child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    lines = out.decode().split()
    if status != 0 or err or not lines or lines[-1] != str(expected):
        sys.exit(f"{' '.join(cmd)} failed:\n{out.decode()[-300:]}{err.decode()}")
    elapsed = float(lines[lines.index("elapsed") + 1])
    return elapsed, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss

print(f"median of {runs} runs; the counter goes twice around the ring; rates in messages/s")
header = f"{'actors':>7} {'Orrinvex':>10} {'Erlang':>10}"
if python:
    header += f" {'Python':>10}"
print(header + f" {'O/Erlang':>9} {'O wall':>8} {'O cpu':>7} {'O peak RSS':>11}")
for actors in (2000, 10000):
    program = os.path.join(work, f"ring{actors}.orx")
    with open(program, "w") as f:
        f.write(re.sub(r"(?m)^actors = \d+$", f"actors = {actors}", source))
    expected = 2 * (actors + 1) - 1
    messages = 2 * (actors + 1)
    commands = {"Orrinvex": [orrinvex, "launch", program]}
    if erlang:
        commands["Erlang"] = ["erl", "-noshell", "-pa", work, "-run", "ring", "main", str(actors)]
    if python:
        commands["Python"] = ["python3", os.path.join(here, "ring.py"), str(actors)]
    samples = {lang: [] for lang in commands}
    for _ in range(runs):
        for lang, cmd in commands.items():
            samples[lang].append(one(cmd, expected))
    rate = {lang: messages / statistics.median(s[0] for s in v) for lang, v in samples.items()}
    o = samples["Orrinvex"]
    line = f"{actors:>7} {rate['Orrinvex']:>10.0f}"
    line += f" {rate['Erlang']:>10.0f}" if erlang else f" {'':>10}"
    if python:
        line += f" {rate['Python']:>10.0f}"
    ratio = f"{rate['Orrinvex'] / rate['Erlang']:.2f}" if erlang else ""
    peak = max(s[3] for s in o) / 1024
    line += (f" {ratio:>9} {statistics.median(s[1] for s in o):>7.3f}s"
             f" {statistics.median(s[2] for s in o):>6.3f}s {peak:>8.1f} MB")
    print(line, flush=True)
PY

#!/usr/bin/env bash
# Runs the actor shapes of actors_bench (Orrinvex's scheduler), actors_peer.erl
# (Erlang/OTP) and actors_peer.py (Python threads and queues) side by side:
# live actors' memory, ping-pong round trips, fan-out/fan-in through 16
# relays (bare, and with some work per job at the relays) and spawning, with the process confined to 2, 8 and all of the
# machine's cores (a CPU affinity mask; Orrinvex starts one worker per usable
# core, Erlang one scheduler: +S). The languages alternate run by run; the
# table shows medians of the figures each program measures itself (from the
# first spawn to the last message, so Erlang's boot is left out) and the cost
# ratio Orrinvex/Erlang: time per round trip or actor, or the inverse of the
# message rate (above 1: Orrinvex takes longer).
#
#   benchmarks/run_actors.sh [runs] [shape...]   (default: 5 runs, every shape)
#
# ACTORS_BENCH selects the benchmark binary (default: build/benchmarks/actors_bench);
# PYTHON=0 leaves Python out (its spawn shape starts 100,000 threads).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench="${ACTORS_BENCH:-$here/../build/benchmarks/actors_bench}"
runs="${1:-5}"
shift || true
[ -x "$bench" ] || { echo "no actors_bench at $bench (build first)" >&2; exit 1; }
command -v erlc >/dev/null || { echo "Erlang is not installed (apt-get install erlang-base)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
erlc -o "$work" "$here/actors_peer.erl"

exec python3 - "$here" "$bench" "$work" "$runs" "${PYTHON:-1}" "$@" <<'PY'
import os, statistics, subprocess, sys

here, bench, work, runs, python, shapes = (sys.argv[1], sys.argv[2], sys.argv[3],
                                           int(sys.argv[4]), sys.argv[5] == "1", sys.argv[6:])
shapes = shapes or ["live", "pingpong", "fanout", "fanwork", "spawn"]
cores = os.cpu_count() or 1
counts = [n for n in (2, 8) if n < cores] + [cores]
if not hasattr(os, "sched_setaffinity"):
    counts = [cores]  # no affinity masks here (macOS): all cores only

def run(cmd, workers):
    pin = (lambda: os.sched_setaffinity(0, range(workers))) if workers < cores else None
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=pin)
    if done.returncode != 0 or done.stderr.strip():
        sys.exit(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    figures = {}
    for line in done.stdout.splitlines():
        if line.startswith("#"):
            continue
        shape, wall, cpu, figure, unit = line.split(maxsplit=4)
        figures[shape] = (float(figure), unit, float(cpu))
    return figures

langs = {
    "Orrinvex": lambda shape, n: [bench, shape],
    "Erlang": lambda shape, n: ["erl", "-noshell", "+S", str(n), "-pa", work, "-run",
                                "actors_peer", "main", shape],
}
if python:
    langs["Python"] = lambda shape, n: ["python3", os.path.join(here, "actors_peer.py"), shape]

print(f"median of {runs} runs; cost = Orrinvex/Erlang (time per item; for rates, the inverse)")
header = f"{'shape':<9} {'cores':>5} {'Orrinvex':>10} {'(cpu s)':>8} {'Erlang':>10} {'(cpu s)':>8}"
if python:
    header += f" {'Python':>10}"
print(header + f" {'cost':>6}  unit")
for shape in shapes:
    for n in counts:
        if shape == "live" and n != cores:
            continue  # memory does not depend on the cores
        samples = {lang: [] for lang in langs}
        for _ in range(runs):
            for lang, cmd in langs.items():
                if lang == "Python" and n != cores:
                    continue
                samples[lang].append(run(cmd(shape, n), n)[shape])
        med = {lang: (statistics.median(s[0] for s in v), v[0][1], statistics.median(s[2] for s in v))
               for lang, v in samples.items() if v}
        o, e = med["Orrinvex"], med["Erlang"]
        rate = o[1].endswith("/s")
        cost = e[0] / o[0] if rate else o[0] / e[0]
        line = f"{shape:<9} {n:>5} {o[0]:>10.3f} {o[2]:>8.3f} {e[0]:>10.3f} {e[2]:>8.3f}"
        if python:
            line += f" {med['Python'][0]:>10.3f}" if "Python" in med else f" {'':>10}"
        print(line + f" {cost:>6.2f}  {o[1]}", flush=True)
PY

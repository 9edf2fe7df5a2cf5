#!/usr/bin/env bash
# Start-up: `Orrinvex launch examples/hello.orx` against `lua5.4` running the
# same one-line program, measured with `perf stat -r N` (task clock, page
# faults, context switches) in alternating rounds, with the load average of
# each round. The ratio compares task-clock time.
#
#   benchmarks/run_startup.sh [rounds] [runs per round]    (default: 3 rounds of 50)
#
# ORRINVEX selects the binary (default: build/Orrinvex of this checkout).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
orrinvex="${ORRINVEX:-$here/../build/Orrinvex}"
rounds="${1:-3}"
runs="${2:-50}"
[ -x "$orrinvex" ] || { echo "no Orrinvex binary at $orrinvex (build first)" >&2; exit 1; }
command -v lua5.4 >/dev/null || { echo "lua5.4 is not installed" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$here/../examples/hello.orx" "$work/hello.orx"
echo 'print("Hello, Orrinvex!")' >"$work/hello.lua"
cd "$work"

# Prints "task-clock-ms page-faults context-switches" of `runs` runs.
measure() {
  perf stat -x, -r "$runs" -e task-clock,page-faults,context-switches "$@" 2>&1 >/dev/null |
    awk -F, '$3=="task-clock"{t=$1} $3=="page-faults"{p=$1} $3=="context-switches"{c=$1}
             END{printf "%.2f %d %.1f\n", t, p, c}'
}

for round in $(seq "$rounds"); do
  read -r o_ms o_faults o_cs < <(measure "$orrinvex" launch hello.orx)
  read -r l_ms l_faults l_cs < <(measure lua5.4 hello.lua)
  printf 'round %d (load %s): Orrinvex %s ms, %s faults, %s switches | Lua %s ms, %s faults, %s switches | ratio %.2f\n' \
    "$round" "$(cut -d' ' -f1-3 /proc/loadavg)" "$o_ms" "$o_faults" "$o_cs" "$l_ms" "$l_faults" \
    "$l_cs" "$(awk -v o="$o_ms" -v l="$l_ms" 'BEGIN{print o / l}')"
done

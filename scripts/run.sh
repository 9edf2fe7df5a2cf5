#!/usr/bin/env bash
# Installs what is missing, builds Orrinvex in Release, and runs a program:
#   scripts/run.sh FILE.orx [more args]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$#" -lt 1 ]; then
  echo "usage: scripts/run.sh FILE.orx [more args]" >&2
  exit 64
fi
"$root/scripts/setup.sh" >&2
# The build's progress lines are left out; a failed build stops here with its
# own messages and status, before any stale binary could run.
build_log="$(mktemp)"
trap 'rm -f "$build_log"' EXIT
if ! "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release >"$build_log" 2>&1; then
  grep -v '^\[[0-9]*/[0-9]*\] ' "$build_log" >&2 || true
  exit 1
fi
rm -f "$build_log"
trap - EXIT
exec "$root/build/Orrinvex" launch "$@"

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
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release >&2 | grep -v '^\[' >&2 || true
exec "$root/build/Orrinvex" launch "$@"

#!/usr/bin/env bash
# Compiles every source under src/ against LLVM's libc++ without linking:
#   scripts/check_libcxx.sh BUILD_DIR
# BUILD_DIR is a configured Clang build tree; its compile_commands.json gives
# each file's flags, to which -stdlib=libc++ -fsyntax-only are added. macOS
# ships libc++, but the system libraries here are built for libstdc++, so a
# linked libc++ build is not possible on this platform: parsing catches what
# the other library lacks or declares differently.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"
jobs="${ORRINVEX_JOBS:-$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)}"
[ -f "$dir/compile_commands.json" ] || { echo "no compile_commands.json in $dir" >&2; exit 1; }

exec python3 - "$root/src" "$dir/compile_commands.json" "$jobs" <<'PY'
import concurrent.futures, json, shlex, subprocess, sys

src, database, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {}
for entry in json.load(open(database)):
    if entry["file"].startswith(src + "/"):
        commands[entry["file"]] = entry

def check(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c":
            kept.append(arg)
    kept[1:1] = ["-stdlib=libc++", "-fsyntax-only"]
    run = subprocess.run(kept, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], run.returncode, run.stdout + run.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, status, output in pool.map(check, sorted(commands.values(), key=lambda e: e["file"])):
        if status != 0:
            failed += 1
            print(f"libc++: {path} failed\n{output}", flush=True)
print(f"libc++: {len(commands) - failed} of {len(commands)} sources compile")
sys.exit(1 if failed or not commands else 0)
PY

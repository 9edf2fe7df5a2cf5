#!/usr/bin/env bash
# Compiles every source under src/ against LLVM's libc++ without linking, as
# strictly as a newer libc++ and Homebrew's libraries would:
#   scripts/check_libcxx.sh BUILD_DIR
# BUILD_DIR is a configured Clang build tree; its compile_commands.json gives
# each file's flags, to which -stdlib=libc++ -fsyntax-only are added. macOS
# ships libc++, but the system libraries here are built for libstdc++, so a
# linked libc++ build is not possible on this platform: parsing catches what
# the other library lacks or declares differently.
#
# Each source is compiled twice, with -fsigned-char (Apple arm64's char) and
# with -funsigned-char (Linux arm64's), and with libc++'s transitive includes
# removed (_LIBCPP_REMOVE_TRANSITIVE_INCLUDES), as newer releases drop them: a
# source compiles only with the standard headers it includes itself. fmt 11
# and later (Homebrew's) declare fmt::join in <fmt/ranges.h> alone, which
# Debian's fmt 9 cannot show by compiling, so a source that uses it must
# include that header.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"
jobs="${ORRINVEX_JOBS:-$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)}"
[ -f "$dir/compile_commands.json" ] || { echo "no compile_commands.json in $dir" >&2; exit 1; }

exec python3 - "$root/src" "$dir/compile_commands.json" "$jobs" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys

src, database, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {}
for entry in json.load(open(database)):
    if entry["file"].startswith(src + "/"):
        commands[entry["file"]] = entry

VARIANTS = ("-fsigned-char", "-funsigned-char")
STRICT = ["-stdlib=libc++", "-fsyntax-only", "-D_LIBCPP_REMOVE_TRANSITIVE_INCLUDES"]


def check(job):
    entry, variant = job
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c":
            kept.append(arg)
    kept[1:1] = STRICT + [variant]
    run = subprocess.run(kept, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], variant, run.returncode, run.stdout + run.stderr


def uses_join_without_ranges(path):
    text = open(path, encoding="utf-8").read()
    return re.search(r"\bfmt::join\b", text) and "#include <fmt/ranges.h>" not in text


sources = sorted(os.path.join(folder, name) for folder, _, names in os.walk(src)
                 for name in names if name.endswith((".h", ".cpp")))


failed = 0
jobs_list = [(entry, variant) for entry in sorted(commands.values(), key=lambda e: e["file"])
             for variant in VARIANTS]
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, variant, status, output in pool.map(check, jobs_list):
        if status != 0:
            failed += 1
            print(f"libc++ ({variant}): {path} failed\n{output}", flush=True)
for path in sources:
    if uses_join_without_ranges(path):
        failed += 1
        print(f"fmt: {path} uses fmt::join without including <fmt/ranges.h>", flush=True)
print(f"libc++: {len(jobs_list) - failed} of {len(jobs_list)} compiles "
      f"({len(commands)} sources, {' and '.join(VARIANTS)}) pass")
sys.exit(1 if failed or not commands else 0)
PY

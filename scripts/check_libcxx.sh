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
# source compiles only with the standard headers it includes itself.
#
# Debian's fmt 9 brings what fmt 11 and later (Homebrew's) no longer do:
# fmt::join is declared in <fmt/ranges.h> alone, and <fmt/format.h> no longer
# includes <iterator>. Compiling here cannot show either, so every file under
# src/ that names these must include their header itself.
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


FMT_MOVED = (
    (r"\bfmt::join\b", "fmt/ranges.h"),
    (r"\bstd::((back_|front_)?inserter|(istream|ostream)(buf)?_iterator)\b", "iterator"),
)


def missing_headers(path):
    text = open(path, encoding="utf-8").read()
    return [header for pattern, header in FMT_MOVED
            if re.search(pattern, text) and f"#include <{header}>" not in text]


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
print(f"libc++: {len(jobs_list) - failed} of {len(jobs_list)} compiles "
      f"({len(commands)} sources, {' and '.join(VARIANTS)}) pass")
unincluded = 0
for path in sources:
    for header in missing_headers(path):
        unincluded += 1
        print(f"fmt 11: {path} does not include <{header}>, which newer fmt no longer brings",
              flush=True)
print(f"fmt 11: {len(sources)} files checked, {unincluded} lack a header")
sys.exit(1 if failed or unincluded or not commands else 0)
PY

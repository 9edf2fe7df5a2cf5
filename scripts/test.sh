#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with CTest.
# With CI set (or ORRINVEX_SANITIZERS=1) it also builds and tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs the concurrency
# tests under ThreadSanitizer; with CI set on Linux it also builds and tests
# with Clang 16, compiles every source against LLVM's libc++ (macOS's
# compiler and library), and on x86-64 cross-builds for arm64 and runs the
# suite under qemu-user.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${ORRINVEX_JOBS:-$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)}"
"$root/scripts/setup.sh"

status=0

# Lets the kernel start arm64 executables under qemu-user, as the suite starts
# them by path (and they start each other): binfmt_misc with the registration
# that Debian's qemu-user-static ships. Needs root once after each boot.
aarch64_binfmt() {
  local probe="$1/root/lib/ld-linux-aarch64.so.1"
  "$probe" --version >/dev/null 2>&1 && return 0
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  if [ ! -f /proc/sys/fs/binfmt_misc/register ]; then
    "${as_root[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
  fi
  "${as_root[@]}" update-binfmts --enable qemu-aarch64 >/dev/null || return 1
  "$probe" --version >/dev/null 2>&1
}

run_suite() {
  local label="$1" dir="$2" start=$SECONDS built
  shift 2
  echo "== $label: build"
  "$root/scripts/build.sh" "$dir" "$@"
  built=$SECONDS
  echo "== $label: test"
  # Many cases wait on child processes, sockets or time-outs, so CTest runs
  # twice as many at once as there are cores.
  if ! ctest --test-dir "$dir" --output-on-failure -j "$((jobs * 2))" ${CTEST_ARGS:-}; then
    status=1
  fi
  echo "== $label: built in $((built - start)) s, tested in $((SECONDS - built)) s"
}

run_suite "release" "$root/build" -DCMAKE_BUILD_TYPE=Release -DORRINVEX_WERROR=ON
if [ -n "${CI:-}" ] || [ "${ORRINVEX_SANITIZERS:-0}" = "1" ]; then
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_suite "asan+ubsan" "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINVEX_SANITIZE=ON -DORRINVEX_WERROR=ON \
    -DORRINVEX_BENCHMARKS=OFF
  # ThreadSanitizer runs only the concurrency-labelled tests, so it builds only what they need.
  tsan_targets="Orrinvex"
  compgen -G "$root/tests/concurrency/*.cpp" >/dev/null && tsan_targets+=" concurrency_tests proc_tests"
  if [ "$tsan_targets" != "Orrinvex" ] || [ -d "$root/tests/programs/concurrency" ]; then
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    BUILD_TARGETS="$tsan_targets" CTEST_ARGS="-L concurrency" \
      run_suite "tsan (concurrency)" "$root/build-tsan" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINVEX_TSAN=ON -DORRINVEX_WERROR=ON -DORRINVEX_BENCHMARKS=OFF
  fi
fi
# Clang 16 and libc++, the toolchain of macOS (where the release phase above
# already uses them): a Release build with Clang and every test, the native
# build included (the build ships its runtime library, which compile must use
# with the compiler it was built with, not the first c++ on PATH), then every
# source under src/ compiled against libc++ as strictly as a newer libc++
# would (parsing only: the system's libraries here are built for libstdc++).
if [ -n "${CI:-}" ] && [ "$(uname -s)" = Linux ]; then
  clang_start=$SECONDS
  # It links the shared libraries, as a macOS build does by default.
  run_suite "clang 16" "$root/build-clang" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="${ORRINVEX_CLANG:-clang++-16}" -DORRINVEX_WERROR=ON -DORRINVEX_BENCHMARKS=OFF \
    -DORRINVEX_STATIC_LIBS=OFF
  echo "== clang 16: strict libc++ compile check"
  "$root/scripts/check_libcxx.sh" "$root/build-clang" || status=1
  echo "== clang 16: $((SECONDS - clang_start)) s"
fi
# arm64, the Mac's processor, as Linux can show it: a Release build with
# Debian's cross GCC against an arm64 sysroot of Debian's packages, unpacked
# into the build tree (never installed), and the suite under qemu-user, whose
# known limits are labelled "emulator_limit" and skipped (tests/CMakeLists.txt).
if [ -n "${CI:-}" ] && [ "$(uname -s)" = Linux ] && [ "$(uname -m)" = x86_64 ]; then
  aarch64_start=$SECONDS
  sysroot="$root/build-aarch64/sysroot"
  if "$root/scripts/arm64_sysroot.sh" "$sysroot" && aarch64_binfmt "$sysroot"; then
    # The emulator takes the target's C library and the libraries the
    # runtime loads (SDL2, OpenSSL) from the sysroot.
    QEMU_LD_PREFIX="$sysroot/root" run_suite "aarch64 (qemu)" "$root/build-aarch64" \
      -DCMAKE_TOOLCHAIN_FILE="$sysroot/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DORRINVEX_WERROR=ON -DORRINVEX_BENCHMARKS=OFF
  else
    echo "== aarch64: cannot build or run arm64 programs here" >&2
    status=1
  fi
  echo "== aarch64: $((SECONDS - aarch64_start)) s"
fi
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with CTest.
# With CI set (or ORRINVEX_SANITIZERS=1) it also builds and tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs the concurrency
# tests under ThreadSanitizer, and on Linux builds and tests with Clang 16 and
# compiles every source against LLVM's libc++ (macOS's compiler and library).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${ORRINVEX_JOBS:-$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)}"
"$root/scripts/setup.sh"

status=0
run_suite() {
  local label="$1" dir="$2"
  shift 2
  echo "== $label: build"
  "$root/scripts/build.sh" "$dir" "$@"
  echo "== $label: test"
  # Many cases wait on child processes, sockets or time-outs, so CTest runs
  # twice as many at once as there are cores.
  if ! ctest --test-dir "$dir" --output-on-failure -j "$((jobs * 2))" ${CTEST_ARGS:-}; then
    status=1
  fi
}

run_suite "release" "$root/build" -DCMAKE_BUILD_TYPE=Release -DORRINVEX_WERROR=ON
if [ -n "${CI:-}" ] || [ "${ORRINVEX_SANITIZERS:-0}" = "1" ]; then
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_suite "asan+ubsan" "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINVEX_SANITIZE=ON -DORRINVEX_WERROR=ON \
    -DORRINVEX_BENCHMARKS=OFF
  # ThreadSanitizer runs only the concurrency-labelled tests, so it builds only what they need.
  tsan_targets="Orrinvex"
  compgen -G "$root/tests/concurrency/*.cpp" >/dev/null && tsan_targets+=" concurrency_tests"
  if [ "$tsan_targets" != "Orrinvex" ] || [ -d "$root/tests/programs/concurrency" ]; then
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    BUILD_TARGETS="$tsan_targets" CTEST_ARGS="-L concurrency" \
      run_suite "tsan (concurrency)" "$root/build-tsan" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRINVEX_TSAN=ON -DORRINVEX_WERROR=ON -DORRINVEX_BENCHMARKS=OFF
  fi
fi
# Clang 16 and libc++, the toolchain of macOS (where the release phase above
# already uses them): a Release build with Clang and every test but the
# minutes-long native build, then every source under src/ compiled against
# libc++ (parsing only: the system's libraries here are built for libstdc++).
if [ -n "${CI:-}" ] && [ "$(uname -s)" = Linux ]; then
  clang_start=$SECONDS
  # This phase skips the native build, so it ships no runtime library either;
  # it links the shared libraries, as a macOS build does by default.
  CTEST_ARGS="-LE native" run_suite "clang 16" "$root/build-clang" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="${ORRINVEX_CLANG:-clang++-16}" -DORRINVEX_WERROR=ON -DORRINVEX_BENCHMARKS=OFF \
    -DORRINVEX_SHIP_RUNTIME=OFF -DORRINVEX_STATIC_LIBS=OFF
  echo "== clang 16: libc++ compile check"
  "$root/scripts/check_libcxx.sh" "$root/build-clang" || status=1
  echo "== clang 16: $((SECONDS - clang_start)) s"
fi
exit "$status"

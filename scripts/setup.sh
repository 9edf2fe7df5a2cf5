#!/usr/bin/env bash
# Installs the system packages Orrinvex needs to build, test and benchmark.
# Idempotent: packages already present are skipped, and the package index is
# refreshed only when something is missing.
set -euo pipefail

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

setup_debian() {
  local packages=(
    cmake ninja-build pkg-config g++ clang-format
    libfmt-dev libre2-dev libicu-dev libssl-dev libsdl2-dev libfast-float-dev
    libgtest-dev googletest
    curl xvfb xauth x11-apps imagemagick alsa-utils sox
    lua5.4 luajit python3
    # The actor benchmarks' peer (benchmarks/run_actors.sh, run_ring.sh).
    erlang-base
    # The Clang build of CI and the compile check against LLVM's libc++, the
    # compiler and C++ library of macOS.
    clang-16 libc++-16-dev libc++abi-16-dev
  )
  # CI's arm64 build on x86-64: the cross compiler and the emulator that runs
  # the suite (the arm64 libraries are unpacked into the build tree by
  # scripts/arm64_sysroot.sh, not installed).
  if [ "$(dpkg --print-architecture)" = amd64 ]; then
    packages+=(g++-aarch64-linux-gnu qemu-user-static binfmt-support)
  fi
  local missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

setup_macos() {
  local formulas=(cmake ninja pkg-config fmt fast_float re2 icu4c openssl@3 sdl2 googletest curl lua
    luajit python3 sox erlang)
  local missing=()
  for f in "${formulas[@]}"; do
    brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    brew install "${missing[@]}"
  fi
}

case "$(uname -s)" in
  Darwin) setup_macos ;;
  Linux)
    if command -v dpkg-query >/dev/null 2>&1; then
      setup_debian
    else
      echo "setup: unsupported Linux distribution (needs apt); install the packages listed in scripts/setup.sh by hand" >&2
      exit 1
    fi
    ;;
  *) echo "setup: unsupported system $(uname -s)" >&2; exit 1 ;;
esac

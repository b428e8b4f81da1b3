#!/usr/bin/env bash
# Builds every preset and runs every test; exits non-zero on any failure.
# On a fresh Debian machine (as root) it first installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
packages=("${linux_packages[@]}" g++-mingw-w64-i686-posix binutils-mingw-w64-i686)
# The import library for Microsoft's tools.
packages+=(llvm)
# The 32-bit Linux test build and the emulator that runs it.
packages+=(gcc-multilib g++-multilib qemu-user)
# The 64-bit Windows test build and Wine, which runs it (wine beside wine64
# for wineserver and wineboot).
packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64)
# Logger.exe's window under Wine: a virtual display, the fonts Wine draws
# with, and the tool that keeps the window's picture as a PNG.
packages+=(xvfb fonts-wine imagemagick)
install_missing "${packages[@]}"

jobs=$(nproc)
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}
check() {
  ctest --preset "$1" -j $((jobs * 2)) --output-on-failure
}

# The Windows test programs run under Wine in a prefix of their own, headless
# (scripts/in-wine-prefix.sh, through which CTest runs every program too). Its server
# runs persistently and the prefix is made before CTest starts: otherwise
# Wine's service processes would start during test discovery and hold CTest's
# output open, and every test process would pay for a cold server. Only this
# prefix's server is stopped at the end, also when a step fails.
wine_prefix="$PWD/build/windows-x64/wineprefix"
in_wine_prefix() { bash scripts/in-wine-prefix.sh "$wine_prefix" "$@"; }
stop_wine() { in_wine_prefix wineserver -k </dev/null >/dev/null 2>&1 || true; }
start_wine() {
  mkdir -p "$wine_prefix"
  # A server left from an earlier run would refuse to start again.
  stop_wine
  in_wine_prefix wineserver -w </dev/null >/dev/null 2>&1 || true
  in_wine_prefix wineserver -p </dev/null >/dev/null 2>&1
  in_wine_prefix wineboot -i </dev/null >/dev/null 2>&1
}
trap stop_wine EXIT

# The 32-bit Windows binaries: built warning-free and checked statically.
build windows-x86
check windows-x86
# The 64-bit Windows test build under Wine: the real loader and kernel32, the
# device calls routed to the simulated boards. The prefix is made while the
# build runs.
start_wine &
wine_started=$!
build windows-x64
wait "$wine_started"
check windows-x64
stop_wine
# The sanitizer builds, then the plain build last: its ctest summary closes
# the run.
build linux-asan
check linux-asan
build linux-tsan
check linux-tsan
# The Linux suites built for 32-bit x86 (32-bit size_t, SSE2 arithmetic, as
# in the shipped DLL), run under qemu-i386.
build linux-i386
check linux-i386
build linux
check linux

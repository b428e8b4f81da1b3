#!/usr/bin/env bash
# Builds every preset and runs every test; exits non-zero on any failure.
# On a fresh Debian machine (as root) it first installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          g++-mingw-w64-i686-posix binutils-mingw-w64-i686)
# The 32-bit Linux test build and the emulator that runs it.
packages+=(gcc-multilib g++-multilib qemu-user)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}
check() {
  ctest --preset "$1" -j $((jobs * 2))
}

# The 32-bit Windows binaries: built warning-free and checked statically.
build windows-x86
check windows-x86
# The sanitizer builds, then the plain build last: its ctest summary closes
# the run.
build linux-asan
check linux-asan
build linux-tsan
check linux-tsan
# The Linux suites built for 32-bit x86 (32-bit size_t, x87 arithmetic, as
# in the shipped DLL), run under qemu-i386.
build linux-i386
check linux-i386
build linux
check linux

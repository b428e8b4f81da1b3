#!/usr/bin/env bash
# Starts Logger on the simulated boards (two analog boards, one on each
# register scheme): installs what a fresh Debian machine lacks (as root),
# builds the linux preset's program if needed, and runs it in the current
# directory, where its runs write their log files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/packages.sh"
install_missing "${linux_packages[@]}"
(cd "$root" && cmake --preset linux >/dev/null && cmake --build --preset linux --target logger -j "$(nproc)")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display: Logger runs without a visible window (Qt's offscreen platform)." >&2
  export QT_QPA_PLATFORM=offscreen
fi
exec "$root/build/linux/logger/logger" "$@"

#!/usr/bin/env bash
# Runs a Windows program with windows of its own: under Wine, in a prefix
# of its own, on a virtual X display (Xvfb) started for the run. The prefix
# is made on first use and configured for a display without a window
# manager; the display and the prefix's server end with the run.
# Usage: in-wine-desktop.sh <prefix> <seconds> <command> [arguments...]
# The command runs under `timeout <seconds>`; its exit status is the script's.
set -euo pipefail
# Wine and everything it starts run without address-space randomisation
# (see in-wine-prefix.sh): the script starts itself again that way.
if (((0x$(cat /proc/self/personality) & 0x40000) == 0)); then
  exec setarch "$(uname -m)" -R bash "$0" "$@"
fi
prefix=$1
seconds=$2
shift 2

# Quiet, and without the .NET and HTML installers that a new prefix offers.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset WAYLAND_DISPLAY

# A display of our own: Xvfb picks a free number and writes it to fd 3.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$display_file"
}
trap cleanup EXIT
# A run stopped from outside (CTest's timeout, Ctrl-C) cleans up too.
trap 'exit 143' TERM
trap 'exit 130' INT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$display_file" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(cat "$display_file")"

# A server left by an earlier run knows another display: end it first.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
if [ ! -f "$prefix/.desktop-ready" ]; then
  mkdir -p "$prefix"
  wineboot -i >/dev/null 2>&1
  # No window manager runs on the display: Wine draws the captions and
  # frames itself (managed windows would have none, and each would take
  # seconds to destroy).
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f >/dev/null 2>&1
  # Debian's Wine finds its own fonts only inside the prefix.
  fonts="$prefix/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  cp /usr/share/wine/fonts/*.ttf "$fonts/"
  # The configuration is read when the server starts.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  touch "$prefix/.desktop-ready"
fi

status=0
timeout --kill-after=5 "$seconds" "$@" || status=$?
exit "$status"

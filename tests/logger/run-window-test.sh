#!/usr/bin/env bash
# Drives Logger.exe's window under Wine on a virtual display: the driver
# program starts it in <output>/run, and the window's picture is kept as
# <output>/logger-window-win32.png for a person to look at.
# Usage: run-window-test.sh <source dir> <wine prefix> <driver.exe> <output dir>
set -euo pipefail
source_dir=$1
prefix=$2
driver=$3
output=$4
mkdir -p "$output/run"
rm -f "$output/logger-window-win32.bmp" "$output/logger-window-win32.png"
# Wine's drive Z: is the Unix root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# The boards' names as their installer leaves them in the registry (the
# maker's key and a card list entry per device ID); then the driver.
steps='wine reg add "HKLM\Software\Lumora" /v Company /d Lumora /f >/dev/null 2>&1 &&
  wine reg add "HKLM\Software\Lumora\Cardlist" /v 1100 /d "AIO-1100 16-bit analog I/O" /f >/dev/null 2>&1 &&
  wine reg add "HKLM\Software\Lumora\Cardlist" /v 805A /d "AIO-805A 32-bit analog I/O" /f >/dev/null 2>&1 &&
  exec wine "$@"'
status=0
bash "$source_dir/scripts/in-wine-desktop.sh" "$prefix" 240 bash -c "$steps" driver \
  "$driver" "$(windows_path "$output/run")" "$(windows_path "$output/logger-window-win32.bmp")" || status=$?
if [ -s "$output/logger-window-win32.bmp" ]; then
  convert "$output/logger-window-win32.bmp" "$output/logger-window-win32.png"
  rm -f "$output/logger-window-win32.bmp"
fi
exit "$status"

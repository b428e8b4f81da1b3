#!/usr/bin/env bash
# Runs a command in the Windows test build's Wine prefix, headless and quiet.
# The test command uses it for the prefix's server, and CTest runs every
# Windows test program through it (tests/CMakeLists.txt).
# Usage: in-wine-prefix.sh <prefix> <command> [arguments...]
prefix=$1
shift
# Wine maps some pages at addresses that Windows fixes; with the address
# space laid out at random, a library can already lie there, and the
# program then ends before it starts, silently (about one start in 500).
# Without the randomisation the layout is the same every time.
exec setarch "$(uname -m)" -R env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all \
  WINEDLLOVERRIDES=mscoree,mshtml= "$@"

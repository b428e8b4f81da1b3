#!/usr/bin/env bash
# Runs a command in the Windows test build's Wine prefix, headless and quiet.
# The test command uses it for the prefix's server, and CTest runs every
# Windows test program through it (tests/CMakeLists.txt).
# Usage: in-wine-prefix.sh <prefix> <command> [arguments...]
prefix=$1
shift
exec env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= "$@"

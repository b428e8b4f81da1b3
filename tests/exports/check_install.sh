#!/usr/bin/env bash
# Installs the build into a scratch folder and checks that it holds what a
# Windows developer expects, and nothing is missing.
# Usage: check_install.sh <cmake> <build folder>
set -u
cmake=$1 build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install failed"; exit 1; }
fail=0
for f in bin/Veyra.dll lib/Veyra.lib lib/libVeyra.dll.a include/veyra.h \
         bin/Ostrix.dll lib/Ostrix.lib lib/libOstrix.dll.a include/ostrix.h \
         bin/Logger.exe; do
  [ -s "$prefix/$f" ] || { echo "FAIL: $f not installed"; fail=1; }
done
[ $fail -eq 0 ] && echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
exit $fail

#!/usr/bin/env bash
# Static check of a 32-bit Windows program's imports: from the given DLL it
# imports exactly the names given (by name, as the library exports them),
# and every other DLL it imports is a system one (the C++ runtime is linked
# in, not loaded).
# Usage: check_imports.sh <program> <objdump> <dll> <name>...
set -u
program=$1 objdump=$2 dll=$3
shift 3
source "$(dirname "$0")/system_dlls.sh"
fail=0
err() { echo "FAIL: $*"; fail=1; }

headers=$("$objdump" -p "$program") || { echo "FAIL: cannot read $program"; exit 1; }
# "DLL Name: X" opens a DLL's table; its lines "vma hint name" follow up to
# a blank line.
imports=$(awk '/^\tDLL Name:/ {dll=$3; on=1; next} on && /^$/ {on=0} on && NF == 3 && $1 ~ /^[0-9a-f]+$/ {print dll, $3}' \
          <<<"$headers")
[ -n "$imports" ] || err "$program imports nothing that could be read"

got=$(awk -v d="${dll,,}" 'tolower($1) == d {print $2}' <<<"$imports" | sort)
want=$(printf '%s\n' "$@" | sort)
if [ "$got" != "$want" ]; then
  err "$program imports from $dll:"$'\n'"$(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed 's/^</  missing:/; s/^>/  unexpected:/')"
fi

while read -r dep; do
  [ "${dep,,}" = "${dll,,}" ] || is_system_dll "$dep" || err "$program depends on $dep"
done < <(awk '/^\tDLL Name:/ {print $3}' <<<"$headers" | sort -u)

if [ $fail -eq 0 ]; then
  echo "$program: $# names from $dll, otherwise system DLLs only: $(awk '/^\tDLL Name:/ {print $3}' <<<"$headers" | sort -u | tr '\n' ' ')"
fi
exit $fail

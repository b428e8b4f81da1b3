#!/usr/bin/env bash
# Static check of a 32-bit Windows DLL: the functions compiled from the
# project's own sources do their floating-point arithmetic on the SSE unit,
# never on the x87, whose results depend on the calling thread's precision
# and rounding settings and round a quotient twice.
#
# The only x87 instructions allowed there are the loads and stores of a double
# through which the calling convention returns one in st(0): fldl, fstl,
# fstpl, and fld/fstp/fxch on x87 registers. They change no value. Anything
# else (fadd, fmul, fdiv, fild, fistp, fldcw, frndint, ...) fails the check.
#
# The functions checked are those the given object files and archives define,
# looked up by name in the DLL's symbol table; RawToVolts, ADC_SetRate and
# ADC_GetRate must be among them.
# Usage: check_no_x87.sh <dll> <objdump> <nm> <object files or archives>...
# where an argument may hold several files separated by ';', as CMake passes
# the objects of a target.
set -u
dll=$1 objdump=$2 nm=$3
shift 3
fail=0
err() { echo "FAIL: $*"; fail=1; }

objects=()
for arg in "$@"; do
  IFS=';' read -ra files <<<"$arg"
  objects+=("${files[@]}")
done
functions=$("$nm" --defined-only "${objects[@]}" | awk '$2 ~ /^[Tt]$/ {print $3}' | sort -u)
[ -n "$functions" ] || { echo "FAIL: no functions defined in ${objects[*]}"; exit 1; }

# "<function> <instruction>" for every x87 instruction outside the allowed
# loads and stores, and "checked <function>" for every function found.
report=$("$objdump" -d --no-show-raw-insn "$dll" | awk -v list="$functions" '
  BEGIN { n = split(list, names, "\n"); for (i = 1; i <= n; ++i) ours[names[i]] = 1 }
  /^[0-9a-f]+ <.*>:$/ {
    fn = $2; sub(/^</, "", fn); sub(/>:$/, "", fn)
    on = (fn in ours)
    if (on) print "checked", fn
    next
  }
  on && /^ *[0-9a-f]+:\t/ {
    split($0, field, "\t"); insn = field[2]; mnemonic = insn; sub(/ .*/, "", mnemonic)
    if (mnemonic !~ /^f/) next
    if (mnemonic ~ /^(fldl|fstl|fstpl)$/) next
    if (mnemonic ~ /^(fld|fstp|fxch)$/ && insn ~ /%st(\([0-7]\))?(,%st(\([0-7]\))?)? *$/) next
    print fn, insn
  }')

checked=$(grep -c '^checked ' <<<"$report")
for required in __ZN5veyra10RawToVoltsEj _ADC_SetRate _ADC_GetRate; do
  grep -qx "checked $required" <<<"$report" || err "$dll: $required not found among the checked functions"
done
while read -r fn insn; do
  err "$fn uses the x87: $insn"
done < <(grep -v '^checked ' <<<"$report")

if [ $fail -eq 0 ]; then
  echo "$dll: $checked functions of the project's own, no x87 arithmetic"
fi
exit $fail

#!/usr/bin/env bash
# Static checks of a 32-bit Windows DLL against its export list:
#  1. the DLL exports exactly Name, _Name and VBName for every listed name of
#     every function (a line lists the function's name, its argument bytes and
#     its other names);
#  2. Name and _Name of every name of a function are its one entry point, and
#     every VB name of a function is its one twin;
#  3. the import library offers _Name and __Name (C convention) and
#     _VBName@N (stdcall) for every name;
#  4. each VB twin returns with "ret $N": it removes exactly its argument bytes;
#  5. the DLL depends on system DLLs only;
#  6. when given, the list holds the library's number of functions and the
#     DLL that number of export names, so that a line lost from the list is
#     caught as well.
# Usage: check_exports.sh <dll> <import library> <export list> <objdump> <nm>
#                         [<functions> <export names>]
set -u
dll=$1 implib=$2 list=$3 objdump=$4 nm=$5 want_functions=${6:-} want_exports=${7:-}
source "$(dirname "$0")/system_dlls.sh"
fail=0
err() { echo "FAIL: $*"; fail=1; }

mapfile -t entries < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$list")
[ ${#entries[@]} -gt 0 ] || { echo "FAIL: empty export list $list"; exit 1; }

headers=$("$objdump" -p "$dll")
base=$(awk '/^ImageBase/ {print $2; exit}' <<<"$headers")

# Export name -> RVA, from the export address and name pointer tables.
declare -A rva
mapfile -t eat < <(awk '/^Export Address Table -- Ordinal Base/ {on=1; next} on && /^$/ {exit}
                         on && /Export RVA/ {sub(/ +Export RVA.*/, ""); print $NF}' <<<"$headers")
while read -r idx name; do
  rva[$name]=${eat[$idx]}
done < <(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^$/ {exit} on {gsub(/[\[\]]/, ""); print $1, $2}' <<<"$headers")

declare -A expected
symbols=$("$nm" "$implib" 2>/dev/null)
disasm=$("$objdump" -d "$dll")
names=0
for entry in "${entries[@]}"; do
  read -r name bytes others <<<"$entry"
  for alias in $name $others; do
    names=$((names + 1))
    for form in "$alias" "_$alias" "VB$alias"; do
      expected[$form]=1
      [ -n "${rva[$form]:-}" ] || err "$dll does not export $form"
    done
    [ "${rva[$name]:-x}" = "${rva[$alias]:-y}" ] || err "$alias and $name are not one entry point"
    [ "${rva[$name]:-x}" = "${rva[_$alias]:-y}" ] || err "_$alias and $name are not one entry point"
    [ "${rva[VB$name]:-x}" = "${rva[VB$alias]:-y}" ] || err "VB$alias and VB$name are not one twin"
    for sym in "_$alias" "__$alias" "_VB$alias@$bytes" "__imp__VB$alias@$bytes"; do
      grep -qE " (T|I) ${sym//\$/\\$}\$" <<<"$symbols" || err "import library lacks $sym"
    done
  done
  if [ -n "${rva[VB$name]:-}" ]; then
    addr=$(printf '%x' $((0x$base + 0x${rva[VB$name]})))
    ret=$(awk -v a="$addr" '$0 ~ "^0*"a" <" {on=1; next} on && /\tret/ {print; exit}' <<<"$disasm")
    if [ "$bytes" -eq 0 ]; then want='ret *$'; else want=$(printf 'ret +\\$0x%x$' "$bytes"); fi
    grep -qE "$want" <<<"$ret" || err "VB$name does not return with ret $bytes: '${ret##*$'\t'}'"
  fi
done
for name in "${!rva[@]}"; do
  [ -n "${expected[$name]:-}" ] || err "$dll exports $name, which is not in the list"
done

while read -r dep; do
  is_system_dll "$dep" || err "$dll depends on $dep"
done < <(awk '/DLL Name:/ {print $3}' <<<"$headers")

n=${#entries[@]}
if [ -n "$want_functions" ]; then
  [ "$n" -eq "$want_functions" ] || err "the list holds $n functions, not $want_functions"
  [ $((3 * names)) -eq "$want_exports" ] || err "the list gives $((3 * names)) export names, not $want_exports"
  [ "${#rva[@]}" -eq "$want_exports" ] || err "$dll exports ${#rva[@]} names, not $want_exports"
fi
if [ $fail -eq 0 ]; then
  echo "$dll: $n functions, $((3 * names)) export names, twins and import library checked"
fi
exit $fail

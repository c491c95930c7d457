#!/bin/sh
# SPDX-License-Identifier: MIT
# KORLIN.dll: the export table names the DLL KORLIN.dll and holds the
# functions of exports.txt by name at ordinals 1, 2, ... in that order and
# nothing else; the DLL imports from system DLLs only (the C++ and GCC
# run-times are linked in).
#   check_windows_exports.sh OBJDUMP KORLIN.dll EXPORTS_TXT
set -eu
objdump=$1 dll=$2 expected=$3
dump=$("$objdump" -p "$dll")
status=0

echo "$dump" | grep -Eq '^Name[[:space:]]+[0-9a-fA-F]+[[:space:]]+KORLIN\.dll$' ||
  { echo "export table does not name the DLL KORLIN.dll"; status=1; }
echo "$dump" | grep -Eq '^Ordinal Base[[:space:]]+1$' ||
  { echo "ordinal base is not 1"; status=1; }

# "[   0] +base[   1] 4260 Export RVA": one line per exported ordinal.
addresses=$(echo "$dump" | grep -Ec '\+base\[ *[0-9]+\].*Export RVA' || true)
wanted_count=$(grep -c . "$expected")
[ "$addresses" -eq "$wanted_count" ] ||
  { echo "$addresses ordinals exported, $wanted_count wanted"; status=1; }

# "[   9] VCI_ClearBuffer" under "[Ordinal/Name Pointer] Table": the index
# into the address table, so the ordinal is the index plus the base.
actual=$(echo "$dump" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[[:space:]]*$/ { names = 0 }
  names && match($0, /\[ *[0-9]+\]/) {
    index_text = substr($0, RSTART + 1, RLENGTH - 2); gsub(/ /, "", index_text)
    print index_text + 1, $NF
  }' | sort -n)
wanted=$(awk '{ print NR, $0 }' "$expected")
if [ "$actual" != "$wanted" ]; then
  echo "exports by ordinal differ:"
  echo "wanted:"; echo "$wanted"
  echo "found:"; echo "$actual"
  status=1
fi

# Imports: system DLLs only.
system='^(kernel32|user32|advapi32|setupapi|ntdll|msvcrt)\.dll$|^api-ms-win-'
for imported in $(echo "$dump" | awk '/DLL Name:/ { print $3 }'); do
  echo "$imported" | tr 'A-Z' 'a-z' | grep -Eq "$system" ||
    { echo "imports $imported, which is not a system DLL"; status=1; }
done

[ "$status" -eq 0 ] && echo "KORLIN.dll exports $wanted_count functions by name and ordinal"
exit "$status"

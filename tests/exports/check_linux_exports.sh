#!/bin/sh
# libkorlin.so defines exactly the functions of exports.txt in its dynamic
# symbol table, all of them code, and nothing else.
#   check_linux_exports.sh NM LIBRARY EXPORTS_TXT
set -eu
nm=$1 library=$2 expected=$3
actual=$("$nm" -D --defined-only "$library" | awk '{ print $NF }' | sort)
wanted=$(sort "$expected")
if [ "$actual" != "$wanted" ]; then
  echo "dynamic symbols of $library differ from $expected:"
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/korlin-exports.$$"
  printf '%s\n' "$wanted" | diff - "${TMPDIR:-/tmp}/korlin-exports.$$" || true
  rm -f "${TMPDIR:-/tmp}/korlin-exports.$$"
  exit 1
fi
not_code=$("$nm" -D --defined-only "$library" | awk '$2 != "T" { print }')
if [ -n "$not_code" ]; then
  echo "exported symbols that are not functions:"
  echo "$not_code"
  exit 1
fi
echo "$(echo "$actual" | wc -l) functions exported, as listed"

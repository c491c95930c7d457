#!/bin/sh
# SPDX-License-Identifier: MIT
# libkorlin.so defines exactly the functions of exports.txt in its dynamic
# symbol table, all of them code of the version node KORLIN_0, and nothing
# else but that node's own name.
#   check_linux_exports.sh NM LIBRARY EXPORTS_TXT
set -eu
nm=$1 library=$2 expected=$3
node=KORLIN_0
symbols=$("$nm" -D --defined-only --with-symbol-versions "$library" |
  awk -v node="$node" '!($2 == "A" && $3 == node) { print }')
actual=$(echo "$symbols" | awk '{ print $NF }' | sort)
wanted=$(sed "s/\$/@@$node/" "$expected" | sort)
if [ "$actual" != "$wanted" ]; then
  echo "dynamic symbols of $library differ from $expected (each as NAME@@$node):"
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/korlin-exports.$$"
  printf '%s\n' "$wanted" | diff - "${TMPDIR:-/tmp}/korlin-exports.$$" || true
  rm -f "${TMPDIR:-/tmp}/korlin-exports.$$"
  exit 1
fi
not_code=$(echo "$symbols" | awk '$2 != "T" { print }')
if [ -n "$not_code" ]; then
  echo "exported symbols that are not functions:"
  echo "$not_code"
  exit 1
fi
echo "$(echo "$actual" | wc -l) functions exported in $node, as listed"

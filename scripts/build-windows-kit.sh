#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the Windows kit, korlin-VERSION-windows.zip, from the x64 and x86
# builds (the presets windows and windows-x86, built): both installed side
# by side in one folder of that name, stripped, and zipped. Needs no root.
#
#   scripts/build-windows-kit.sh [X64_BUILD [X86_BUILD [OUTPUT_DIR]]]
#   (default build/windows, build/windows-x86, build; prints the zip's path)
set -eu
cd "$(dirname "$0")/.."
x64=${1:-build/windows}
x86=${2:-build/windows-x86}
output=$(mkdir -p "${3:-build}" && cd "${3:-build}" && pwd)
version=$(sed -n 's/^project(korlin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=korlin-$version-windows
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for build in "$x64" "$x86"; do
  for component in runtime development tools; do
    cmake --install "$build" --prefix "$work/$name" --component "$component" --strip >/dev/null
  done
done
rm -f "$output/$name.zip"
(cd "$work" && cmake -E tar cf "$output/$name.zip" --format=zip "$name")
echo "$output/$name.zip"

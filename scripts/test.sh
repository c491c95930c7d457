#!/bin/sh
# Builds every preset and runs every test: natively, under the address and
# undefined-behaviour sanitizers, under the thread sanitizer, the Windows
# build under Wine, and a short run of every fuzz target. The release preset
# builds the library and the tools only, the thread-safety preset the library
# alone under clang's lock analysis: the tests run on the others.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

run() { echo "== $*"; "$@"; }

for preset in linux release asan tsan windows; do
  run cmake --preset "$preset" >/dev/null
  run cmake --build --preset "$preset" -j "$jobs"
done
for preset in linux asan tsan windows; do
  run ctest --preset "$preset" -j "$jobs"
done
run scripts/test-install.sh build/release
run scripts/test-windows-kit.sh build/windows
if [ -f fuzz/CMakeLists.txt ]; then
  run cmake --preset fuzz >/dev/null
  run cmake --build --preset fuzz -j "$jobs"
  run scripts/fuzz.sh 20
fi
# clang's thread-safety analysis of the library's lock annotations: a build
# of libkorlin.so alone, which fails on a field touched without its lock.
run cmake --preset thread-safety >/dev/null
run cmake --build --preset thread-safety -j "$jobs"
if [ -d python/tests ]; then
  run scripts/test-python.sh
fi
# Last: while the packages are installed, nothing else runs.
run scripts/test-packages.sh
echo "all tests passed"

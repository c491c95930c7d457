#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds every preset and runs every test: natively, under the address and
# undefined-behaviour sanitizers, under the thread sanitizer, the arm64 and
# armhf cross builds under qemu-user, the Windows x64 and x86 builds under
# 64-bit and 32-bit Wine, and a short run of every fuzz target. The release
# preset builds the library and the tools only, the thread-safety preset the
# library alone under clang's lock analysis: the tests run on the others.
# Then the install, the Windows kit (both processors), the python interface
# (natively and under qemu for both ARM builds) and the Debian packages
# (built for amd64, arm64 and armhf, lintian-clean; the amd64 ones installed
# and used).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Tests wait more than they compute (time-outs, Wine's and the emulator's
# start-up, the virtual buses' pacing), so twice as many run side by side as
# there are processors; every test is made to run in parallel.
test_jobs=$((jobs * 2))

# Each step with the seconds it took, so that the slow ones show.
run() {
  echo "== $*"
  started=$(date +%s)
  "$@"
  echo "== $(($(date +%s) - started)) s: $*"
}

for preset in linux release asan tsan linux-arm64 linux-armhf windows windows-x86; do
  run cmake --preset "$preset" >/dev/null
  run cmake --build --preset "$preset" -j "$jobs"
done
for preset in linux asan tsan linux-arm64 linux-armhf windows windows-x86; do
  run ctest --preset "$preset" -j "$test_jobs"
done
run scripts/test-install.sh build/release
run scripts/test-windows-kit.sh build/windows build/windows-x86
if [ -f fuzz/CMakeLists.txt ]; then
  run cmake --preset fuzz >/dev/null
  run cmake --build --preset fuzz -j "$jobs"
  run scripts/fuzz.sh 10
fi
# clang's thread-safety analysis of the library's lock annotations: a build
# of libkorlin.so alone, which fails on a field touched without its lock.
run cmake --preset thread-safety >/dev/null
run cmake --build --preset thread-safety -j "$jobs"
if [ -d python/tests ]; then
  run scripts/test-python.sh
  # The emulated pythons each keep one processor busy: side by side.
  logs=$(mktemp -d)
  for arch in arm64 armhf; do
    scripts/test-python-emulated.sh "$arch" >"$logs/$arch" 2>&1 &
    echo $! >"$logs/$arch.pid"
  done
  for arch in arm64 armhf; do
    status=0
    wait "$(cat "$logs/$arch.pid")" || status=$?
    echo "== scripts/test-python-emulated.sh $arch"
    cat "$logs/$arch"
    [ "$status" -eq 0 ] || { rm -rf "$logs"; exit "$status"; }
  done
  rm -rf "$logs"
fi
for arch in arm64 armhf; do
  run scripts/build-packages.sh "$arch"
done
run scripts/build-packages.sh
# Last: while the packages are installed, nothing else runs.
run scripts/test-packages.sh
echo "all tests passed"

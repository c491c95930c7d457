#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs a build into a staging prefix and uses it as a user would: checks
# the SONAME, the unit's ExecStart, the licence, and that no installed file
# keeps a path of the build tree, builds
# examples/send_receive.c against the installed files twice (CMake's
# find_package and pkg-config) and runs both, the installed korlinctl and the
# python example against the installed korlin-sim.
#
#   scripts/test-install.sh [BUILD_DIR]   (default build/release)
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
source=$(pwd)
. scripts/sim-session.sh

work=$(mktemp -d)
trap 'stop_sim; rm -rf "$work"' EXIT
stage=$work/stage
cmake --install "$build" --prefix "$stage" >/dev/null
version=$(sed -n 's/^project(korlin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "test-install: $*" >&2; exit 1; }

soname=$(readelf -d "$stage/lib/libkorlin.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkorlin.so.${version%%.*}" ] || fail "SONAME is '$soname'"
[ "$(readlink "$stage/lib/libkorlin.so")" = "libkorlin.so.${version%%.*}" ] || fail "libkorlin.so link"
# The unit starts the installed korlin-usbd; the licence is installed.
grep -qx "ExecStart=$stage/bin/korlin-usbd --group korlin" "$stage/lib/systemd/system/korlin-usbd.service" ||
  fail "the unit's ExecStart does not name $stage/bin/korlin-usbd"
grep -q "MIT License" "$stage/share/doc/korlin/LICENSE" || fail "no licence in share/doc/korlin"
for file in $(find "$stage" -type f); do
  if grep -q -F -e "$build" -e "$source" "$file"; then fail "$file names the build or source tree"; fi
done

# find_package(korlin), as a project of one's own does.
mkdir "$work/cmake-user"
cat >"$work/cmake-user/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(send_receive C)
find_package(korlin $version REQUIRED)
add_executable(send_receive "$source/examples/send_receive.c")
target_link_libraries(send_receive PRIVATE korlin::korlin)
CMAKE
cmake -S "$work/cmake-user" -B "$work/cmake-user/build" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/cmake-user/build" >/dev/null

# pkg-config.
PKG_CONFIG_PATH="$stage/lib/pkgconfig" pkg-config --exact-version="$version" korlin ||
  fail "pkg-config does not find korlin $version"
# shellcheck disable=SC2046
cc "$source/examples/send_receive.c" -o "$work/send_receive_pc" \
  $(PKG_CONFIG_PATH="$stage/lib/pkgconfig" pkg-config --cflags --libs korlin)

[ "$("$stage/bin/korlinctl" --version)" = "korlinctl $version" ] || fail "korlinctl --version"
start_sim "$stage/bin/korlin-sim"
export LD_LIBRARY_PATH="$stage/lib"
echo "== send_receive (find_package)"
"$work/cmake-user/build/send_receive"
echo "== send_receive (pkg-config)"
"$work/send_receive_pc"
echo "== korlinctl list (installed)"
"$stage/bin/korlinctl" list
echo "== send_receive.py (installed package, library on the system path)"
env -u KORLIN_LIBRARY PYTHONPATH="$stage/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -c "import korlin_can, sys; assert korlin_can.__version__ == sys.argv[1]" "$version"
env -u KORLIN_LIBRARY PYTHONPATH="$stage/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 examples/send_receive.py
echo "install test passed"

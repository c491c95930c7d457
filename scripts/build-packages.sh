#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libkorlin0, libkorlin-dev, korlin-tools,
# python3-korlin-can) as Debian builds them: Debian's build flags with every
# hardening feature, build type None, no tests (GoogleTest and Google
# Benchmark are not looked for), stripped, `cpack -G DEB`; then checks them
# with lintian, which must report nothing, also at -I --pedantic (overrides
# say why where a tag does not apply). Needs no root and installs nothing.
#
#   scripts/build-packages.sh [ARCH]   ARCH: the system's own (default),
#                                      arm64 or armhf (cross build)
# The packages land in build/deb (build/deb-ARCH for another architecture).
set -eu
cd "$(dirname "$0")/.."
native=$(dpkg --print-architecture)
arch=${1:-$native}
toolchain=""
build=build/deb
if [ "$arch" != "$native" ]; then
  case $arch in
    arm64 | armhf) toolchain=-DCMAKE_TOOLCHAIN_FILE=$(pwd)/cmake/linux-$arch.cmake ;;
    *) echo "build-packages: no cross build for '$arch' (arm64, armhf)" >&2; exit 2 ;;
  esac
  build=build/deb-$arch
fi

# Debian's flags for the target with every hardening feature (bindnow too);
# the preprocessor flags go with the compilers' flags. armhf adds its 64-bit
# time_t and file offsets from the toolchain file. The packages' programs are
# stripped, so their debugging information (-g) is not made at all.
flag() {
  DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --get "$1"
}
cmake -S . -B "$build" -G Ninja $toolchain -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DKORLIN_WERROR=ON -DKORLIN_BUILD_TESTS=OFF -DKORLIN_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="$(flag CFLAGS) $(flag CPPFLAGS)" -DCMAKE_CXX_FLAGS="$(flag CXXFLAGS) $(flag CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flag LDFLAGS)" \
  -DKORLIN_DEBIAN_DOCS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/*.deb
# dpkg-shlibdeps takes the dependencies from the target's shlibs files.
(cd "$build" && DEB_HOST_ARCH=$arch cpack -G DEB >/dev/null)
for deb in "$build"/*.deb; do
  echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
done
echo "== lintian -I --pedantic"
lintian -I --pedantic --fail-on error,warning,info,pedantic "$build"/*.deb

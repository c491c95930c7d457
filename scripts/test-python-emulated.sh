#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the python tests (scripts/test-python.sh) against an ARM build, with
# an ARM python under qemu-user: Debian's python of the same version for the
# target, unpacked from its packages into the build tree (nothing is
# installed), with the system's pure-python packages (python-can, pytest).
# The programs the tests start (korlin-sim, python itself) run through the
# kernel's binfmt_misc entry for qemu, as scripts/install-deps.sh sets up.
#
#   scripts/test-python-emulated.sh arm64|armhf
#
# Left out, because it cannot hold under emulation:
#   test_a_package_in_the_checkout_finds_the_build_trees_library: the
#   checkout's default library is the native build's (build/linux), which an
#   ARM python cannot load.
set -eu
cd "$(dirname "$0")/.."
arch=${1:?usage: $0 arm64|armhf}
case $arch in
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
  *) echo "test-python-emulated: no emulated python for '$arch'" >&2; exit 2 ;;
esac
build=$(pwd)/build/linux-$arch
[ -f "$build/src/dll/libkorlin.so" ] ||
  { echo "test-python-emulated: build the linux-$arch preset first" >&2; exit 1; }
version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
root=$build/python-root

if [ ! -x "$root/python3" ]; then
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  for package in python$version-minimal libpython$version-minimal libpython$version-stdlib \
    libffi8 zlib1g libexpat1 libbz2-1.0 liblzma5 libuuid1 libcrypt1 libsqlite3-0 libssl3; do
    (cd "$download" && apt-get download -q "$package:$arch" >/dev/null 2>&1) ||
      { echo "test-python-emulated: apt-get download $package:$arch failed" >&2; exit 1; }
  done
  rm -rf "$root"
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  # The target's C library is the system's multiarch one (libc6:$arch).
  cat >"$root/python3" <<WRAPPER
#!/bin/sh
export LD_LIBRARY_PATH="$root/usr/lib/$triplet:$root/lib/$triplet"
export PYTHONPATH="\${PYTHONPATH:+\$PYTHONPATH:}/usr/lib/python3/dist-packages"
exec $qemu "$root/usr/bin/python$version" "\$@"
WRAPPER
  chmod +x "$root/python3"
fi

"$root/python3" -c 'import ctypes, platform; print("python", platform.python_version(), "on", platform.machine())'
KORLIN_BUILD_DIR=$build KORLIN_TEST_PYTHON=$root/python3 scripts/test-python.sh \
  -k "not test_a_package_in_the_checkout_finds_the_build_trees_library"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building and testing Korlin needs on Debian, one line per
# purpose (add a line of your own rather than editing another's).
#
#   scripts/install-deps.sh        everything the tests and CI need
#   scripts/install-deps.sh demo   only what scripts/demo.sh needs: the library
#                                  and the tools, without GoogleTest
#
# The cross builds need Debian's packages of other architectures (arm64,
# armhf, i386 for 32-bit Wine): those are added to dpkg's architectures. Their
# tests run arm programs through qemu-user, also the ones a test starts
# itself, so the kernel is told to run arm binaries with qemu (binfmt_misc).
set -eu
case ${1:-all} in
  all) only_demo=false ;;
  demo) only_demo=true ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac
packages=""
demo_need() { packages="$packages $*"; }
need() { $only_demo || packages="$packages $*"; }
demo_need cmake ninja-build g++ binutils pkg-config libusb-1.0-0-dev  # the library and the tools
need util-linux                                    # taskset
need make                                          # the install test's project of its own (CMake's default generator)
need googletest libgtest-dev libgmock-dev libbenchmark-dev
need clang libclang-rt-14-dev                      # fuzzers
need g++-mingw-w64-x86-64 wine64                   # Windows cross build, its tests under Wine
need g++-mingw-w64-i686-posix wine32:i386          # 32-bit Windows build, its tests under 32-bit Wine
need python3 python3-can python3-pytest            # the python-can interface
need python3-pip python3-setuptools               # its install from the checkout, its metadata from pyproject.toml
need libsystemd-dev dbus                           # suspend handling and its tests
need libusb-1.0-0-dev umockdev libumockdev-dev     # korlin-usbd and its tests
need pkg-config dpkg-dev file lintian              # install test, Debian packages
need systemd                                       # systemd-analyze security of korlin-usbd's unit
need llvm-14 lld-14                                # Windows kit: import library, MSVC-style link
need tshark                                        # reading back korlinctl dump --pcap
need can-utils                                     # korlinctl dump's lines beside candump's (log2long)
need valgrind linux-perf                           # benchmarks: instructions and system calls per frame
need libboost-dev                                  # korlin-hub: Boost.Asio, header-only (the Windows build too)
need nlohmann-json3-dev                            # korlin-hub's web view: JSON, header-only (the Windows build too)
need chromium chromium-driver python3-selenium     # the web view's tests in a real browser
need unzip                                         # the Windows kit's test
need crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user qemu-user-binfmt  # ARM builds, tests under qemu
for arch in arm64 armhf; do                        # their target libraries
  need libusb-1.0-0-dev:$arch libsystemd-dev:$arch libgtest-dev:$arch libgmock-dev:$arch libstdc++6:$arch
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
added=false
if ! $only_demo; then
  for arch in arm64 armhf i386; do
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    $SUDO dpkg --add-architecture "$arch"
    added=true
  done
fi

# A package without an architecture is the system's own (or "all").
native=$(dpkg --print-architecture)
installed() {
  case $1 in
    *:*) name=${1%%:*} arch=${1#*:} ;;
    *) name=$1 arch="$native|all" ;;
  esac
  dpkg-query -W -f '${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null | grep -Eq "^($arch) ii"
}
missing=""
for p in $packages; do
  installed "$p" || missing="$missing $p"
done
if [ -n "$missing" ] || $added; then
  echo "installing:$missing"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=300 $missing
fi

# arm programs run through qemu when the kernel starts them (a test that
# starts korlin-sim, python's subprocess), as systemd-binfmt sets up at boot.
if ! $only_demo; then
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  for emulator in qemu-aarch64 qemu-arm; do
    [ -e "$binfmt/$emulator" ] || $SUDO /lib/systemd/systemd-binfmt "/usr/lib/binfmt.d/$emulator.conf"
  done
fi

#!/bin/sh
# Installs what building and testing Korlin needs on Debian, one line per
# purpose (add a line of your own rather than editing another's).
set -eu
packages=""
need() { packages="$packages $*"; }
need cmake make g++ binutils util-linux            # native build, taskset
need googletest libgtest-dev libgmock-dev libbenchmark-dev
need clang libclang-rt-14-dev                      # fuzzers
need g++-mingw-w64-x86-64 wine64                   # Windows cross build, its tests under Wine
need python3 python3-can python3-pytest            # the python-can interface
need python3-pip python3-setuptools               # its install from the checkout, its metadata from pyproject.toml
need libsystemd-dev dbus                           # suspend handling and its tests
need libusb-1.0-0-dev umockdev libumockdev-dev     # korlin-usbd and its tests
need pkg-config dpkg-dev file lintian              # install test, Debian packages
need llvm-14 lld-14                                # Windows kit: import library, MSVC-style link
need tshark                                        # reading back korlinctl dump --pcap
need can-utils                                     # korlinctl dump's lines beside candump's (log2long)
need valgrind linux-perf                           # benchmarks: instructions and system calls per frame
need libboost-dev                                  # korlin-hub: Boost.Asio, header-only (the Windows build too)
need nlohmann-json3-dev                            # korlin-hub's web view: JSON, header-only (the Windows build too)
need chromium chromium-driver python3-selenium     # the web view's tests in a real browser

missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing

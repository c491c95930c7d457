#!/bin/sh
# Installs what building and testing Korlin needs on Debian: the native and
# Windows cross toolchains, Wine, GoogleTest, Google Benchmark, clang for the
# fuzzers, python3-can for the Python interface, dbus for the power tests,
# libusb for korlin-usbd and umockdev for its tests, dpkg-dev, file and
# lintian for the packages, pkg-config for the install test, tshark to read
# back the captures of korlinctl dump --pcap.
set -eu
packages="cmake make g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev g++-mingw-w64-x86-64 wine64 python3 python3-can python3-pytest
  libsystemd-dev dbus util-linux binutils libusb-1.0-0-dev umockdev libumockdev-dev
  pkg-config dpkg-dev file lintian tshark"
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

#!/bin/sh
# Builds the Debian packages as Debian builds (dpkg-buildflags, build type
# None, no tests: GoogleTest and Google Benchmark are not looked for), checks
# them with lintian, installs them with apt-get, runs `korlinctl demo` and the
# python example from the installed files only, and purges them again, also
# when a step fails. Run it after the other tests, never beside them: while
# the packages are installed, the system has a libkorlin.so.0 of its own.
#
#   scripts/test-packages.sh [BUILD_DIR]   (default build/deb)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/deb}
packages="libkorlin0 libkorlin-dev korlin-tools python3-korlin-can"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Debian's flags with every hardening feature (bindnow too); the
# preprocessor flags go with the compilers' flags.
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DKORLIN_WERROR=ON \
  -DCMAKE_C_FLAGS="$(flag CFLAGS) $(flag CPPFLAGS)" -DCMAKE_CXX_FLAGS="$(flag CXXFLAGS) $(flag CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flag LDFLAGS)" \
  -DKORLIN_DEBIAN_DOCS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/*.deb; do
  echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
done
echo "== lintian"
lintian --fail-on error "$build"/*.deb

. scripts/sim-session.sh
# korlin-tools adds korlin-usbd's user and group; a purge keeps them, as
# Debian does, so the test removes those it added.
had_user=$(getent passwd korlin-usbd || true)
had_group=$(getent group korlin || true)
purge() {
  stop_sim
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -q -o DPkg::Lock::Timeout=120 $packages \
    >/dev/null 2>&1 || true
  [ -n "$had_user" ] || $SUDO userdel korlin-usbd 2>/dev/null || true
  [ -n "$had_group" ] || $SUDO groupdel korlin 2>/dev/null || true
}
trap purge EXIT
echo "== apt-get install"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=120 \
  "$(pwd)/$build"/*.deb >/dev/null

# The build tree's programs keep their own library while a system copy is
# installed (their RUNPATH comes before the system's directories).
for program in build/linux/src/tools/korlinctl build/linux/tests/tools/example_send_receive; do
  [ -x "$program" ] || continue
  resolved=$(ldd "$program" | awk '$1 == "libkorlin.so.0" { print $3 }')
  case $resolved in
    "$(pwd)"/build/linux/*) ;;
    *) echo "$program would load $resolved" >&2; exit 1 ;;
  esac
done

# From outside the checkout, with nothing pointing into it.
unset KORLIN_LIBRARY KORLIN_BUILD_DIR PYTHONPATH LD_LIBRARY_PATH
example=$(pwd)/examples/send_receive.py
c_example=$(pwd)/examples/send_receive.c
cd /
getent passwd korlin-usbd >/dev/null || { echo "no user korlin-usbd" >&2; exit 1; }
/usr/bin/korlin-usbd --help >/dev/null
/usr/bin/korlin-hub --version >/dev/null
echo "== korlinctl demo (installed)"
/usr/bin/korlinctl demo
echo "== send_receive.py (installed) against korlin-sim (installed)"
start_sim /usr/bin/korlin-sim
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c "
import importlib.metadata, pathlib
import korlin_can, korlin_can.library as library
library.load()
print(korlin_can.__file__, library._library._name)
assert korlin_can.__file__.startswith('/usr/lib/python3/dist-packages/')
assert importlib.metadata.version('korlin-can') == korlin_can.__version__
assert (pathlib.Path(korlin_can.__file__).parent / 'py.typed').is_file()
"
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$example"
echo "== send_receive.c built with pkg-config against libkorlin-dev"
# shellcheck disable=SC2046
cc "$c_example" $(pkg-config --cflags --libs korlin) -o "$sim_dir/send_receive"
"$sim_dir/send_receive"
echo "packages test passed"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Tests the Debian packages that scripts/build-packages.sh built (it builds
# them first when there are none): installs them with apt-get, checks what
# their maintainer scripts did (the user and group, the byte-compiled python
# package), runs `korlinctl demo` and the python and C examples from the
# installed files only, enables the unit, purges the packages and checks
# that nothing is left behind (links of the enabled unit, __pycache__), and
# creates the user once more the way a system without systemd-sysusers does
# (adduser). Needs root; run it after the other tests, never beside them:
# while the packages are installed, the system has a libkorlin.so.0 of its
# own. The packages are purged at the end, also when a step fails.
#
#   scripts/test-packages.sh [BUILD_DIR]   (default build/deb)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/deb}
packages="libkorlin0 libkorlin-dev korlin-tools python3-korlin-can"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
fail() { echo "test-packages: $*" >&2; exit 1; }
[ -n "$(ls "$build"/*.deb 2>/dev/null)" ] || scripts/build-packages.sh
debs=$(cd "$build" && pwd)

. scripts/sim-session.sh
# korlin-tools adds korlin-usbd's user and group; a purge keeps them, as
# Debian does, so the test removes those it added.
had_user=$(getent passwd korlin-usbd || true)
had_group=$(getent group korlin || true)
remove_user() {
  [ -n "$had_user" ] || $SUDO userdel korlin-usbd 2>/dev/null || true
  [ -n "$had_group" ] || $SUDO groupdel korlin 2>/dev/null || true
}
purge_packages() {
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -q -o DPkg::Lock::Timeout=120 $packages \
    >/dev/null 2>&1
}
cleanup() {
  stop_sim
  purge_packages || true
  remove_user
  rm -rf "$scripts"
}
scripts=$(mktemp -d)
trap cleanup EXIT
echo "== apt-get install"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=120 \
  "$debs"/*.deb >/dev/null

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
# The user korlin-usbd in the group korlin, and no group of its own name.
[ "$(id -gn korlin-usbd)" = korlin ] || fail "korlin-usbd's group is not korlin"
[ -n "$had_user" ] || ! getent group korlin-usbd >/dev/null || fail "a group korlin-usbd was made"
# Byte-compiled for the installed python, by py3compile.
ls /usr/lib/python3/dist-packages/korlin_can/__pycache__/*.pyc >/dev/null ||
  fail "python3-korlin-can is not byte-compiled"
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
stop_sim

echo "== enabled, then purged: nothing left behind"
for unit in korlin-usbd.service korlin-hub.service; do
  $SUDO systemctl enable "$unit" 2>&1 | grep -v "^Created symlink" || true
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "enable $unit made no link"
done
purge_packages || fail "the packages do not purge"
for left in /etc/systemd/system/multi-user.target.wants/korlin-usbd.service \
  /etc/systemd/system/multi-user.target.wants/korlin-hub.service \
  /usr/lib/python3/dist-packages/korlin_can /var/lib/systemd/deb-systemd-helper-enabled/korlin-usbd.service.dsh-also; do
  [ ! -e "$left" ] && [ ! -L "$left" ] || fail "the purge left $left"
done

echo "== the user and group made with adduser, as where systemd-sysusers is missing"
remove_user
dpkg-deb -e "$(ls "$debs"/korlin-tools_*.deb)" "$scripts/korlin-tools"
# Every program of the system but systemd-sysusers.
mkdir "$scripts/bin"
for program in /usr/sbin/* /usr/bin/*; do
  [ "${program##*/}" = systemd-sysusers ] || ln -sf "$program" "$scripts/bin/"
done
# Outside dpkg, deb-systemd-helper says so and does nothing.
$SUDO env PATH="$scripts/bin" /bin/sh "$scripts/korlin-tools/postinst" configure \
  >"$scripts/postinst.log" 2>&1 || { cat "$scripts/postinst.log"; fail "postinst failed"; }
grep -v "was not called from dpkg" "$scripts/postinst.log" || true
[ "$(id -gn korlin-usbd)" = korlin ] || fail "adduser: korlin-usbd's group is not korlin"
[ -n "$had_user" ] || ! getent group korlin-usbd >/dev/null || fail "adduser: a group korlin-usbd was made"
echo "packages test passed"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the python-can interface from the checkout, offline, into the
# linux build tree (pip --target: the system's packages stay untouched) and
# runs its tests with Debian's python3 and python3-can against that build.
set -eu
cd "$(dirname "$0")/.."
build=${KORLIN_BUILD_DIR:-build/linux}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
python=/usr/bin/python3
if [ ! -x "$build/src/sim/korlin-sim" ] || [ ! -f "$build/src/dll/libkorlin.so" ]; then
  echo "test-python: build the linux preset first (cmake --preset linux && cmake --build --preset linux)" >&2
  exit 1
fi

# Built from a copy, so the checkout gets no build/ or egg-info of pip's, and
# installed into a directory of this run's own, so that runs side by side do
# not replace each other's package.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source="$work/source"
site="$work/site"
mkdir "$source"
cp -R python/pyproject.toml python/README.md python/korlin_can "$source/"
"$python" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation --no-deps --no-index --target "$site" "$source"

export KORLIN_BUILD_DIR="$build"
export KORLIN_LIBRARY="$build/src/dll/libkorlin.so"
export PYTHONPATH="$site"
export PYTHONDONTWRITEBYTECODE=1
# KORLIN_TEST_PYTHON: another python to run the tests with (an emulated
# one: scripts/test-python-emulated.sh).
"${KORLIN_TEST_PYTHON:-$python}" -m pytest -q -p no:cacheprovider python/tests "$@"

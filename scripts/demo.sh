#!/bin/sh
# Builds Korlin and runs its main job: two virtual adapters on one virtual
# bus, driven through the library by `korlinctl demo`.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target korlinctl korlin korlin-sim
exec build/linux/src/tools/korlinctl demo

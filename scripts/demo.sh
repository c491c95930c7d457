#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs only what the demo needs (a compiler, CMake, pkg-config and
# libusb; no test tools), builds the library and the tools, and runs the main
# job: two virtual adapters on one virtual bus, driven through the library by
# `korlinctl demo`.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korlinctl
exec build/release/src/tools/korlinctl demo

# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux (arm64: current Raspberry Pi OS and other
# boards): cmake/debian-cross.cmake.
set(KORLIN_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORLIN_CROSS_QEMU qemu-aarch64)
set(KORLIN_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

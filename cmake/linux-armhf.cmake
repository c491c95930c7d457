# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux with the hard-float ABI (armhf: older
# boards and 32-bit OS images): cmake/debian-cross.cmake. time_t and file
# offsets are 64-bit here as on 64-bit systems, so that no time stamp wraps
# in 2038 and no large file fails.
set(KORLIN_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KORLIN_CROSS_QEMU qemu-arm)
set(KORLIN_DEBIAN_ARCH armhf)
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

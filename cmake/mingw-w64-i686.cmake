# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows (x86) with mingw-w64; tests run under
# 32-bit Wine (Debian's wine32:i386) in a 32-bit prefix.
set(KORLIN_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# SPDX-License-Identifier: MIT
# Cross build for Windows with Debian's mingw-w64 (POSIX thread model),
# included by the toolchain file of each processor after it set
# KORLIN_MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
# The -posix compilers: GCC's "posix" thread model (over winpthreads) gives
# libstdc++ its std::thread, std::mutex and std::condition_variable, which
# korlin-sim, korlinctl and the tests use; the "win32" model of GCC before 13
# (Debian 12's mingw-w64 is GCC 12) has none of them. The library itself calls Win32 only
# (_beginthreadex, critical sections), and every program links the run-time
# statically, so KORLIN.dll still imports system DLLs alone.
set(CMAKE_C_COMPILER ${KORLIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORLIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORLIN_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KORLIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Each test runs through scripts/wine-run, which keeps a prepared, headless
# prefix of the build's own and picks the 32-bit or 64-bit loader by the
# program.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)

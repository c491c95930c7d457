# Cross build for 64-bit Windows with mingw-w64; tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The -posix compilers: GCC's "posix" thread model (over winpthreads) gives
# libstdc++ its std::thread, std::mutex and std::condition_variable, which
# korlin-sim, korlinctl and the tests use; the "win32" model of GCC before 13
# (Debian 12's mingw-w64 is GCC 12) has none of them. The library itself calls Win32 only
# (_beginthreadex, critical sections), and every program links the run-time
# statically, so KORLIN.dll still imports system DLLs alone.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Each test runs through scripts/wine-run, which keeps a prepared, headless
# prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)

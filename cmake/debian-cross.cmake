# SPDX-License-Identifier: MIT
# Cross build for Linux on another processor with Debian's cross compilers
# (crossbuild-essential-<arch>) and the target's libraries from Debian's
# multiarch packages (libusb-1.0-0-dev:<arch>, ...), included by the
# toolchain file of each target after it set KORLIN_CROSS_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR, KORLIN_CROSS_QEMU and KORLIN_DEBIAN_ARCH (the
# packages' architecture). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KORLIN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORLIN_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KORLIN_CROSS_TRIPLET})
# Programs are the build machine's; libraries, headers and CMake packages
# the target's: its multiarch directories under /usr, and the cross
# compiler's own root.
set(CMAKE_FIND_ROOT_PATH /usr/${KORLIN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
# Libraries install into the target's multiarch directory, as Debian puts
# them (GNUInstallDirs does so on its own only when not cross compiling).
set(CMAKE_INSTALL_LIBDIR lib/${KORLIN_CROSS_TRIPLET} CACHE PATH "Object code libraries (lib)")
# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KORLIN_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# ctest runs each test program under qemu-user; programs that a test starts
# itself run through the kernel's binfmt_misc entry for qemu
# (scripts/install-deps.sh enables it). The target's libraries are where its
# dynamic loader looks, in the multiarch directories.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORLIN_CROSS_QEMU})

# SPDX-License-Identifier: MIT
# Packages:
#   Debian (cpack -G DEB in a build configured as scripts/build-packages.sh
#   does): libkorlin0, libkorlin-dev, korlin-tools and python3-korlin-can,
#   one per install component;
#   Windows: the kit, the installs of the x64 and x86 builds side by side
#   (scripts/build-windows-kit.sh): README.txt, LICENSE.txt,
#   include/korlin.h, examples/send_receive.c and bin/x64/, bin/x86/ with
#   KORLIN.dll, KORLIN.lib, korlinctl.exe, korlin-sim.exe and korlin-hub.exe.
if(WIN32)
  configure_file(packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/kit/README.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kit/README.txt DESTINATION . COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT development)
  # korlin-hub.exe's web view carries uPlot: its licence goes with it.
  install(FILES ${PROJECT_SOURCE_DIR}/web/vendor/uplot/LICENSE DESTINATION .
    RENAME LICENSE-uPlot.txt COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/send_receive.c DESTINATION examples
    COMPONENT development)
  return()
endif()

set(CPACK_PACKAGE_NAME korlin)
set(CPACK_PACKAGE_VENDOR "The Korlin developers")
# Who answers for the packages: whoever builds them names themselves here
# (the default is a reserved domain, so that no mail reaches a stranger).
set(KORLIN_PACKAGE_CONTACT "Korlin developers <dev@korlin.invalid>"
    CACHE STRING "Maintainer of the Debian packages, as 'Name <address>'")
set(CPACK_PACKAGE_CONTACT "${KORLIN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_KORLIN_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_comments.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools python)
# Installed with DESTDIR, so that korlin.pc names /usr, not cpack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build's packages are the target's (its toolchain file names the
# Debian architecture); dpkg-shlibdeps then reads the target's shlibs.
if(KORLIN_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORLIN_DEBIAN_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs that link libkorlin.so.0 depend on libkorlin0 as a component.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/dll)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Descriptions: the synopsis, then the long description (blank line: a new
# paragraph).
set(korlin_about "Korlin drives USB-to-CAN adapters through fourteen plain C functions:
it opens up to 32 adapters of two CAN channels each, configures and starts
channels, sends and receives CAN frames, reads board information, controller
status, bus load and errors, and keeps working across a system suspend.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkorlin0)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "host library for Korlin USB-to-CAN adapters
${korlin_about}

This package contains the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The suspend handling loads libsystemd at run time, when it is there.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libsystemd0)
# shlibs and symbols files (only libkorlin0 has a shared library: the
# fourteen functions of version node KORLIN_0, each there since 0.1.0), and
# ldconfig run by a trigger; the empty maintainer scripts keep cpack from
# writing ones that call ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/exports/exports.txt korlin_exports)
set(symbols "libkorlin.so.${PROJECT_VERSION_MAJOR} libkorlin0 #MINVER#\n* Build-Depends-Package: libkorlin-dev\n")
foreach(name KORLIN_0 ${korlin_exports})
  string(APPEND symbols " ${name}@KORLIN_0 0.1.0\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/debian/libkorlin0/symbols "${symbols}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/libkorlin0/symbols
  ${PROJECT_SOURCE_DIR}/packaging/debian/libkorlin0/triggers
  ${PROJECT_SOURCE_DIR}/packaging/debian/libkorlin0/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/libkorlin0/postrm)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkorlin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "host library for Korlin USB-to-CAN adapters - development files
${korlin_about}

This package contains the header korlin.h, the link to the shared library,
the pkg-config file korlin.pc and the CMake package korlin (target
korlin::korlin).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korlin-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The user and group (systemd-sysusers, else adduser) and the unit's
# registration (deb-systemd-helper), in the maintainer scripts.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/korlin-tools/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/korlin-tools/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/korlin-tools/postrm)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools for Korlin USB-to-CAN adapters
korlinctl lists the adapters, prints received frames in the candump log
format, sends frames, generates load and shows a live view of the channels.
korlin-usbd is the Linux driver of real adapters: it publishes each
configured USB adapter for the library (a systemd service). korlin-sim
publishes virtual adapters, for applications and tests that run without
hardware.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korlin-can)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-can (>= 4.0)")
# Byte-compiled on installation and cleaned on removal (py3compile, py3clean).
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/python3-korlin-can/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/python3-korlin-can/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "python-can interface for Korlin USB-to-CAN adapters
The interface korlin of python-can, can.Bus(interface=korlin), drives
Korlin adapters through the Korlin library.")

# Each Debian package carries its copyright file and changelog (a native
# package: the Debian changelog is the only one).
option(KORLIN_DEBIAN_DOCS "Install the per-package copyright and changelog files of the Debian packages" OFF)
if(KORLIN_DEBIAN_DOCS)
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog ${PROJECT_BINARY_DIR}/debian/changelog)
  file(WRITE ${changelog}
    "korlin (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}: see CHANGELOG.md in the source tree.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}\n")
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND gzip -9 -n -c ${changelog} > ${changelog}.gz
    DEPENDS ${changelog} VERBATIM)
  add_custom_target(korlin_debian_changelog ALL DEPENDS ${changelog}.gz)
  foreach(component runtime development tools python)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${changelog}.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libkorlin0/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libkorlin0 COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/korlin-tools/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME korlin-tools COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/python3-korlin-can/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME python3-korlin-can
    COMPONENT python)
else()
  # Installed from source, the licence goes with the library (a Debian
  # package has it in its copyright file instead).
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()

include(CPack)

cpack_add_component(runtime)
cpack_add_component(development DEPENDS runtime)
cpack_add_component(tools DEPENDS runtime)
cpack_add_component(python DEPENDS runtime)

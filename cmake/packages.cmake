# Packages, built with cpack from a configured build:
#   Debian (cpack -G DEB): libkorlin0, libkorlin-dev, korlin-tools and
#   python3-korlin-can, one per install component;
#   Windows (cpack -G ZIP): the kit, with KORLIN.dll, KORLIN.lib, korlin.h,
#   korlinctl.exe, korlin-hub.exe and a README.
set(CPACK_PACKAGE_NAME korlin)
set(CPACK_PACKAGE_VENDOR "The Korlin developers")
# Who answers for the packages: whoever builds them names themselves here
# (the default is a reserved domain, so that no mail reaches a stranger).
set(KORLIN_PACKAGE_CONTACT "Korlin developers <dev@korlin.invalid>"
    CACHE STRING "Maintainer of the Debian packages, as 'Name <address>'")
set(CPACK_PACKAGE_CONTACT "${KORLIN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # The kit: cpack -G ZIP makes korlin-VERSION-win64.zip with one folder of
  # that name.
  configure_file(packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/kit/README.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kit/README.txt DESTINATION . COMPONENT runtime)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME korlin-${PROJECT_VERSION}-win64)
  set(CPACK_COMPONENTS_ALL runtime development tools)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools python)
# Installed with DESTDIR, so that korlin.pc names /usr, not cpack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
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
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/korlin-tools/postinst)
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
endif()

include(CPack)

cpack_add_component(runtime)
cpack_add_component(development DEPENDS runtime)
cpack_add_component(tools DEPENDS runtime)
cpack_add_component(python DEPENDS runtime)

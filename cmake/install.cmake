# SPDX-License-Identifier: MIT
# What `cmake --install` puts beside the targets' own install rules: korlin.pc,
# the CMake package, the man pages and the python package. Components:
# runtime (the library), development (header, link, .pc, CMake files), tools
# (programs, man pages and the driver's system files), python (the python
# package).
include(CMakePackageConfigHelpers)

# The Windows kit is the DLL, its import library, the header and korlinctl.exe
# (packages.cmake).
if(WIN32)
  return()
endif()

set(KORLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korlin)
install(EXPORT korlinTargets NAMESPACE korlin:: DESTINATION ${KORLIN_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/korlinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korlinConfig.cmake INSTALL_DESTINATION ${KORLIN_CMAKE_DIR})
# The SONAME changes with the major version only: that is what may differ.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korlinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korlinConfig.cmake ${PROJECT_BINARY_DIR}/korlinConfigVersion.cmake
  DESTINATION ${KORLIN_CMAKE_DIR} COMPONENT development)

# korlin.pc names the prefix it is installed under, also one given to
# `cmake --install --prefix`, so it is written at install time.
set(KORLIN_PC_PREFIX "@KORLIN_PC_PREFIX@")
configure_file(cmake/korlin.pc.in ${PROJECT_BINARY_DIR}/korlin.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/korlin.pc.in\" pc)
  set(KORLIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(CONFIGURE \"\${pc}\" pc @ONLY)
  file(WRITE \"${PROJECT_BINARY_DIR}/installed/korlin.pc\" \"\${pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"${PROJECT_BINARY_DIR}/installed/korlin.pc\")
" COMPONENT development)

# Man pages (troff, as they read from the source: man -l man/korlinctl.1;
# the version they name is checked in tests/version), compressed as Debian
# ships them (man reads either), in the section their name ends in.
file(GLOB KORLIN_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
list(APPEND KORLIN_MAN_SOURCES ${PROJECT_SOURCE_DIR}/src/usbd/korlin-usbd.8
  ${PROJECT_SOURCE_DIR}/src/hub/korlin-hub.8)
foreach(source ${KORLIN_MAN_SOURCES})
  get_filename_component(name ${source} NAME)
  string(REGEX MATCH "[0-9]$" section ${name})
  set(page ${PROJECT_BINARY_DIR}/man/${name})
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${source} > ${page}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND KORLIN_MAN_PAGES_GZ ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
endforeach()
add_custom_target(korlin_man_pages ALL DEPENDS ${KORLIN_MAN_PAGES_GZ})

# korlin-usbd's system files. The unit and the sysusers entry go where this
# system's systemd looks (under /usr: Debian's /lib/systemd/system); the udev
# rule and the configuration are templates to fill in with the adapters' USB
# ids, so they are installed as examples under share/korlin.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(KORLIN_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
    pkg_get_variable(KORLIN_SYSUSERS_DIR systemd sysusersdir)
  endif()
endif()
if(NOT KORLIN_SYSTEMD_UNIT_DIR)
  set(KORLIN_SYSTEMD_UNIT_DIR lib/systemd/system)
endif()
if(NOT KORLIN_SYSUSERS_DIR)
  set(KORLIN_SYSUSERS_DIR lib/sysusers.d)
endif()
set(usbd ${PROJECT_SOURCE_DIR}/src/usbd)
# The unit starts korlin-usbd where this install puts it (also under a prefix
# given to `cmake --install --prefix`), so its ExecStart is written at
# install time.
set(unit_dir ${KORLIN_SYSTEMD_UNIT_DIR})
if(NOT IS_ABSOLUTE ${unit_dir})
  set(unit_dir "\${CMAKE_INSTALL_PREFIX}/${unit_dir}")
endif()
install(CODE "
  file(READ \"${usbd}/korlin-usbd.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/korlin-usbd\"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korlin-usbd\" unit \"\${unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/installed/korlin-usbd.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"${unit_dir}\"
    TYPE FILE FILES \"${PROJECT_BINARY_DIR}/installed/korlin-usbd.service\")
" COMPONENT tools)
install(FILES ${usbd}/korlin-usbd.sysusers DESTINATION ${KORLIN_SYSUSERS_DIR}
  RENAME korlin-usbd.conf COMPONENT tools)
install(FILES ${usbd}/70-korlin-usbd.rules.in DESTINATION ${CMAKE_INSTALL_DATADIR}/korlin
  RENAME 70-korlin-usbd.rules COMPONENT tools)
install(FILES ${usbd}/usbd.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/korlin COMPONENT tools)
# korlin-hub's unit (left off, like korlin-usbd's) and its example configuration.
install(FILES ${PROJECT_SOURCE_DIR}/src/hub/korlin-hub.service
  DESTINATION ${KORLIN_SYSTEMD_UNIT_DIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/src/hub/hub.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/korlin
  COMPONENT tools)

# The python-can interface as Debian's python3 finds it (dist-packages under
# /usr and /usr/local), with the metadata by which python-can finds the
# interface "korlin". The metadata (the dist-info directory) is made from
# python/pyproject.toml by setuptools' own build hook, the one pip calls, so
# it is written down once.
set(KORLIN_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
  "Where the python package is installed, relative to the prefix")
set(KORLIN_PYTHON_DIR ${PROJECT_SOURCE_DIR}/python)
file(GLOB KORLIN_PYTHON_SOURCES CONFIGURE_DEPENDS ${KORLIN_PYTHON_DIR}/korlin_can/*.py)
install(FILES ${KORLIN_PYTHON_SOURCES} ${KORLIN_PYTHON_DIR}/korlin_can/py.typed
  DESTINATION ${KORLIN_INSTALL_PYTHONDIR}/korlin_can COMPONENT python)
find_program(KORLIN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KORLIN_PYTHON3 python3)
set(KORLIN_PYTHON_METADATA ${PROJECT_BINARY_DIR}/python-metadata)
set(KORLIN_DIST_INFO ${KORLIN_PYTHON_METADATA}/korlin_can-${PROJECT_VERSION}.dist-info)
add_custom_command(OUTPUT ${KORLIN_DIST_INFO}/METADATA
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KORLIN_PYTHON_METADATA}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORLIN_PYTHON_METADATA}/source
  # From a copy: the hook may leave its working files beside pyproject.toml.
  COMMAND ${CMAKE_COMMAND} -E copy ${KORLIN_PYTHON_DIR}/pyproject.toml
          ${KORLIN_PYTHON_DIR}/README.md ${KORLIN_PYTHON_METADATA}/source
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${KORLIN_PYTHON_DIR}/korlin_can
          ${KORLIN_PYTHON_METADATA}/source/korlin_can
  COMMAND ${CMAKE_COMMAND} -E chdir ${KORLIN_PYTHON_METADATA}/source ${KORLIN_PYTHON3}
          ${PROJECT_SOURCE_DIR}/cmake/python_dist_info.py ${KORLIN_PYTHON_METADATA}
  DEPENDS ${KORLIN_PYTHON_DIR}/pyproject.toml ${KORLIN_PYTHON_DIR}/README.md
          ${KORLIN_PYTHON_DIR}/korlin_can/__init__.py ${PROJECT_SOURCE_DIR}/cmake/python_dist_info.py
  COMMENT "python package metadata from python/pyproject.toml"
  VERBATIM)
add_custom_target(python_metadata ALL DEPENDS ${KORLIN_DIST_INFO}/METADATA)
install(DIRECTORY ${KORLIN_DIST_INFO} DESTINATION ${KORLIN_INSTALL_PYTHONDIR} COMPONENT python)

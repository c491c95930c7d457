# SPDX-License-Identifier: MIT
# The library's end-to-end tests, one set of sources for every system: the
# fixture publishes korlin-sim adapters through this system's transport (the
# shared rig, tests/support/sim_rig.h); posix/host_system.cpp or
# win32/host_system.cpp say how the library's claims show. Included by
# tests/library and tests/usbd.
set(KORLIN_LIBRARY_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sim_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_close_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board_status_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reference_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/late_reply_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transmit_receive_test.cpp)
if(WIN32)
  list(APPEND KORLIN_LIBRARY_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/win32/host_system.cpp)
else()
  list(APPEND KORLIN_LIBRARY_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/posix/host_system.cpp)
endif()

# The library's end-to-end tests, one set of sources for every system: the
# fixture publishes korlin-sim adapters through this system's transport
# (sim_transport_posix.cpp or sim_transport_win32.cpp). Included by
# tests/library (POSIX) and tests/win32_library (Windows, under Wine).
set(KORLIN_LIBRARY_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sim_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_close_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_setup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board_status_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reference_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transmit_receive_test.cpp)
if(WIN32)
  list(APPEND KORLIN_LIBRARY_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_transport_win32.cpp)
else()
  list(APPEND KORLIN_LIBRARY_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_transport_posix.cpp)
endif()
set(KORLIN_LIBRARY_TEST_INCLUDES ${CMAKE_CURRENT_LIST_DIR})

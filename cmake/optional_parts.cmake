# SPDX-License-Identifier: MIT
# Turns KORLIN_BUILD_TESTS and KORLIN_BUILD_BENCHMARKS (ON, OFF or AUTO) into
# plain ON or OFF: the library and the tools build without GoogleTest and
# Google Benchmark.

# The cross build compiles GoogleTest from Debian's source package.
set(KORLIN_GOOGLETEST_SOURCE /usr/src/googletest)

function(korlin_resolve_part option found what)
  set(value ${${option}})
  if(value STREQUAL "AUTO")
    if(found)
      set(value ON)
    else()
      message(STATUS "${what} not found: ${option} is OFF")
      set(value OFF)
    endif()
  elseif(value AND NOT found)
    message(FATAL_ERROR "${option} is ON but ${what} is not installed (scripts/install-deps.sh installs it)")
  endif()
  if(value)
    set(${option} ON PARENT_SCOPE)
  else()
    set(${option} OFF PARENT_SCOPE)
  endif()
endfunction()

if(KORLIN_BUILD_TESTS)
  if(WIN32)
    set(found FALSE)
    if(EXISTS ${KORLIN_GOOGLETEST_SOURCE}/CMakeLists.txt)
      set(found TRUE)
    endif()
  else()
    find_package(GTest QUIET)
    set(found ${GTest_FOUND})
  endif()
  korlin_resolve_part(KORLIN_BUILD_TESTS "${found}" "GoogleTest")
endif()

# Benchmarks measure the native, unsanitized build only.
if(WIN32 OR KORLIN_SANITIZE)
  set(KORLIN_BUILD_BENCHMARKS OFF)
elseif(KORLIN_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  korlin_resolve_part(KORLIN_BUILD_BENCHMARKS "${benchmark_FOUND}" "Google Benchmark")
endif()

# SPDX-License-Identifier: MIT
# One include root per component: a component's headers are spelt
# "<name>/<path>" wherever they are included, inside the component as outside
# it ("dll/platform/platform.h", "usbd/relay.h", "tests/support/sim_rig.h"),
# so that no two components' headers can be confused and no source folder is
# an include directory of its own. A root is a folder of the build tree
# holding links into the sources.
#
# korlin_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <name>
#                     [FOLDER <folder>] [HEADERS <path>...])
#   The root of <folder> (default: the calling CMakeLists.txt's folder) as
#   <name>: the whole folder, or only the listed HEADERS (paths below it),
#   which is what a component's users see.
function(korlin_include_root target scope name)
  cmake_parse_arguments(ROOT "" "FOLDER" "HEADERS" ${ARGN})
  if(NOT ROOT_FOLDER)
    set(ROOT_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ROOT_HEADERS)
    set(root ${CMAKE_CURRENT_BINARY_DIR}/include_roots/${target})
    file(REMOVE_RECURSE ${root})
    foreach(header ${ROOT_HEADERS})
      get_filename_component(folder ${root}/${name}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${ROOT_FOLDER}/${header} ${root}/${name}/${header} SYMBOLIC)
    endforeach()
  else()
    set(root ${CMAKE_CURRENT_BINARY_DIR}/include_roots/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${ROOT_FOLDER} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

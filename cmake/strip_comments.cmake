# SPDX-License-Identifier: MIT
# Run by cpack after it installed (and stripped) a package's files in its
# staging folder: takes the compiler's .comment section out of every ELF
# file, as Debian's dh_strip does (lintian: binary-has-unneeded-section).
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file ${files})
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${CPACK_KORLIN_OBJCOPY} --remove-section=.comment ${file}
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${CPACK_KORLIN_OBJCOPY} cannot take .comment out of ${file}")
    endif()
  endif()
endforeach()

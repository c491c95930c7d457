# SPDX-License-Identifier: MIT
# KORLIN.lib, the kit's import library, in the short import format of
# Microsoft's own tools (MSVC's linker and MinGW's both link against it),
# made with llvm-dlltool from korlin.def:
#
#   korlin_windows_import_library(DLL_TARGET DEF HEADER OUTPUT)
#
# makes OUTPUT as target DLL_TARGET_import_library.
# On x86 a caller's symbol carries the __stdcall decoration, _VCI_Receive@24
# (the bytes of the arguments, 4 for each: every argument is a 32-bit value
# or a pointer), so the definition given to llvm-dlltool is written
# decorated, with the counts taken from the declarations in korlin.h, and -k
# asks the DLL for the plain names it exports. The linker's own import
# library of the DLL (which the build's programs link against) has lost the
# decoration with it (--kill-at), so it is replaced by the same import
# library as well.
function(korlin_windows_import_library dll def header output)
  find_program(KORLIN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(input ${def})
    set(options -m i386:x86-64)
  else()
    file(READ ${header} text)
    string(REGEX MATCHALL "VCI_[A-Za-z]+\\([^)]*\\)" declarations "${text}")
    file(STRINGS ${def} lines)
    set(decorated "")
    foreach(line ${lines})
      if(line MATCHES "^[ \t]+(VCI_[A-Za-z]+)[ \t]+(@[0-9]+)")
        set(name ${CMAKE_MATCH_1})
        set(ordinal ${CMAKE_MATCH_2})
        set(bytes "")
        foreach(declaration ${declarations})
          if(declaration MATCHES "^${name}\\(")
            string(REGEX REPLACE "[^,]" "" commas "${declaration}")
            string(LENGTH "${commas}" count)
            math(EXPR bytes "(${count} + 1) * 4")
          endif()
        endforeach()
        if(bytes STREQUAL "")
          message(FATAL_ERROR "${def}: ${name} is not declared in ${header}")
        endif()
        string(APPEND decorated "  ${name}@${bytes} ${ordinal}\n")
      else()
        string(APPEND decorated "${line}\n")
      endif()
    endforeach()
    set(input ${CMAKE_CURRENT_BINARY_DIR}/korlin-x86.def)
    file(WRITE ${input} "${decorated}")
    set(options -m i386 -k)
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${KORLIN_LLVM_DLLTOOL} ${options} -d ${input} -l ${output}
    DEPENDS ${def} ${header} VERBATIM)
  add_custom_target(${dll}_import_library ALL DEPENDS ${output})
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_custom_command(TARGET ${dll} POST_BUILD
      COMMAND ${KORLIN_LLVM_DLLTOOL} ${options} -d ${input} -l $<TARGET_LINKER_FILE:${dll}>
      VERBATIM)
  endif()
endfunction()

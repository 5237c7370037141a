# Installs the build tree into an empty prefix and checks what arrives there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(program "${PREFIX}/bin/voqcmdline")
set(manual "${PREFIX}/share/man/man1/voqcmdline.1")
if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
  message(FATAL_ERROR "missing ${program}")
endif()
execute_process(COMMAND "${program}" RESULT_VARIABLE result OUTPUT_VARIABLE usage)
if(NOT result EQUAL 0 OR NOT usage MATCHES "^voqcmdline <command>")
  message(FATAL_ERROR "the installed program does not run: ${result}")
endif()
if(NOT EXISTS "${manual}")
  message(FATAL_ERROR "missing ${manual}")
endif()

# The page must be clean roff for the man macros, and must tell of the
# commands, the exit statuses and the ways to the port.
file(READ "${manual}" page)
foreach(needed "^\\.TH VOQCMDLINE 1" "\\.SH EXIT STATUS" "\\.SH PORT ACCESS" "lp group"
               "setuid" "get" "list")
  if(NOT page MATCHES "${needed}")
    message(FATAL_ERROR "the manual page lacks ${needed}")
  endif()
endforeach()
find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -ww -z "${manual}" RESULT_VARIABLE result
                  ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff finds fault with the manual page:\n${warnings}")
  endif()
endif()

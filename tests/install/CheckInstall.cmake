# Installs the build tree into an empty prefix and checks what arrives there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(program "${PREFIX}/bin/voqcmdline")
if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
  message(FATAL_ERROR "missing ${program}")
endif()
execute_process(COMMAND "${program}" RESULT_VARIABLE result OUTPUT_VARIABLE usage)
if(NOT result EQUAL 0 OR NOT usage MATCHES "^voqcmdline <command>")
  message(FATAL_ERROR "the installed program does not run: ${result}")
endif()

# The program's component alone, and voqsim's alone.
set(documents share/doc/voqcmdline/README.md share/doc/voqcmdline/changelog.gz share/doc/voqcmdline/copyright
              share/doc/voqcmdline/docs/json.md share/doc/voqcmdline/docs/owners-guide.md
              share/doc/voqcmdline/docs/rescue.md)
set(program_files bin/voqcmdline share/bash-completion/completions/voqcmdline ${documents}
                  share/man/man1/voqcmdline.1.gz share/voqcmdline/voqcmdline.schema.json)
foreach(component voqcmdline voqsim)
  if(component STREQUAL "voqsim" AND NOT SIMULATOR)
    continue()
  endif()
  set(prefix "${PREFIX}-${component}")
  file(REMOVE_RECURSE "${prefix}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component ${component}
                  RESULT_VARIABLE result OUTPUT_QUIET)
  file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
  list(SORT installed)
  if(component STREQUAL "voqsim")
    # voqsim and the library it loads into the programs it serves.
    set(expected "bin/voqsim;${LIB_DIR}/voqsim/libvoqsim-inprocess.so")
  else()
    set(expected "${program_files}")
  endif()
  if(NOT result EQUAL 0 OR NOT installed STREQUAL expected)
    message(FATAL_ERROR "the component ${component} installs '${installed}', not '${expected}'")
  endif()
  if(component STREQUAL "voqsim")
    # The installed voqsim finds its library where it was installed.
    execute_process(COMMAND "${prefix}/bin/voqsim" mkimage "${prefix}/player.img" RESULT_VARIABLE made)
    execute_process(COMMAND "${prefix}/bin/voqsim" run "${prefix}/player.img" --runner in-process -- true
                    RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(NOT made EQUAL 0 OR NOT result EQUAL 0)
      message(FATAL_ERROR "the installed voqsim does not serve a program in its own process: ${errors}")
    endif()
  endif()
endforeach()

# The manual page and the changelog are installed compressed: the page as
# it stands in docs/, the changelog made for this version.
function(unpack compressed variable)
  execute_process(COMMAND "${GZIP}" -d -c "${PREFIX}/${compressed}" RESULT_VARIABLE result
                  OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${compressed} is no gzip file: ${error}")
  endif()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
unpack(share/man/man1/voqcmdline.1.gz installed_page)
unpack(share/doc/voqcmdline/changelog.gz installed_changelog)
set(manual "${SOURCE_DIR}/docs/voqcmdline.1")
file(READ "${manual}" page)
if(NOT installed_page STREQUAL page)
  message(FATAL_ERROR "the installed manual page is not docs/voqcmdline.1")
endif()
if(NOT installed_changelog MATCHES "^voqcmdline \\(${VERSION}\\) ")
  message(FATAL_ERROR "the installed changelog does not begin with version ${VERSION}")
endif()

# The page must be clean roff for the man macros, must name the program's
# version, and must tell of the commands, the exit statuses and the ways to
# the port.
foreach(needed "^\\.TH VOQCMDLINE 1 [^\n]*\"voqcmdline ${VERSION}\"" "\\.SH EXIT STATUS" "\\.SH PORT ACCESS"
               "lp group" "setuid" "get" "list")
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

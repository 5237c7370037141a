# Makes the Debian package of the build tree with CPack and checks what it
# holds: the program, its manual page, its documents and its bash
# completion, nothing of the virtual player, and the runtime libraries
# declared as dependencies; and that the README names the package file.
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${OUT}" --config "${BUILD_DIR}/CPackConfig.cmake"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
file(GLOB packages "${OUT}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, got: ${packages}")
endif()

execute_process(COMMAND "${DPKG_DEB}" --contents ${packages} OUTPUT_VARIABLE contents RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot read ${packages}")
endif()
foreach(needed "-rwxr-xr-x root/root [^\n]* \\./usr/bin/voqcmdline\n" "\\./usr/share/man/man1/voqcmdline\\.1\\.gz\n"
               "\\./usr/share/doc/voqcmdline/README\\.md\n" "\\./usr/share/doc/voqcmdline/changelog\\.gz\n"
               "\\./usr/share/doc/voqcmdline/copyright\n" "\\./usr/share/doc/voqcmdline/docs/rescue\\.md\n"
               "\\./usr/share/doc/voqcmdline/docs/owners-guide\\.md\n" "\\./usr/share/doc/voqcmdline/docs/json\\.md\n"
               "\\./usr/share/voqcmdline/voqcmdline\\.schema\\.json\n"
               "-rw-r--r-- root/root [^\n]* \\./usr/share/bash-completion/completions/voqcmdline\n")
  if(NOT contents MATCHES "${needed}")
    message(FATAL_ERROR "the package lacks ${needed}:\n${contents}")
  endif()
endforeach()
if(contents MATCHES "voqsim")
  message(FATAL_ERROR "the package holds the virtual player:\n${contents}")
endif()

execute_process(COMMAND "${DPKG_DEB}" --field ${packages} Package Version Depends OUTPUT_VARIABLE fields)
foreach(needed "Package: voqcmdline\n" "Version: ${VERSION}\n" "Depends: [^\n]*libc6 \\(>= " "Depends: [^\n]*libstdc\\+\\+6")
  if(NOT fields MATCHES "${needed}")
    message(FATAL_ERROR "the package's control fields lack ${needed}:\n${fields}")
  endif()
endforeach()

get_filename_component(name ${packages} NAME)
file(READ "${SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "${name}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not name the package cpack makes, ${name}")
endif()

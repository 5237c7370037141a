# Runs lintian on the package that CheckPackage.cmake made in PACKAGES. Any
# error or warning fails, but those about the maintainer's address, which the
# packager sets (MAINTAINER): in the Maintainer field and in the signatures
# of the changelog, the placeholder the build has by default is flagged.
if(NOT LINTIAN)
  message("lintian is not installed: the package is not checked")
  return()
endif()
file(GLOB packages "${PACKAGES}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${PACKAGES}, got: ${packages}")
endif()
# Lines of errors and warnings only; the status tells whether lintian ran.
execute_process(COMMAND "${LINTIAN}" --fail-on none ${packages} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lintian did not run (${result}):\n${errors}")
endif()

if(NOT MAINTAINER MATCHES "<([^>]+)>")
  message(FATAL_ERROR "the maintainer '${MAINTAINER}' has no <address>")
endif()
set(address "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" lines "${output}")
set(faults "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^[EW]: voqcmdline: bogus-mail-host(-in-debian-changelog| Maintainer) ([^ ]+)" AND CMAKE_MATCH_2 STREQUAL address)
    continue()
  endif()
  string(APPEND faults "${line}\n")
endforeach()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "lintian finds fault with the package:\n${faults}")
endif()
message("lintian:\n${output}")

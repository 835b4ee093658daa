# Installs a build under a fresh prefix and checks that the programs and
# the manual page are there (cmake -DBUILD_DIR=... -DPREFIX=... -P this).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
include(GNUInstallDirs)
foreach(file ${CMAKE_INSTALL_BINDIR}/ZARN ${CMAKE_INSTALL_BINDIR}/ZARN-study ${CMAKE_INSTALL_BINDIR}/ZARN-merge
             ${CMAKE_INSTALL_BINDIR}/ZARN-qq ${CMAKE_INSTALL_MANDIR}/man1/ZARN.1)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/${CMAKE_INSTALL_BINDIR}/ZARN" --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^ZARN 3.0 ")
  message(FATAL_ERROR "the installed ZARN does not run: ${status} ${version}")
endif()
# The manual page renders without a warning where groff is at hand.
find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z "${PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/ZARN.1"
                  ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "the manual page does not render cleanly: ${warnings}")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")

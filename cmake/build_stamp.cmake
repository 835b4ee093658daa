# Writes the source revision and the build date into a source file of the
# build, run at every build (cmake -DSOURCE_DIR=... -DOUTPUT=... -P this).
# The file is replaced only when its text changes, so that an unchanged
# revision on the same day rebuilds nothing.
set(revision "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  # Only a git tree whose top is this source tree: a source tree unpacked
  # inside another repository has no revision of its own.
  execute_process(COMMAND ${GIT_PROGRAM} rev-parse --show-toplevel WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(top_status EQUAL 0)
    get_filename_component(top "${top}" REALPATH)
    get_filename_component(source "${SOURCE_DIR}" REALPATH)
    if(top STREQUAL source)
      execute_process(COMMAND ${GIT_PROGRAM} describe --tags --always --dirty WORKING_DIRECTORY ${SOURCE_DIR}
                      OUTPUT_VARIABLE described RESULT_VARIABLE described_status OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      if(described_status EQUAL 0 AND NOT described STREQUAL "")
        set(revision "${described}")
      endif()
    endif()
  endif()
endif()
# The day of the build in UTC (SOURCE_DATE_EPOCH, when set, gives it for
# reproducible builds).
string(TIMESTAMP date "%Y-%m-%d" UTC)
file(WRITE "${OUTPUT}.new"
     "// Written by cmake/build_stamp.cmake at build time.\n"
     "#include \"app/build_info.h\"\n\n"
     "const char *build_revision() { return \"${revision}\"; }\n"
     "const char *build_date() { return \"${date}\"; }\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")

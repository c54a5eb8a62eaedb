# Writes OUT with the project version and the git description of the source
# tree, only when they changed (so only what includes it is rebuilt).
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUT=... -P write_version.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --tags
                OUTPUT_VARIABLE description ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR description STREQUAL "")
  set(description "unknown")
endif()
set(text "#pragma once\n// Written by the build (cmake/write_version.cmake).\n#define FEEDGATE_VERSION \"${VERSION}\"\n#define FEEDGATE_GIT_DESCRIPTION \"${description}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()

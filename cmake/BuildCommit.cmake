# Writes the source revision of this build into a header, run at every build. The header is
# rewritten only when the revision changed, so nothing recompiles otherwise.
#   cmake -DSOURCE_DIR=<repository> -DOUTPUT=<header> -P BuildCommit.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE commit RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(LENGTH "${commit}" length)
if(NOT rc EQUAL 0 OR NOT length EQUAL 40 OR NOT commit MATCHES "^[0-9a-f]+$")
  # Not built from a repository: forty zeros say that the revision is unknown.
  set(commit "0000000000000000000000000000000000000000")
endif()
set(content "// Generated at build time: the source revision of this build.\n#pragma once\n#define TOLVA_BUILD_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()

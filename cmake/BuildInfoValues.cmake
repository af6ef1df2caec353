# Writes OUT with the version, the short commit hash of SOURCE_DIR and the UTC
# time of writing, unless OUT already holds the same version and commit.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short HEAD
  OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE GIT_RESULT)
if(NOT GIT_RESULT EQUAL 0)
  set(COMMIT "")
endif()
set(KEY "// version=${VERSION} commit=${COMMIT}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" FIRST LIMIT_COUNT 1)
  if(FIRST STREQUAL KEY)
    return()
  endif()
endif()
string(TIMESTAMP NOW "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}" "${KEY}
#pragma once
#define ZENTROVA_BUILT_VERSION \"${VERSION}\"
#define ZENTROVA_BUILT_COMMIT \"${COMMIT}\"
#define ZENTROVA_BUILT_DATE \"${NOW}\"
")

# Helpers shared by every package's CMakeLists.txt.
#
#   zentrova_package(<name> SOURCES ... [DEPS ...])
#     A static library zentrova_<name> (alias zentrova::<name>) whose headers
#     are included as "<name>/<file>.h" from backend/src.
#
#   zentrova_test(<name> SOURCES ... DEPS ... LABELS <unit|integration|e2e>
#                 [OWN_NETWORK] [PRIVATE_HOSTS] [PROGRAMS <target>...]
#                 [RESOURCE_LOCKS <lock>...] [TIMEOUT <seconds>])
#     A GoogleTest program whose cases are registered with CTest under LABELS,
#     each ended after TIMEOUT seconds: unless given, 300 for e2e programs
#     (their cases install roots and start agents and servers; beside the
#     browser scenarios one took 107 s) and 120 for the others.
#     OWN_NETWORK runs it in a private network namespace (scripts/in-netns.sh):
#     for programs that start the agent, whose proxy binds ports 80 and 443.
#     Integration and e2e programs always run so: their servers listen on
#     ports picked free a moment before, which another test running beside
#     them could take in between.
#     PRIVATE_HOSTS runs it in a private mount namespace whose /etc/hosts is a
#     file of its own (scripts/in-private-hosts.sh): for programs that write
#     the hosts file.
#     PROGRAMS names built programs the test runs: each is built first and its
#     path compiled in as ZENTROVA_<NAME>_BINARY, the target's name without a
#     "zentrova-" prefix, upper-cased, "-" as "_" (zentrova-agent:
#     ZENTROVA_AGENT_BINARY, zova: ZENTROVA_ZOVA_BINARY).

#   Packages and tests compile with a precompiled header (ZENTROVA_PCH): the
#   standard headers most units include, and GoogleTest for the tests. It is
#   built once, by zentrova_base for the packages and by zentrova_test_pch
#   (backend/testing) for the tests and the test kit, and reused by the others
#   (their compile flags are the same).
#   Parsing those headers was a quarter to a third of a unit's compile time.
#   The headers are still included where they are used: the thread-safety
#   check parses the units without it, and ZENTROVA_PCH=OFF builds without.

set(ZENTROVA_SRC_ROOT "${PROJECT_SOURCE_DIR}/backend/src")

set(ZENTROVA_PCH_HEADERS
  <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <system_error> <utility> <vector>)

function(zentrova_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zentrova_${name} STATIC ${ARG_SOURCES})
  add_library(zentrova::${name} ALIAS zentrova_${name})
  target_include_directories(zentrova_${name} PUBLIC "${ZENTROVA_SRC_ROOT}")
  target_link_libraries(zentrova_${name} PUBLIC ${ARG_DEPS})
  if(ZENTROVA_PCH)
    if(name STREQUAL "base")
      target_precompile_headers(zentrova_base PRIVATE ${ZENTROVA_PCH_HEADERS})
    else()
      target_precompile_headers(zentrova_${name} REUSE_FROM zentrova_base)
    endif()
  endif()
endfunction()

function(zentrova_test name)
  if(NOT ZENTROVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_NETWORK;PRIVATE_HOSTS" "TIMEOUT" "SOURCES;DEPS;LABELS;PROGRAMS;RESOURCE_LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ZENTROVA_PCH)
    target_precompile_headers(${name} REUSE_FROM zentrova_test_pch)
  endif()
  foreach(program IN LISTS ARG_PROGRAMS)
    string(REGEX REPLACE "^zentrova-" "" short "${program}")
    string(TOUPPER "${short}" short)
    string(REPLACE "-" "_" short "${short}")
    add_dependencies(${name} ${program})
    target_compile_definitions(${name} PRIVATE
      ZENTROVA_${short}_BINARY="$<TARGET_FILE:${program}>")
  endforeach()
  set(emulator "")
  if(ARG_OWN_NETWORK OR "integration" IN_LIST ARG_LABELS OR "e2e" IN_LIST ARG_LABELS)
    list(APPEND emulator "${PROJECT_SOURCE_DIR}/scripts/in-netns.sh")
  endif()
  if(ARG_PRIVATE_HOSTS)
    list(APPEND emulator "${PROJECT_SOURCE_DIR}/scripts/in-private-hosts.sh")
  endif()
  if(emulator)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT AND "e2e" IN_LIST ARG_LABELS)
    set(ARG_TIMEOUT 300)
  elseif(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK "${ARG_RESOURCE_LOCKS}")
endfunction()

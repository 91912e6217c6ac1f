# morvanta_add_tests(<target> LABEL <label> SOURCES <files...> LIBS <libs...>
#                    [TIMEOUT <seconds>] [FIREBIRD] [THREADS])
# One test binary per library; each test case is a CTest test carrying the
# label. Every test has a time limit, MORVANTA_TEST_TIMEOUT unless the caller
# says why a target needs more. FIREBIRD marks tests that use the Firebird
# server: they take a slot of the resource "firebird", so that ctest -j runs
# only as many of them at once as the resource file below offers. THREADS
# marks tests of code that runs threads (HTTP server, scheduler, task runs,
# script stop, pool, jobs, journal): they also carry the label "threads", and
# the target morvanta_threads_tests builds them (scripts/test.sh --tsan).
# Sanitizer builds run slower: MORVANTA_TIMEOUT_SCALE multiplies every limit.
set(MORVANTA_TEST_TIMEOUT 60)
set(MORVANTA_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit (sanitizer builds)")
if(MORVANTA_TESTS)
  add_custom_target(morvanta_threads_tests)
endif()

# A test counts as skipped only on the line the test main prints for a skip
# of a run that passed (testkit/TestMain.cpp).
set(MORVANTA_SKIP_MARKER "MORVANTA_SKIPPED:")

# As many as the machine has cores, up to 8: more only queue inside the server.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
if(cores GREATER 8)
  set(cores 8)
endif()
set(MORVANTA_FIREBIRD_SLOTS ${cores} CACHE STRING "Tests that may use the Firebird server at once")
file(WRITE ${PROJECT_BINARY_DIR}/ctest-resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"firebird\": [{\"id\": \"fb\", "
  "\"slots\": ${MORVANTA_FIREBIRD_SLOTS}}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE ${PROJECT_BINARY_DIR}/ctest-resources.json)

function(morvanta_add_tests target)
  cmake_parse_arguments(T "FIREBIRD;THREADS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT MORVANTA_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${MORVANTA_TEST_TIMEOUT})
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${MORVANTA_TIMEOUT_SCALE}")
  set(labels ${T_LABEL})
  if(T_THREADS)
    list(APPEND labels threads)
  endif()
  set(properties LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "${MORVANTA_SKIP_MARKER}")
  if(T_FIREBIRD)
    list(APPEND properties RESOURCE_GROUPS "firebird:1")
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} morvanta_test_main)
  if(T_THREADS)
    add_dependencies(morvanta_threads_tests ${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

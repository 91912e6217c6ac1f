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

# How test files compile: unoptimised, with line tables (enough for a
# backtrace and a breakpoint on a line; -g3 or -g here for a debugging session).
set(MORVANTA_TEST_COMPILE_OPTIONS -O0 -g1 CACHE STRING "Compiler options of the test files")

# Test files of one program compile MORVANTA_TEST_BATCH at a time, as one unit
# that includes them (1 compiles each alone). Most of a test file's time goes
# to GoogleTest and the headers it shares with its neighbours: a batch of four
# takes about half the time of the four alone. Names at file scope of test
# files of one program must therefore differ, anonymous namespace or not.
# The unit includes the files by their path below the source root, so that
# the compiler cache still matches it across checkouts.
set(MORVANTA_TEST_BATCH 4 CACHE STRING "Test files compiled together as one unit (1: each alone)")

# Sets <out> to the sources of <target>: the .cpp files in batches, the rest as given.
function(morvanta_test_batches target out)
  set(files ${ARGN})
  list(FILTER files INCLUDE REGEX "\\.cpp$")
  set(others ${ARGN})
  list(FILTER others EXCLUDE REGEX "\\.cpp$")
  list(LENGTH files count)
  if(MORVANTA_TEST_BATCH LESS_EQUAL 1 OR count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result ${others})
  set(batch "")
  set(size 0)
  set(number 0)
  foreach(file IN LISTS files ITEMS "")
    if(NOT file STREQUAL "")
      get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
      string(APPEND batch "#include \"${path}\"\n")
      math(EXPR size "${size} + 1")
      # The files stay in the target, for IDEs, without compiling on their own.
      set_source_files_properties(${file} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND result ${file})
    endif()
    if(size EQUAL MORVANTA_TEST_BATCH OR (file STREQUAL "" AND size GREATER 0))
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch${number}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${batch}" @ONLY)
      list(APPEND result ${unit})
      set(batch "")
      set(size 0)
      math(EXPR number "${number} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(morvanta_add_tests target)
  cmake_parse_arguments(T "FIREBIRD;THREADS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT MORVANTA_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${MORVANTA_TEST_TIMEOUT})
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${MORVANTA_TIMEOUT_SCALE}")
  # The test main reads the limit too: it reports a test about to run into it.
  set(properties LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT MORVANTA_TEST_TIMEOUT=${T_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "${MORVANTA_SKIP_MARKER}")
  if(T_FIREBIRD)
    list(APPEND properties RESOURCE_GROUPS "firebird:1")
  endif()
  morvanta_test_batches(${target} sources ${T_SOURCES})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # The test files were half of the build. Unoptimised, with line tables only
  # and compiled in batches they take a third of the time; what they test is
  # optimised, with full debug information, in its own libraries.
  target_compile_options(${target} PRIVATE ${MORVANTA_TEST_COMPILE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${T_LIBS} morvanta_test_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  if(T_THREADS)
    add_dependencies(morvanta_threads_tests ${target})
    # A second label cannot pass through the discovery's properties (the list
    # is flattened on the way): it is set on the discovered tests afterwards.
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels} "if(DEFINED ${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${T_LABEL};threads\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
  endif()
endfunction()

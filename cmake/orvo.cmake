# Shared build helpers.
#
# Sources are collected per module folder, so adding a module is adding its
# .h/.cpp pair. Tests live in <component>/tests/<labels>/, one executable per
# folder; the folder name gives the CTest labels, split on '+'
# (e.g. tests/protocol+e2e/ carries the labels "protocol" and "e2e").

# orvo_collect_sources(<out> <dir> [EXCLUDE <regex>])
function(orvo_collect_sources out dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(ARG_EXCLUDE)
    list(FILTER found EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT found)
    # A library without modules yet still builds.
    set(empty "${CMAKE_CURRENT_BINARY_DIR}/empty_unit.cpp")
    file(WRITE "${empty}" "")
    set(found "${empty}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# orvo_compile_in_batches(<library>): its sources compile ORVO_LIB_BATCH at a
# time (see ORVO_UNITY_BUILD). A library's modules read much the same
# headers; same-named helpers live in each module's own namespace, and a
# source with compile options of its own compiles alone.
function(orvo_compile_in_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ORVO_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${ORVO_LIB_BATCH})
endfunction()

# orvo_add_test_parts(<program> LABELS <labels...> [RUN_IN <command...>]):
# the test program in ORVO_TEST_PARTS parts, each one test run in one process
# by scripts/program-tests, which still gives each case its own verdict and
# its 300 s; RUN_IN is a command the runner runs inside. A part names the
# cases that skip in ORVO_SKIPPED_CASES, which ctest lists after the tests.
function(orvo_add_test_parts exe)
  cmake_parse_arguments(ARG "" "" "LABELS;RUN_IN" ${ARGN})
  foreach(part RANGE 1 ${ORVO_TEST_PARTS})
    set(test "${exe}/${part}of${ORVO_TEST_PARTS}")
    add_test(NAME ${test} COMMAND ${ARG_RUN_IN} "${PROJECT_SOURCE_DIR}/scripts/program-tests"
             --part ${part}/${ORVO_TEST_PARTS} $<TARGET_FILE:${exe}>)
    set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 7200
                         ENVIRONMENT "ORVO_SKIPPED_CASES=${ORVO_SKIPPED_CASES}")
    if("e2e" IN_LIST ARG_LABELS)
      # Started first: the end-to-end parts run longest, and the short
      # parts then keep every core busy to the end.
      set_tests_properties(${test} PROPERTIES COST 100)
    endif()
  endforeach()
endfunction()

# orvo_add_component_tests(<prefix> <tests-dir> LIBS <libs...>)
function(orvo_add_component_tests prefix tests_dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT ORVO_BUILD_TESTS OR NOT EXISTS "${tests_dir}")
    return()
  endif()
  file(GLOB children RELATIVE "${tests_dir}" CONFIGURE_DEPENDS "${tests_dir}/*")
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY "${tests_dir}/${child}")
      continue()
    endif()
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${tests_dir}/${child}/*.cpp")
    if(NOT test_sources)
      continue()
    endif()
    string(REPLACE "+" "_" exe_suffix "${child}")
    set(exe "${prefix}_${exe_suffix}_tests")
    string(REPLACE "+" ";" labels "${child}")
    add_executable(${exe} ${test_sources})
    # The code under test is built -O2 in its libraries (-O1 under the
    # sanitizers). The test programs' own code (fixtures, tables, replies)
    # compiles at -O0, which costs a third less to build and little to run;
    # the dsp and encoder programs hold sample-by-sample reference forms,
    # which run twice as long unoptimised, and keep -O1.
    set(reference_forms OFF)
    if("dsp" IN_LIST labels OR "encoder" IN_LIST labels)
      set(reference_forms ON)
      target_compile_options(${exe} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
    else()
      target_compile_options(${exe} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
    endif()
    # Nor do they carry line tables, a fifth of their compile (a quarter under
    # the sanitizers): a failed check names its own file and line, and a
    # sanitizer's report still gives the lines of the code under test and the
    # names of the test's own functions.
    target_compile_options(${exe} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
    if(ORVO_SANITIZE MATCHES "undefined")
      # Nor are they checked for null pointer use and misalignment, which
      # take almost half of their compile under the sanitizers (a check at
      # every member access of GoogleTest's and the JSON library's templates).
      # The code under test keeps them in its libraries, the sidecar and the
      # encoder; in a test program an inline function of its headers may run
      # as the test's own code compiled it. AddressSanitizer still stops at a
      # null pointer read or written.
      target_compile_options(${exe} PRIVATE -fno-sanitize=null,alignment)
    endif()
    if(ORVO_SANITIZE MATCHES "address" AND NOT reference_forms)
      # Their memory accesses are checked by a call into AddressSanitizer's
      # runtime, not by a check written out at each access: the same checks,
      # a tenth less to compile, and the test's own code is little of what a
      # test runs. The reference forms keep the checks inline: through calls
      # their loops took a third longer.
      target_compile_options(${exe} PRIVATE --param=asan-instrumentation-with-call-threshold=0)
    endif()
    # Most of a test source's compile is the headers it shares with the others
    # (GoogleTest, the JSON library, the sidecar's own): test sources compile
    # in batches, each source's body in a namespace named after its file, so
    # that helpers of the same name in two sources do not meet.
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ${ORVO_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${ORVO_TEST_BATCH})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} orvo_alloc_guard orvo_process_harness GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      ORVO_AUDIO_HOST_BIN="$<TARGET_FILE:orvo-audio-host>"
      ORVO_ENCODE_BIN="$<TARGET_FILE:orvo-encode>"
      ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(${exe} orvo-audio-host orvo-encode)
    if(NOT ORVO_TEST_PER_CASE)
      orvo_add_test_parts(${exe} LABELS ${labels})
      continue()
    endif()
    # NO_PRETTY_VALUES: every parameterised suite names its cases; CMake would
    # otherwise append GoogleTest's print of the parameter to those names.
    gtest_discover_tests(${exe}
      NO_PRETTY_VALUES
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      TEST_LIST ${exe}_TESTS
      PROPERTIES TIMEOUT 300)
    # Discovery passes properties through a flat list, which loses a label
    # list; label the discovered tests from a script that runs after it.
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake")
    file(WRITE "${label_script}"
      "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endforeach()
endfunction()

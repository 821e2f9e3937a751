include(GoogleTest)

# Test code is built with light optimisation in the optimised trees: optimising and generating
# code is most of a test unit's build, and the code under test, in the libraries, keeps the
# tree's own level. It is built with -pthread throughout, as the window's libraries ask for it
# (pkg-config) and the compiler uses no precompiled header built without it there: so one test
# header (Pch.cmake), built the same way, serves every test target.
function(larkspan_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og> -pthread)
endfunction()

set(LARKSPAN_DISCOVER_SUITES ${CMAKE_CURRENT_LIST_DIR}/discover_suites.cmake)

# larkspan_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [WHOLE] [LABELS ...])
# Builds one GoogleTest executable. Each of its test suites becomes a CTest entry that runs
# the suite's cases in one process ("<name>.<suite>", found when CTest starts, with TIMEOUT per
# case): a process per case cost more than many cases themselves (starting a sanitized
# binary, the fake DXtrade server's Python), and the cases of every binary also run in one
# process under ThreadSanitizer. WHOLE: the binary as one entry.
function(larkspan_test name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  larkspan_use_pch(${name} TESTS)
  larkspan_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LARKSPAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LARKSPAN_PYTHON3="${PYTHON3_SYSTEM}")
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  else()
    # As gtest_discover_tests' PRE_TEST mode: listed again whenever the binary changed.
    set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
    string(CONCAT content
      "if(EXISTS [==[$<TARGET_FILE:${name}>]==])\n"
      "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
      "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR\n"
      "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${include_file}]==])\n"
      "    include([==[${LARKSPAN_DISCOVER_SUITES}]==])\n"
      "    larkspan_discover_suites([==[$<TARGET_FILE:${name}>]==] [==[${name}]==] [==[${tests_file}]==]\n"
      "      ${T_TIMEOUT} [==[${T_LABELS}]==])\n"
      "  endif()\n"
      "  include([==[${tests_file}]==])\n"
      "else()\n"
      "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
      "endif()\n")
    file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endif()
endfunction()

include(GoogleTest)

# Test code is built with light optimisation in the optimised trees: optimising and generating
# code is most of a test unit's build, and the code under test, in the libraries, keeps the
# tree's own level. It is built with -pthread throughout, as the window's libraries ask for it
# (pkg-config) and the compiler uses no precompiled header built without it there: so one test
# header (Pch.cmake), built the same way, serves every test target.
function(larkspan_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og> -pthread)
endfunction()

# larkspan_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [WHOLE] [LABELS ...])
# Builds one GoogleTest executable. Each test case becomes its own CTest entry,
# unless WHOLE is given (for binaries whose cases share a costly fixture).
function(larkspan_test name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  larkspan_use_pch(${name} TESTS)
  larkspan_test_code(${name})
  larkspan_test_build(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LARKSPAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LARKSPAN_PYTHON3="${PYTHON3_SYSTEM}")
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endif()
endfunction()

include(GoogleTest)

# larkspan_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [WHOLE])
# Builds one GoogleTest executable. Each test case becomes its own CTest entry,
# unless WHOLE is given (for binaries whose cases share a costly fixture).
function(larkspan_test name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  larkspan_use_pch(${name} TESTS)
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

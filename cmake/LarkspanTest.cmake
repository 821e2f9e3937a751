include(GoogleTest)

# Test code is built with light optimisation in the optimised trees: optimising and generating
# code is most of a test unit's build, and the code under test, in the libraries, keeps the
# tree's own level. It is built with -pthread throughout, as the window's libraries ask for it
# (pkg-config) and the compiler uses no precompiled header built without it there: so one test
# header (Pch.cmake), built the same way, serves every test target.
function(larkspan_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og> -pthread)
endfunction()

# larkspan_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [SHARDS n] [LABELS ...])
# Builds one GoogleTest executable and runs it as one CTest entry, or as n entries
# (<name>_1 .. <name>_n), each a shard of the cases (GoogleTest's own sharding) in a process of
# its own. A case in a process of its own paid the process's start, and where its fixture
# starts a fake server, the server's, for every case: most of the suite's time. The fixtures
# reset what they share between cases. TIMEOUT is for one entry (default 600 s, a loaded
# machine under the sanitizers). One case alone: <binary> --gtest_filter=Suite.Case.
function(larkspan_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  larkspan_use_pch(${name} TESTS)
  larkspan_test_code(${name})
  larkspan_test_build(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LARKSPAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LARKSPAN_PYTHON3="${PYTHON3_SYSTEM}")
  if(T_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    return()
  endif()
  foreach(shard RANGE 1 ${T_SHARDS})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${name}_${shard} COMMAND ${name})
    set_tests_properties(${name}_${shard} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# Precompiled headers: the JSON library and the test framework cost seconds in every
# translation unit that includes them. Each header is built once per tree, by a target of its
# own, and every other target reuses it: a header built per target cost about
# a seventh of a clean build. The holders carry only the flags every user has (no target's
# own definitions), so that the compiler accepts their header in each of them.
add_library(larkspan_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp)
target_compile_features(larkspan_pch PRIVATE cxx_std_23)
target_link_libraries(larkspan_pch PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(larkspan_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)

add_library(larkspan_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp)
target_compile_features(larkspan_pch_tests PRIVATE cxx_std_23)
target_link_libraries(larkspan_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
target_precompile_headers(larkspan_pch_tests PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_tests.h)
larkspan_test_code(larkspan_pch_tests)

function(larkspan_use_pch target)
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  if(P_TESTS)
    target_precompile_headers(${target} REUSE_FROM larkspan_pch_tests)
  else()
    target_precompile_headers(${target} REUSE_FROM larkspan_pch)
  endif()
endfunction()

# Precompiled headers: the JSON library and the test framework cost seconds in every
# translation unit that includes them; building them once per target keeps a clean build
# (CI starts with an empty compiler cache) short.
function(larkspan_use_pch target)
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  if(P_TESTS)
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_tests.h)
  else()
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)
  endif()
endfunction()

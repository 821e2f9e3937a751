# Read by CTest before it runs the tests (see larkspan_test): adds one test per GoogleTest
# suite of a test binary, which runs that suite's cases in one process.
#
# larkspan_discover_suites(<exe> <prefix> <tests-file> <timeout per case> <labels>)
# Lists the binary's cases, writes the tests to <tests-file>: "<prefix>.<suite>", each with a
# time-out of the cases' time-outs together (at most CTest's default of 1,500 s).
function(larkspan_discover_suites exe prefix tests_file case_timeout labels)
  execute_process(COMMAND "${exe}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    # A test that fails and says why, rather than a suite that silently does not run.
    file(WRITE "${tests_file}"
      "add_test([==[${prefix}_NOT_LISTED]==] [==[${exe}]==] --gtest_list_tests)\n")
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endforeach()
  set(content "")
  foreach(suite IN LISTS suites)
    math(EXPR timeout "${case_timeout} * ${cases_${suite}}")
    if(timeout GREATER 1500)
      set(timeout 1500)
    endif()
    string(APPEND content
      "add_test([==[${prefix}.${suite}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${prefix}.${suite}]==] PROPERTIES TIMEOUT ${timeout}"
      " LABELS [==[${labels}]==])\n")
  endforeach()
  file(WRITE "${tests_file}" "${content}")
endfunction()

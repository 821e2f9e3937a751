# lld for what `make test` builds: it links a test executable in a third of the system
# linker's time (far less under the sanitizers' larger objects). The program of the plain
# tree (larkspan-gui) is linked by the system linker as always; its test executables and the
# sanitizer trees, which only tests use, are linked by lld.
set(larkspan_whole_tree_for_tests OFF)
if(LARKSPAN_SANITIZE OR LARKSPAN_TSAN OR LARKSPAN_FUZZ)
  set(larkspan_whole_tree_for_tests ON)
endif()

set(larkspan_lld OFF)
if(LARKSPAN_TEST_LLD)
  find_program(LARKSPAN_LLD_PROGRAM ld.lld)
  if(LARKSPAN_LLD_PROGRAM)
    set(larkspan_lld ON)
  endif()
endif()
if(larkspan_lld AND larkspan_whole_tree_for_tests)
  add_link_options(-fuse-ld=lld)
endif()

# A test executable of the plain tree: linked by lld as the sanitizer trees are.
function(larkspan_test_build target)
  if(larkspan_lld AND NOT larkspan_whole_tree_for_tests)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -fuse-ld=lld)
    endif()
  endif()
endfunction()

# Unity builds and lld for what `make test` builds. Each header-heavy file costs the compiler
# seconds of front end before its own code: a unit of several files pays that once. The
# program of the plain tree (larkspan-gui and the libraries it links) is built file by file
# and linked by the system linker as always; its test executables and the sanitizer trees,
# which only tests use, are built in batches and linked by lld.
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${LARKSPAN_UNITY_BATCH})
set(larkspan_whole_tree_for_tests OFF)
if(LARKSPAN_SANITIZE OR LARKSPAN_TSAN OR LARKSPAN_FUZZ)
  set(larkspan_whole_tree_for_tests ON)
endif()
# g++ takes every file a unit includes for a header, and warns of a type there that holds one
# of a file-local (anonymous namespace) type: in a .cpp of its own that is sound.
set(larkspan_unity_options $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
if(LARKSPAN_UNITY AND larkspan_whole_tree_for_tests)
  set(CMAKE_UNITY_BUILD ON)
  add_compile_options(${larkspan_unity_options})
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

# A test-only target of the plain tree: unity and lld as the sanitizer trees have them.
function(larkspan_test_build target)
  if(LARKSPAN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${target} PRIVATE ${larkspan_unity_options})
  endif()
  if(larkspan_lld AND NOT larkspan_whole_tree_for_tests)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -fuse-ld=lld)
    endif()
  endif()
endfunction()

# larkspan_embed_web(<target> FUNCTION <ns::name> DIR <dir> FILES <file>...)
# Makes a static library whose one function returns the files of <dir> as a
# larkspan_shell::AssetTable, gzip-compressed, with the hash source of index.html's one
# inline script. The build fails when index.html has not exactly one inline script.
function(larkspan_embed_web target)
  cmake_parse_arguments(E "" "FUNCTION;DIR" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(inputs)
  foreach(f ${E_FILES})
    list(APPEND inputs ${E_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${PYTHON3_SYSTEM} ${PROJECT_SOURCE_DIR}/cmake/embed_web.py ${out} ${E_FUNCTION} ${E_DIR} ${E_FILES}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_web.py ${inputs}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC larkspan_shell)
endfunction()

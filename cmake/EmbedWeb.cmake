# larkspan_embed_web(<target> FUNCTION <ns::name> DIR <dir> POLICY <file> FILES <file>...)
# Makes a static library whose one function returns the files of <dir> as a
# larkspan_shell::AssetTable, gzip-compressed, with the content security policy of the POLICY
# file, its script-src admitting index.html's one inline script by hash. A file <name>.list is
# served as <name>, joined from the files it lists (see embed_web.py). The build fails when
# index.html has not exactly one inline script.
function(larkspan_embed_web target)
  cmake_parse_arguments(E "" "FUNCTION;DIR;POLICY" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(inputs ${E_POLICY})
  foreach(f ${E_FILES})
    list(APPEND inputs ${E_DIR}/${f})
    if(f MATCHES "\\.list$")
      # The parts are inputs too, and a changed list is read again at configure time.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${E_DIR}/${f})
      get_filename_component(list_dir ${E_DIR}/${f} DIRECTORY)
      file(STRINGS ${E_DIR}/${f} parts REGEX "^[^#]")
      foreach(part ${parts})
        string(STRIP "${part}" part)
        if(part)
          list(APPEND inputs ${list_dir}/${part})
        endif()
      endforeach()
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${PYTHON3_SYSTEM} ${PROJECT_SOURCE_DIR}/cmake/embed_web.py ${out} ${E_FUNCTION} ${E_DIR} ${E_POLICY} ${E_FILES}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_web.py ${inputs}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC larkspan_shell)
endfunction()

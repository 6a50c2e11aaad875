# vesk_embed_files(OUTPUT out.cpp NAMESPACE ns FUNCTION fn FILES a b ...)
# Generates a .cpp defining `const std::map<std::string, std::string_view>& ns::fn()`
# whose entries are the files' base names and contents, so the binary needs
# none of them at run time.
function(vesk_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE;FUNCTION" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${E_NAMESPACE} resources"
    VERBATIM)
endfunction()

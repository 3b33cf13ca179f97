# Embedding files into programs as C arrays.
#
# eidkd_embed_file(TARGET target INPUT file SYMBOL name)
#   Generates <binary dir>/embedded/<name>.h, which defines
#   `static const unsigned char name[]` with the bytes of `file`, and puts its
#   directory on the target's include path. The header is regenerated when the
#   file changes.
include_guard(GLOBAL)


function(eidkd_embed_file)
  cmake_parse_arguments(E "" "TARGET;INPUT;SYMBOL" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(header ${dir}/${E_SYMBOL}.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${header} -DSYMBOL=${E_SYMBOL}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EidkdEmbedFile.cmake
    DEPENDS ${E_INPUT} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EidkdEmbedFile.cmake
    COMMENT "Embedding ${E_SYMBOL}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${header})
  target_include_directories(${E_TARGET} PRIVATE ${dir})
endfunction()

# Compiles one catalogue; fails on format errors and on untranslated or fuzzy
# messages. Run with cmake -DMSGFMT=... -DPO=... -DMO=... -P EidkdMsgfmt.cmake
get_filename_component(dir ${MO} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(
  COMMAND ${MSGFMT} --check-format --statistics -o ${MO}.tmp ${PO}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${MO}.tmp)
  message(FATAL_ERROR "${PO}: msgfmt failed:\n${out}${err}")
endif()
if("${out}${err}" MATCHES "untranslated|fuzzy")
  file(REMOVE ${MO}.tmp)
  message(FATAL_ERROR "${PO}: not every message is translated: ${out}${err}")
endif()
file(RENAME ${MO}.tmp ${MO})

# Merges PO with the template POT (when given), refuses untranslated and fuzzy
# entries, and compiles the result to MO with format checks.
# cmake -DPO=... -DMO=... [-DPOT=... -DMSGMERGE=...] -DMSGATTRIB=... -DMSGFMT=... -P
get_filename_component(mo_dir ${MO} DIRECTORY)
file(MAKE_DIRECTORY ${mo_dir})
set(merged ${MO}.merged.po)

if(POT)
  execute_process(
    COMMAND ${MSGMERGE} --quiet --no-fuzzy-matching --output-file=${merged} ${PO} ${POT}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msgmerge failed for ${PO}")
  endif()
else()
  configure_file(${PO} ${merged} COPYONLY)
endif()

execute_process(
  COMMAND ${MSGFMT} --statistics --output-file=/dev/null ${merged}
  RESULT_VARIABLE rc ERROR_VARIABLE stats)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "msgfmt failed for ${PO}:\n${stats}")
endif()
if(stats MATCHES "fuzzy|untranslated")
  execute_process(
    COMMAND ${MSGATTRIB} --only-fuzzy --no-obsolete ${merged}
    OUTPUT_VARIABLE fuzzy)
  execute_process(
    COMMAND ${MSGATTRIB} --untranslated --no-obsolete ${merged}
    OUTPUT_VARIABLE missing)
  message(FATAL_ERROR "${PO}: every text needs a finished translation (${stats}):\n${missing}\n${fuzzy}")
endif()

execute_process(
  COMMAND ${MSGFMT} --check-format --check-header --output-file=${MO} ${merged}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "msgfmt failed for ${PO}:\n${err}")
endif()
file(REMOVE ${merged})

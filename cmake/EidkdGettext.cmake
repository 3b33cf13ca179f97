# Translation catalogues built from the sources.
#
# eidkd_add_catalogue(TARGET target DOMAIN domain PO file.po OUTPUT file.mo
#                     SOURCES files...)
#   Extracts the translatable texts of SOURCES with xgettext (keywords _,
#   wxTRANSLATE, wxPLURAL), merges them into a copy of PO and compiles the
#   result with format checks. The build fails when a text of the sources has
#   no translation (or only a fuzzy one) or a translation's format does not
#   match its text.
#
# eidkd_add_po_file(TARGET target PO file.po OUTPUT file.mo)
#   Compiles a catalogue whose texts do not come from our sources (the
#   toolkit's own labels), with the same checks on its entries.
include_guard(GLOBAL)

find_program(EIDKD_XGETTEXT xgettext REQUIRED)
find_program(EIDKD_MSGMERGE msgmerge REQUIRED)
find_program(EIDKD_MSGATTRIB msgattrib REQUIRED)
find_program(EIDKD_MSGFMT msgfmt REQUIRED)
set(_EIDKD_CATALOGUE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EidkdCatalogueBuild.cmake)

function(eidkd_add_catalogue)
  cmake_parse_arguments(C "" "TARGET;DOMAIN;PO;OUTPUT" "SOURCES" ${ARGN})
  set(pot ${CMAKE_CURRENT_BINARY_DIR}/${C_DOMAIN}.pot)
  add_custom_command(OUTPUT ${pot}
    COMMAND ${EIDKD_XGETTEXT} --language=C++ --from-code=UTF-8 --keyword=_
            --keyword=wxTRANSLATE --keyword=wxPLURAL:1,2 --add-comments=TRANSLATORS:
            --sort-by-file --package-name=${C_DOMAIN} --output=${pot} ${C_SOURCES}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DEPENDS ${C_SOURCES}
    COMMENT "Extracting the texts of ${C_DOMAIN}"
    VERBATIM)
  add_custom_command(OUTPUT ${C_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DPOT=${pot} -DPO=${C_PO} -DMO=${C_OUTPUT}
            -DMSGMERGE=${EIDKD_MSGMERGE} -DMSGATTRIB=${EIDKD_MSGATTRIB} -DMSGFMT=${EIDKD_MSGFMT}
            -P ${_EIDKD_CATALOGUE_SCRIPT}
    DEPENDS ${pot} ${C_PO} ${_EIDKD_CATALOGUE_SCRIPT}
    COMMENT "Compiling the ${C_DOMAIN} catalogue ${C_PO}"
    VERBATIM)
  add_custom_target(${C_TARGET} ALL DEPENDS ${C_OUTPUT})
  # Brings the .po file up to date with the sources (new texts untranslated).
  add_custom_target(${C_TARGET}-update-po
    COMMAND ${EIDKD_MSGMERGE} --quiet --update --backup=none --no-fuzzy-matching ${C_PO} ${pot}
    DEPENDS ${pot}
    VERBATIM)
endfunction()

function(eidkd_add_po_file)
  cmake_parse_arguments(C "" "TARGET;PO;OUTPUT" "" ${ARGN})
  add_custom_command(OUTPUT ${C_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DPO=${C_PO} -DMO=${C_OUTPUT}
            -DMSGATTRIB=${EIDKD_MSGATTRIB} -DMSGFMT=${EIDKD_MSGFMT}
            -P ${_EIDKD_CATALOGUE_SCRIPT}
    DEPENDS ${C_PO} ${_EIDKD_CATALOGUE_SCRIPT}
    COMMENT "Compiling the catalogue ${C_PO}"
    VERBATIM)
  add_custom_target(${C_TARGET} ALL DEPENDS ${C_OUTPUT})
endfunction()

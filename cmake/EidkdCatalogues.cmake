# Translation catalogues.
#
# eidkd_add_catalogues(DIRECTORY dir DESTINATION dest)
#   Compiles every dir/<language>/<domain>.po to <domain>.mo with
#   msgfmt --check-format and installs it as dest/<language>/<domain>.mo.
#   The build fails when a catalogue has an untranslated or fuzzy message.
#   A new catalogue (a new domain or a new language) is picked up by adding its
#   .po file; cmake re-globs the directory on the next build.
#
# eidkd_add_catalogue_template(DOMAIN domain SOURCES files... [KEYWORDS k...])
#   Target <domain>-pot: extracts the keys of the sources with xgettext into
#   <build>/po/<domain>.pot.
#   Target <domain>-update-po: merges that template into every
#   <language>/<domain>.po of the DIRECTORY given above (new keys arrive
#   untranslated, so the build fails until they are translated).
include_guard(GLOBAL)

find_program(EIDKD_MSGFMT msgfmt REQUIRED)
find_program(EIDKD_XGETTEXT xgettext REQUIRED)
find_program(EIDKD_MSGMERGE msgmerge REQUIRED)

function(eidkd_add_catalogues)
  cmake_parse_arguments(C "" "DIRECTORY;DESTINATION" "" ${ARGN})
  set_property(GLOBAL PROPERTY EIDKD_CATALOGUE_DIRECTORY ${C_DIRECTORY})
  file(GLOB po_files CONFIGURE_DEPENDS ${C_DIRECTORY}/*/*.po)
  set(outputs)
  foreach(po ${po_files})
    get_filename_component(domain ${po} NAME_WE)
    get_filename_component(language_dir ${po} DIRECTORY)
    get_filename_component(language ${language_dir} NAME)
    set(mo ${CMAKE_CURRENT_BINARY_DIR}/Languages/${language}/${domain}.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -DMSGFMT=${EIDKD_MSGFMT} -DPO=${po} -DMO=${mo}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EidkdMsgfmt.cmake
      DEPENDS ${po} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EidkdMsgfmt.cmake
      COMMENT "Compiling catalogue ${language}/${domain}"
      VERBATIM)
    list(APPEND outputs ${mo})
    install(FILES ${mo} DESTINATION ${C_DESTINATION}/${language})
  endforeach()
  add_custom_target(catalogues ALL DEPENDS ${outputs})
endfunction()

function(eidkd_add_catalogue_template)
  cmake_parse_arguments(T "" "DOMAIN" "SOURCES;KEYWORDS" ${ARGN})
  if(NOT T_KEYWORDS)
    set(T_KEYWORDS _ wxTRANSLATE wxPLURAL:1,2)
  endif()
  set(keyword_args)
  foreach(k ${T_KEYWORDS})
    list(APPEND keyword_args --keyword=${k})
  endforeach()
  set(pot ${CMAKE_BINARY_DIR}/po/${T_DOMAIN}.pot)
  add_custom_target(${T_DOMAIN}-pot
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/po
    COMMAND ${EIDKD_XGETTEXT} --language=C++ --from-code=UTF-8 --add-comments=TRANSLATORS:
            --no-wrap --sort-by-file --package-name=${T_DOMAIN} ${keyword_args}
            -o ${pot} ${T_SOURCES}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Extracting the keys of ${T_DOMAIN}"
    VERBATIM)
  get_property(directory GLOBAL PROPERTY EIDKD_CATALOGUE_DIRECTORY)
  file(GLOB po_files ${directory}/*/${T_DOMAIN}.po)
  set(merges)
  foreach(po ${po_files})
    list(APPEND merges COMMAND ${EIDKD_MSGMERGE} --quiet --update --backup=none --no-wrap ${po} ${pot})
  endforeach()
  add_custom_target(${T_DOMAIN}-update-po ${merges}
    DEPENDS ${T_DOMAIN}-pot
    COMMENT "Merging the keys of ${T_DOMAIN} into its catalogues"
    VERBATIM)
endfunction()

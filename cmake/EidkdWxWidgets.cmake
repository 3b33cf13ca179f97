# wxWidgets as imported targets, found once for the whole build:
#   eidkd::wxbase  the base library (strings, config, locale, threads)
#   eidkd::wxgui   core + base (windows, dialogs, images)
# The include directories are marked as system directories so that the
# toolkit's own headers do not add to the project's warnings.
include_guard(GLOBAL)

function(_eidkd_wx_target name)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}"
    INTERFACE_INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}"
    INTERFACE_COMPILE_DEFINITIONS "${wxWidgets_DEFINITIONS}"
    INTERFACE_COMPILE_OPTIONS "${wxWidgets_CXX_FLAGS}"
    INTERFACE_LINK_LIBRARIES "${wxWidgets_LIBRARIES}")
endfunction()

if(NOT TARGET eidkd::wxbase)
  _eidkd_wx_target(eidkd::wxbase base)
endif()
if(NOT TARGET eidkd::wxgui)
  _eidkd_wx_target(eidkd::wxgui core base)
endif()

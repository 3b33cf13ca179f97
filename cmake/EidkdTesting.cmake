# Helpers to register tests with a time limit and the shared testbed.
#
# eidkd_add_test(NAME name COMMAND cmd... [TIMEOUT s] [PCSC] [LABELS l...])
#   PCSC: the test uses the PC/SC testbed. It takes a whole shard of it (one
#   unit of the ctest resource "testbed", of which the test command's resource
#   file lists one per shard) and runs through testbed/shard.sh, which points
#   it at that shard's pcscd, virtual card ports and X server. Two such tests
#   run at once in two shards. The display is the shard's own, so the lock
#   "xinput" of the tests that type into the one shared display is not taken.
set(EIDKD_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with pyscard for the testbed")

function(eidkd_add_test)
  cmake_parse_arguments(T "PCSC" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_PCSC)
    add_test(NAME ${T_NAME} COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/testbed/shard.sh ${T_COMMAND})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  endif()
  set(env
    "EIDKD_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "EIDKD_BINARY_DIR=${PROJECT_BINARY_DIR}"
    "EIDKD_PREFIX=${KALDOR_EID_PREFIX}"
    "EIDKD_PORT_FILE=${EIDKD_PORT_FILE}"
    "EIDKD_TRACE_FILE=${EIDKD_TRACE_FILE}"
    "PYTHONPATH=${PROJECT_SOURCE_DIR}/testbed/pylib:${PROJECT_SOURCE_DIR}/testbed/server:${PROJECT_SOURCE_DIR}/tests/common"
    "PYTHONDONTWRITEBYTECODE=1"
    ${T_ENVIRONMENT})
  if(EIDKD_SANITIZE)
    # Leaks of the desktop libraries are theirs; ours still fail the test.
    list(APPEND env
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  if(EIDKD_TSAN)
    list(APPEND env
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp:print_suppressions=0")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_PCSC)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_GROUPS testbed:1)
    # At the end of the directory, after its own set_property calls.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _eidkd_own_display [[${T_NAME}]])")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# A test of a testbed shard types into the shard's own display: the lock of
# the shared display is not its.
function(_eidkd_own_display name)
  get_test_property(${name} RESOURCE_LOCK locks)
  if(locks)
    list(REMOVE_ITEM locks xinput)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

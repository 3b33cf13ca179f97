# Helpers to register tests with a time limit and the shared testbed.
#
# eidkd_add_test(NAME name COMMAND cmd... [TIMEOUT s] [PCSC] [LABELS l...])
#   PCSC: the test uses the machine's one pcscd (serialised with the others).
set(EIDKD_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with pyscard for the testbed")

function(eidkd_add_test)
  cmake_parse_arguments(T "PCSC" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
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
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK pcscd)
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# cmake -DFIXTURE=<tree> -DFAULT=<regular expression> -P expect_fault.cmake
#
# Runs the layer check over a fixture tree and passes only when the check
# fails and says why: its output must match FAULT. A check that fails for
# another reason (a typo in the fixture, a parse error) does not pass.
if(NOT FIXTURE OR NOT FAULT)
  message(FATAL_ERROR "FIXTURE and FAULT must be set")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check passed over ${FIXTURE}:\n${out}")
endif()
# The check wraps long lines; the fault is matched on the joined text.
string(REGEX REPLACE "\n[ \t]*" " " joined "${out}")
if(NOT joined MATCHES "${FAULT}")
  message(FATAL_ERROR "the layer check failed over ${FIXTURE}, but not with \"${FAULT}\":\n${out}")
endif()
message(STATUS "the layer check failed as expected: ${FAULT}")

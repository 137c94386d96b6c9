# Configures a fixture and builds one layer's target harbolite_<LAYER>_<TARGET>
# (its include check, or its link); passes when the build accepts it
# (EXPECT=accept) or fails saying MESSAGE (EXPECT=refuse).
# Arguments: FIXTURE, BUILD, LAYER, TARGET, EXPECT, MESSAGE.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${BUILD})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${BUILD} -G Ninja
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fixture did not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target harbolite_${LAYER}_${TARGET}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "accept" AND NOT rc EQUAL 0)
  message(FATAL_ERROR "layer ${LAYER} was refused:\n${out}")
elseif(EXPECT STREQUAL "refuse")
  if(rc EQUAL 0)
    message(FATAL_ERROR "layer ${LAYER} was accepted")
  endif()
  string(FIND "${out}" "${MESSAGE}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not say '${MESSAGE}':\n${out}")
  endif()
endif()

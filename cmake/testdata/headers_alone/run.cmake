# Configures the fixture (FIXTURE: keeps or breaks) in BUILD and builds its
# target headers_alone; fails when the build does, with the compiler's words.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${BUILD} -G ${GENERATOR} -DQN_FIXTURE=${FIXTURE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target headers_alone
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(NOTICE "${out}")  # unwrapped, so the compiler's lines stay whole
  message(FATAL_ERROR "headers_alone failed")
endif()
message(STATUS "every header compiles alone")

# Helpers shared by every module's CMakeLists.txt.
#
#   qn_library(<target> SOURCES a.cpp ... [DEPS t1 t2 ...] [PRIVATE_DEPS ...])
#   qn_test(<target> SOURCES a_test.cpp ... [DEPS ...])
#   qn_bench(<target> SOURCES a_bench.cpp ... [DEPS ...])
#
# Headers are included by their path from the repository root
# ("zarvo/identity/canonical_id.h").

function(qn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(qn_test name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The actor runtime's tests also run under ThreadSanitizer (label "runtime").
  set(labels unit)
  if(name MATCHES "^wendrel_")
    set(labels runtime)
    set_property(GLOBAL APPEND PROPERTY QN_RUNTIME_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT 120 LABELS ${labels})
endfunction()

function(qn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

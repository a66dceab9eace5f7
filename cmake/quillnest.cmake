# Helpers shared by every module's CMakeLists.txt.
#
#   qn_library(<target> SOURCES a.cpp ... [DEPS t1 t2 ...] [PRIVATE_DEPS ...]
#              [NO_PCH] [NO_UNITY] [BATCH n] [SEPARATE b.cpp ...]
#              [GENERATED_ROOT dir])
#   qn_test(<target> SOURCES a_test.cpp ... [DEPS ...] [THREADED] [PARSER]
#           [NO_UNITY] [BATCH n] [SEPARATE b_test.cpp ...])
#   qn_bench(<target> SOURCES a_bench.cpp ... [DEPS ...])
#
# Headers are included by their path from the repository root
# ("zarvo/identity/canonical_id.h").
#
# Libraries and test programs alike are compiled as unity builds, a few
# sources per translation unit (qn_unity_sources). Sources that define the
# same name at file scope, or a class whose members use types from the
# source's anonymous namespace (sound only in a source compiled on its own;
# g++ says so with -Wsubobject-linkage), cannot share a batch: list them under
# SEPARATE (compiled on their own), or say NO_UNITY. BATCH n puts n sources
# in a batch instead of sixteen, for a target whose sources are so costly
# that sixteen of them make one translation unit over the 40 s a unit may
# take (scripts/build-report names those): the build's last unit then holds
# up a 2-core machine alone. Prefer a divisor of sixteen (8, 4): the batches
# are then halves of the old ones, and no two sources meet that did not
# before.
#
# Test programs:
# - share one precompiled header per build folder (the standard library,
#   fmt, GoogleTest and GoogleMock; target qn_test_pch), so each test source
#   pays for parsing those once per build instead of once per file;
# - are compiled as unity builds, which parses the project headers and emits
#   their inline code once per batch;
# - THREADED marks a program whose tests run code on several threads. Those
#   programs (label "threaded", target threaded_tests) are what the
#   ThreadSanitizer build compiles and runs; with QN_THREADED_TESTS_ONLY (the
#   tsan preset) the other programs are not even defined, and with
#   QN_SKIP_THREADED_TESTS (the dev pass of `make test`) those programs are
#   left out, since that run builds and runs them under ThreadSanitizer;
# - PARSER marks a program that tests code reading untrusted input (codecs,
#   frames, the gateway). Those programs (label "parser", target
#   parser_tests) also run under the address and undefined-behaviour
#   sanitizers in CI.
# The actor runtime's programs (wendrel_*) keep the label "runtime" and the
# target runtime_tests.

option(QN_THREADED_TESTS_ONLY "Define only the test programs marked THREADED" OFF)
option(QN_SKIP_THREADED_TESTS "Leave out the test programs marked THREADED" OFF)
# Under ThreadSanitizer each process spends about 35 ms of CPU starting
# (the sanitizer's own set-up, and its shadow of the program's static
# initialisation), about as much as a typical test, and it sleeps before
# exit. So in the ThreadSanitizer build each program runs as this many CTest
# tests, each one process running its share of the cases (GoogleTest's
# sharding: every case in exactly one share, in a fixed order), rather than
# one process per case: on 2 cores that pass took 256 s and 8.3 CPU-min
# instead of 367 s and 11.8. A program's cases must therefore pass one after
# another in one process, as they do when a developer runs the program.
# 1 keeps a test per case.
set(QN_TSAN_TEST_SHARDS 4 CACHE STRING "CTest tests per test program in the ThreadSanitizer build (1: one per case)")

# A library of the project. Its sources reuse the library precompiled header
# (qn_lib_pch, below) unless it says NO_PCH, which a library needs when it
# sets compile options of its own (a precompiled header is only valid for the
# flags it was built with).
#
# Its sources are compiled in unity batches (see the top of this file): each
# translation unit pays again for loading the precompiled header, parsing the
# module's headers and instantiating their templates, which cost as much as
# the code of a typical source. The batches name sources by their path from
# the repository root; a library of generated sources names the folder they
# are generated into as GENERATED_ROOT (a folder on its include path), and
# its batches name those sources by their path from there, which is the same
# in every build folder and clone. Otherwise it says NO_UNITY.
function(qn_library name)
  cmake_parse_arguments(ARG "NO_PCH;NO_UNITY" "BATCH;GENERATED_ROOT" "SOURCES;DEPS;PRIVATE_DEPS;SEPARATE" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 16)
  endif()
  if(ARG_SOURCES)
    if(ARG_NO_UNITY)
      add_library(${name} STATIC ${ARG_SOURCES})
    else()
      qn_unity_sources(${name} ${ARG_BATCH} compiled "${ARG_SOURCES}" "${ARG_SEPARATE}"
                       "${ARG_GENERATED_ROOT}")
      add_library(${name} STATIC ${compiled} ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(NOT ARG_NO_PCH)
      # The header holds fmt, so the library gets fmt's definitions too.
      target_link_libraries(${name} PRIVATE fmt::fmt)
      target_precompile_headers(${name} REUSE_FROM qn_lib_pch)
      add_dependencies(${name} qn_lib_pch_sum)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  # A library of a testing folder is test support, which no production
  # target may link (cmake/layering.cmake).
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/testing(/|$)")
    set_property(TARGET ${name} PROPERTY QN_TEST_SUPPORT ON)
  endif()
  # Test support (a testing folder's library, or one named *_testing) is
  # built for the programs that link it, not by `all` on its own: the dev
  # pass of `make test` leaves the threaded test programs out, and `all`
  # then compiled the fixtures only they link (the agent's, the workspace's,
  # the usage statistics' ...) for nothing.
  if(ARG_SOURCES AND (CMAKE_CURRENT_SOURCE_DIR MATCHES "/testing(/|$)" OR name MATCHES "_testing$"))
    set_property(TARGET ${name} PROPERTY EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# The precompiled header the libraries reuse: the standard library and fmt,
# the headers nearly every source includes. It links only fmt, and every
# library that reuses it links fmt, so the flags and definitions it is built
# with are ones every such library has; a library's own private definitions
# (none of which the standard library or fmt reads) leave it valid.
add_library(qn_lib_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_link_libraries(qn_lib_pch PUBLIC fmt::fmt)
# The standard headers both precompiled headers hold.
set(QN_PCH_STD_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <deque> <expected> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <stdexcept> <string> <string_view> <thread> <tuple> <type_traits> <unordered_map>
  <unordered_set> <utility> <variant> <vector>)
target_precompile_headers(qn_lib_pch PRIVATE ${QN_PCH_STD_HEADERS} <fmt/format.h>)

# The precompiled header every test program reuses. Reusing a precompiled
# header requires the same compile flags and definitions as the target that
# built it, so this target links what every test program links (GoogleTest,
# GoogleMock, fmt, threads) and nothing else. Headers are named with angle
# brackets so the generated header holds no paths and compiles the same in
# every clone (the compiler cache shares it).
if(QN_BUILD_TESTS)
  add_library(qn_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  target_link_libraries(qn_test_pch PUBLIC GTest::gmock GTest::gtest fmt::fmt Threads::Threads)
  target_precompile_headers(qn_test_pch PRIVATE
    ${QN_PCH_STD_HEADERS} <complex> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Each precompiled header gets a checksum file beside it (<gch>.sum), which the
# compiler cache hashes instead of the header (CCACHE_PCH_EXTSUM, set with the
# launcher). Otherwise every cache hit reads and hashes the whole header
# (about 100 MB): that was about a second per hit, most of a warm build. Every
# source that reuses a header waits for its checksum (qn_pch_checksum's target
# is a dependency of the reusing target, which orders the compiles after it),
# so the cache never sees a checksum older than the header it stands for.
function(qn_pch_checksum target)
  set(gch ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.gch)
  add_custom_command(OUTPUT ${gch}.sum
    COMMAND ${CMAKE_COMMAND} -DGCH=${gch} -P ${PROJECT_SOURCE_DIR}/cmake/pch_checksum.cmake
    DEPENDS ${gch} ${PROJECT_SOURCE_DIR}/cmake/pch_checksum.cmake
    COMMENT "Checksum of ${target}'s precompiled header"
    VERBATIM)
  add_custom_target(${target}_sum DEPENDS ${gch}.sum)
endfunction()
qn_pch_checksum(qn_lib_pch)
if(QN_BUILD_TESTS)
  qn_pch_checksum(qn_test_pch)
endif()

# Compiles a target without the sanitizer preset's instrumentation
# (QN_SANITIZER_FLAGS): its command line is then the dev preset's, flag for
# flag, and the compiler cache serves its objects from the dev build. Only
# for code whose checks find nothing under that sanitizer; it is still
# linked into sanitized programs, with the sanitizer's runtime.
function(qn_without_sanitizers target)
  if(NOT qn_sanitizer_flags)
    return()
  endif()
  get_target_property(options ${target} COMPILE_OPTIONS)
  list(REMOVE_ITEM options ${qn_sanitizer_flags})
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
endfunction()

add_custom_target(threaded_tests)
add_custom_target(parser_tests)
add_custom_target(runtime_tests)

# Unity batches of a library or test program: writes one file per batch of
# `size` sources into the build folder and sets <out> to those files plus the
# SEPARATE sources; the batched sources stay in the target as headers only (shown by
# IDEs, not compiled on their own). CMake's own UNITY_BUILD names each source
# by its absolute path, which puts the clone's folder into __FILE__ and so
# into every test object, and a clone in another folder then misses the
# compiler cache; these files name sources by their path from the repository
# root, found through the include path, which the cache sees the same way in
# every clone. Batches hold sixteen sources: every translation unit pays
# again for its precompiled header, for the module headers its sources share
# and for the templates they all instantiate, which cost as much as four
# typical sources (see docs/building.md for the figures). Sources under the
# optional sixth argument, a folder of generated files on the target's include
# path, are named by their path from that folder; such a name must not also
# be a file of the repository, which the include path searches first.
function(qn_unity_sources name size out sources separate)
  set(generated_root "${ARGV5}")
  set(separate_abs)
  foreach(src IN LISTS separate)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND separate_abs ${abs})
  endforeach()
  set(result)
  set(batch)        # the #include lines of the batch being filled
  set(batched 0)    # how many lines it holds
  set(index 0)      # the number of the batch being filled
  list(LENGTH sources count)
  set(seen 0)
  foreach(src IN LISTS sources)
    math(EXPR seen "${seen} + 1")
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(abs IN_LIST separate_abs)
      list(APPEND result ${abs})
    else()
      set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
      string(FIND "${abs}" "${generated_root}/" at)
      if(generated_root AND at EQUAL 0)
        file(RELATIVE_PATH rel ${generated_root} ${abs})
        if(EXISTS ${PROJECT_SOURCE_DIR}/${rel})
          message(FATAL_ERROR "${name}: the generated ${rel} has the name of a file of the "
                              "repository, which its unity batch would include instead")
        endif()
      else()
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      endif()
      string(APPEND batch "#include \"${rel}\"\n")
      math(EXPR batched "${batched} + 1")
    endif()
    if(batched EQUAL size OR (seen EQUAL count AND batched GREATER 0))
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/unity_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "// Generated by qn_test: one unity batch of ${name}.\n${batch}" @ONLY)
      list(APPEND result ${file})
      set(batch)
      set(batched 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(qn_test name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  # ONE_PROCESS: the program runs as one CTest test instead of one per test
  # case, for programs whose fixture starts a real server: the server then
  # starts once per program, not once per case.
  cmake_parse_arguments(ARG "THREADED;PARSER;NO_UNITY;ONE_PROCESS" "BATCH" "SOURCES;DEPS;SEPARATE" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 16)
  endif()
  if(QN_THREADED_TESTS_ONLY AND NOT ARG_THREADED)
    return()
  endif()
  if(QN_SKIP_THREADED_TESTS AND ARG_THREADED AND NOT QN_THREADED_TESTS_ONLY)
    return()
  endif()
  if(ARG_NO_UNITY)
    add_executable(${name} ${ARG_SOURCES})
  else()
    qn_unity_sources(${name} ${ARG_BATCH} compiled "${ARG_SOURCES}" "${ARG_SEPARATE}")
    add_executable(${name} ${compiled} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main fmt::fmt
                                        Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM qn_test_pch)
  add_dependencies(${name} qn_test_pch_sum)
  set_property(TARGET ${name} PROPERTY QN_TEST_PROGRAM ON)

  set(labels unit)
  if(name MATCHES "^wendrel_")
    set(labels runtime)
    add_dependencies(runtime_tests ${name})
  endif()
  if(ARG_THREADED)
    list(APPEND labels threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  if(ARG_PARSER)
    list(APPEND labels parser)
    add_dependencies(parser_tests ${name})
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    return()
  endif()
  if(QN_THREADED_TESTS_ONLY AND QN_TSAN_TEST_SHARDS GREATER 1)
    math(EXPR last_shard "${QN_TSAN_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
      add_test(NAME ${name}/${shard} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${name}/${shard} PROPERTIES LABELS "${labels}" TIMEOUT 600
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${QN_TSAN_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT 120
    TEST_LIST ${name}_TESTS)
  # A list of labels does not survive gtest_discover_tests' PROPERTIES (it
  # arrives as separate words), so a file of our own, read by CTest after the
  # discovered tests, sets them.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

function(qn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(TARGET ${name} PROPERTY QN_TEST_PROGRAM ON)
endfunction()

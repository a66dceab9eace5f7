# The configure-time check that keeps every actor's folder in its shape.
#
# An actor lives in pkg/actor/<actor>/: its shell at the top (the actor
# class, its start, its call table, a few more files with their tests) and
# an api.h holding the call ids and records other code may use; below the
# top one folder per concern, each its own library. A concern the actor
# serves through its calls is a wing; the other folders are the libraries
# the wings use. The rules:
#   1. Another actor is reached only through calls and its api.h: a file in
#      one actor's folder includes nothing of another actor's folder but
#      that api.h. Code outside pkg/actor (the actor set, the gateway)
#      includes only the files at an actor's top.
#   2. Nothing below an actor's top includes the top, api.h apart: the
#      shell sits over its wings, never under them.
#   3. Wings are declared top to bottom (qn_actor_wings); a wing includes
#      only the wings below it, and a library includes no wing.
#   4. The top of an actor's folder holds at most its limit of source files
#      (15 unless declared; tests count): a new concern is a new folder.
#   5. GoogleTest and GoogleMock are included only by tests (*_test.cpp)
#      and by test-support folders (testing/).
# Tests, test support and benchmarks are exempt from rules 1 to 3: they may
# reach inside what they test.
#
#   qn_actor_wings(<actor> [TOP_FILES n] WINGS <top wing> ... <bottom wing>)
#       in the actor's CMakeLists.txt.
#   qn_check_actor_layout(<source dir> [PENDING <actor>...] [PENDING_REACH <actor>...])
#       once, after every folder is read. A pending actor's folder is still
#       being moved into this shape: rules 2 to 5 skip it. PENDING_REACH
#       names the actors whose includes into or out of other actors are
#       still being moved behind an api.h: rule 1 skips them. Both lists
#       only ever shrink.

function(qn_actor_wings actor)
  cmake_parse_arguments(arg "" "TOP_FILES" "WINGS" ${ARGN})
  set_property(GLOBAL PROPERTY QN_ACTOR_WINGS_${actor} ${arg_WINGS})
  if(arg_TOP_FILES)
    set_property(GLOBAL PROPERTY QN_ACTOR_TOP_FILES_${actor} ${arg_TOP_FILES})
  endif()
endfunction()

# True for a path (relative to the source dir) that only tests build.
function(qn_layout_is_test_file path out)
  if(path MATCHES "_test\\.cpp$" OR path MATCHES "(^|/)testing/" OR path MATCHES "^bench/"
     OR path MATCHES "(^|/)testdata/")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(qn_check_actor_layout root)
  cmake_parse_arguments(arg "" "" "PENDING;PENDING_REACH" ${ARGN})
  set(faults)
  set(actor_root "${root}/pkg/actor")
  file(GLOB actors LIST_DIRECTORIES true RELATIVE "${actor_root}" "${actor_root}/*")
  foreach(actor IN LISTS actors)
    if(IS_DIRECTORY "${actor_root}/${actor}" AND NOT actor IN_LIST arg_PENDING)
      # Rule 4.
      get_property(limit GLOBAL PROPERTY QN_ACTOR_TOP_FILES_${actor})
      if(NOT limit)
        set(limit 15)
      endif()
      file(GLOB top RELATIVE "${actor_root}/${actor}" "${actor_root}/${actor}/*.h" "${actor_root}/${actor}/*.cpp")
      list(LENGTH top count)
      if(count GREATER limit)
        list(APPEND faults "  pkg/actor/${actor}/ holds ${count} source files at its top (at most ${limit}): move a concern into a folder of its own")
      endif()
    endif()
  endforeach()

  # One pass of grep over the tree finds every include the rules read.
  set(dirs)
  foreach(d IN ITEMS cmd pkg wendrel zarvo)
    if(IS_DIRECTORY "${root}/${d}")
      list(APPEND dirs ${d})
    endif()
  endforeach()
  execute_process(
    COMMAND grep -rnE --include=*.h --include=*.cpp --include=*.hpp
            "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](pkg/actor/|gtest/|gmock/)" ${dirs}
    WORKING_DIRECTORY "${root}"
    OUTPUT_VARIABLE hits
    RESULT_VARIABLE rc)
  if(rc GREATER 1)
    message(FATAL_ERROR "actor layout check: grep failed (${rc})")
  endif()
  string(REPLACE ";" "\\;" hits "${hits}")
  string(REPLACE "\n" ";" hits "${hits}")

  foreach(hit IN LISTS hits)
    if(NOT hit MATCHES "^([^:]+):([0-9]+):.*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(file "${CMAKE_MATCH_1}")
    set(where "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
    set(inc "${CMAKE_MATCH_3}")
    set(from_pending OFF)
    set(reach_pending OFF)
    if(file MATCHES "^pkg/actor/([^/]+)/")
      if(CMAKE_MATCH_1 IN_LIST arg_PENDING)
        set(from_pending ON)
      endif()
      if(CMAKE_MATCH_1 IN_LIST arg_PENDING_REACH)
        set(reach_pending ON)
      endif()
    endif()
    if(inc MATCHES "^pkg/actor/([^/]+)/" AND CMAKE_MATCH_1 IN_LIST arg_PENDING_REACH)
      set(reach_pending ON)
    endif()
    qn_layout_is_test_file("${file}" is_test)
    # Rule 5.
    if(inc MATCHES "^(gtest|gmock)/")
      if(NOT is_test AND NOT from_pending)
        list(APPEND faults "  ${where} includes ${inc} outside a test or a testing/ folder")
      endif()
      continue()
    endif()
    if(is_test OR NOT inc MATCHES "^pkg/actor/([^/]+)/(.*)$")
      continue()
    endif()
    set(to_actor "${CMAKE_MATCH_1}")
    set(to_rest "${CMAKE_MATCH_2}")
    if(file MATCHES "^pkg/actor/([^/]+)/(.*)$")
      set(from_actor "${CMAKE_MATCH_1}")
      set(from_rest "${CMAKE_MATCH_2}")
    else()
      set(from_actor "")
      set(from_rest "")
    endif()

    if(NOT from_actor STREQUAL to_actor)
      if(reach_pending)
        continue()
      endif()
      # Rule 1.
      if(from_actor AND NOT to_rest STREQUAL "api.h")
        list(APPEND faults "  ${where} reaches into the ${to_actor} actor (${inc}): use its calls and pkg/actor/${to_actor}/api.h")
      elseif(NOT from_actor AND to_rest MATCHES "/")
        list(APPEND faults "  ${where} reaches below the top of the ${to_actor} actor (${inc})")
      endif()
      continue()
    endif()

    # Within one actor: where the including file and the included one sit.
    if(from_pending OR NOT from_rest MATCHES "/")
      continue()  # the shell may include anything of its own actor
    endif()
    string(REGEX MATCH "^[^/]+" from_folder "${from_rest}")
    if(NOT to_rest MATCHES "/")
      # Rule 2.
      if(NOT to_rest STREQUAL "api.h")
        list(APPEND faults "  ${where} in ${from_folder}/ includes the ${to_actor} actor's shell (${inc})")
      endif()
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" to_folder "${to_rest}")
    if(from_folder STREQUAL to_folder)
      continue()
    endif()
    # Rule 3.
    get_property(wings GLOBAL PROPERTY QN_ACTOR_WINGS_${to_actor})
    list(FIND wings "${to_folder}" to_index)
    if(to_index EQUAL -1)
      continue()  # a library: anything below the shell may use it
    endif()
    list(FIND wings "${from_folder}" from_index)
    if(from_index EQUAL -1)
      list(APPEND faults "  ${where}: the library ${from_folder}/ includes the wing ${to_folder}/ (${inc})")
    elseif(from_index GREATER to_index)
      list(APPEND faults "  ${where}: the wing ${from_folder}/ includes ${to_folder}/, a wing above it (${inc})")
    endif()
  endforeach()

  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "The actors' folders break their layout (docs/layout.md):\n${text}")
  endif()
endfunction()

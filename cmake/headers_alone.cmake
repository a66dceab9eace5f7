# Every header compiles on its own: a file that includes it needs nothing
# included before it. The normal build cannot show this: its sources are
# compiled in unity batches (a header sees what the sources before it in the
# batch included) over a precompiled header holding the standard library.
# So each header gets a generated translation unit of one line, compiled
# without the precompiled header, with the include paths and definitions of
# the library that owns the header's folder: one object library per owner,
# <owner>_headers_alone, all under the target headers_alone, which `all`
# builds. The units are compiled without optimisation or debug
# information (they emit next to nothing) and the compiler cache keeps them,
# so only a header that changed, or one it includes, costs again.
#
#   qn_check_headers_alone(<source dir> [EXCEPTIONS <header> ...])
#       once, after every folder is read. EXCEPTIONS names headers that do
#       not compile alone yet; the list only shrinks.

include_guard(GLOBAL)

# The target that owns the headers of `dir` (absolute, below `root`): a
# library of the nearest folder with a CMakeLists.txt, preferring the one
# whose sources hold `stem`.cpp; a test program when the folder has no
# library.
function(qn_headers_owner root dir stem out)
  set(${out} "" PARENT_SCOPE)
  while(NOT EXISTS "${dir}/CMakeLists.txt")
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL dir OR NOT parent MATCHES "^${root}/")
      return()
    endif()
    set(dir "${parent}")
  endwhile()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  set(first_lib "")
  set(first_exe "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
      if(t MATCHES "_headers_alone$" OR t STREQUAL "qn_lib_pch" OR t STREQUAL "qn_test_pch")
        continue()
      endif()
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(sources ${t} SOURCES)
        if(sources MATCHES "(^|;|/)${stem}\\.cpp(;|$)")
          set(${out} ${t} PARENT_SCOPE)
          return()
        endif()
      endif()
      if(NOT first_lib)
        set(first_lib ${t})
      endif()
    elseif(type STREQUAL "EXECUTABLE" AND NOT first_exe)
      set(first_exe ${t})
    endif()
  endforeach()
  if(first_lib)
    set(${out} ${first_lib} PARENT_SCOPE)
  else()
    set(${out} "${first_exe}" PARENT_SCOPE)
  endif()
endfunction()

function(qn_check_headers_alone root)
  cmake_parse_arguments(arg "" "" "EXCEPTIONS" ${ARGN})
  set(headers)
  foreach(d IN ITEMS cmd pkg wendrel zarvo)
    file(GLOB_RECURSE found RELATIVE "${root}" "${root}/${d}/*.h")
    list(APPEND headers ${found})
  endforeach()
  list(FILTER headers EXCLUDE REGEX "(^|/)testdata/")
  list(SORT headers)
  set(gen "${CMAKE_BINARY_DIR}/headers_alone")
  set(owners)
  foreach(header IN LISTS headers)
    if(header IN_LIST arg_EXCEPTIONS)
      continue()
    endif()
    get_filename_component(dir "${root}/${header}" DIRECTORY)
    get_filename_component(stem "${header}" NAME_WE)
    qn_headers_owner("${root}" "${dir}" "${stem}" owner)
    if(NOT owner)
      continue()  # a folder this build does not define (a platform's, a pass's)
    endif()
    string(REGEX REPLACE "\\.h$" ".cpp" unit "${gen}/${header}")
    # Written only when it changes, so that configuring again rebuilds nothing.
    set(text "#include \"${header}\"\n")
    if(EXISTS "${unit}")
      file(READ "${unit}" old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${unit}" "${text}")
    endif()
    if(NOT owner IN_LIST owners)
      list(APPEND owners ${owner})
    endif()
    set_property(GLOBAL APPEND PROPERTY QN_HEADERS_ALONE_${owner} "${unit}")
  endforeach()

  add_custom_target(headers_alone ALL)
  foreach(owner IN LISTS owners)
    get_property(units GLOBAL PROPERTY QN_HEADERS_ALONE_${owner})
    set(check ${owner}_headers_alone)
    add_library(${check} OBJECT ${units})
    get_target_property(type ${owner} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${owner},INCLUDE_DIRECTORIES>)
      target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${owner},COMPILE_DEFINITIONS>)
      target_link_libraries(${check} PRIVATE $<TARGET_PROPERTY:${owner},LINK_LIBRARIES>)
    else()
      target_link_libraries(${check} PRIVATE ${owner})
    endif()
    target_include_directories(${check} PRIVATE ${root})
    target_compile_options(${check} PRIVATE -O0 -g0)
    set_target_properties(${check} PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON
                          EXCLUDE_FROM_ALL ON)
    add_dependencies(headers_alone ${check})
  endforeach()
endfunction()

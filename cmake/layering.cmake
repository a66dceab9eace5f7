# The configure-time check that production code links no test support.
#
# Test doubles and fixtures live in test-support libraries, which only test
# programs (and benchmarks) may link. A library or program that reaches one,
# directly or through the libraries it links, would carry a stand-in into
# the product, so configuring stops and names the chain of links.
#
#   qn_check_production_links()   call once, after every target is defined.
#
# Test support is:
#   - a target whose name ends in "_testing", or one marked with the target
#     property QN_TEST_SUPPORT (qn_library sets it for libraries defined in a
#     "testing" folder);
#   - GoogleTest and GoogleMock (GTest::*), and the test programs' shared
#     precompiled header (qn_test_pch).
# Targets exempt from the check (they may link test support): test support
# itself, test programs and benchmarks (target property QN_TEST_PROGRAM,
# set by qn_test and qn_bench) and whatever is defined under bench/.

function(qn_is_test_support target out)
  set(result OFF)
  if(target MATCHES "_testing$" OR target MATCHES "^GTest::" OR target STREQUAL "qn_test_pch")
    set(result ON)
  elseif(TARGET ${target})
    get_target_property(flag ${target} QN_TEST_SUPPORT)
    if(flag)
      set(result ON)
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The targets `target` links, directly: its own link libraries and the ones
# it passes on to its users, with $<LINK_ONLY:...> unwrapped and CMake's
# directory markers ("::@...") dropped.
function(qn_direct_links target out)
  set(links)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND links ${own})
    endif()
  endif()
  get_target_property(passed ${target} INTERFACE_LINK_LIBRARIES)
  if(passed)
    list(APPEND links ${passed})
  endif()
  set(result)
  foreach(item IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "^::@" OR item STREQUAL "")
      continue()
    endif()
    list(APPEND result "${item}")
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Sets <out> to the chain of links from `target` to the first test support
# it reaches ("a -> b -> b_testing"), or to "" when it reaches none. Results
# are kept per target for the rest of the configure run.
function(qn_test_support_chain target out)
  get_property(known GLOBAL PROPERTY QN_LINK_CHAIN_${target} SET)
  if(known)
    get_property(chain GLOBAL PROPERTY QN_LINK_CHAIN_${target})
    set(${out} "${chain}" PARENT_SCOPE)
    return()
  endif()
  # A cycle of static libraries ends here instead of recursing for ever.
  set_property(GLOBAL PROPERTY QN_LINK_CHAIN_${target} "")
  set(chain "")
  qn_direct_links(${target} deps)
  foreach(dep IN LISTS deps)
    qn_is_test_support("${dep}" is_support)
    if(is_support)
      set(chain "${target} -> ${dep}")
      break()
    endif()
    if(TARGET ${dep})
      get_target_property(imported ${dep} IMPORTED)
      if(NOT imported)
        qn_test_support_chain(${dep} below)
        if(below)
          set(chain "${target} -> ${below}")
          break()
        endif()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QN_LINK_CHAIN_${target} "${chain}")
  set(${out} "${chain}" PARENT_SCOPE)
endfunction()

# Every target defined in `dir` and the folders below it.
function(qn_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qn_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(qn_check_production_links)
  qn_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(faults)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    qn_is_test_support(${target} is_support)
    get_target_property(is_test ${target} QN_TEST_PROGRAM)
    get_target_property(dir ${target} SOURCE_DIR)
    string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/bench/" in_bench)
    if(is_support OR is_test OR in_bench EQUAL 0)
      continue()
    endif()
    qn_test_support_chain(${target} chain)
    if(chain)
      list(APPEND faults "  ${chain}")
    endif()
  endforeach()
  if(faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "Production targets link test support (only test programs may):\n${text}")
  endif()
endfunction()

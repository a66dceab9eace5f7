# Configure-time checks on the shape of the code itself, beside the actor
# layout check (cmake/actor_layout.cmake). A break stops the configure and
# names the file, the line and the rule. The rules:
#   A. A struct or class named *Host, *Hooks, *Services or *Ops (under
#      pkg/actor also *Options or *Deps) holds no std::function member,
#      spelled out or through an alias declared in any header (or an alias
#      of such an alias): what its owner does for a caller is a small
#      interface the owner implements, so a reader finds the code behind a
#      call by its type instead of by hunting for whoever filled a slot. A
#      container of pending work (a queue or vector of std::function) is
#      data, not a hook, and stays allowed.
#   B. An actor's Actor class (with its Actor::Impl) is defined in at most
#      3 .cpp files of its folder (tests and testing/ apart), and no
#      <x>_calls.cpp sits at the top of an actor's folder beside an <x>/
#      folder: the calls of a concern live with the concern's wing.
#   C. A core's locks are taken only inside the core: no file of the core's
#      actor outside the core's folders names one of its mutexes, or an
#      accessor that hands out the state they guard, through a member
#      access (`core_.mu_`, `session->Mutex()`, `session.Record()`). What
#      the state under the lock guarantees is then written once, in the
#      core's operations, and the wings read through const views and change
#      through named operations instead of locking and editing the fields
#      themselves.
# Tests (*_test.cpp), test support (testing/), fixtures (testdata/) and
# benchmarks are exempt.
#
#   qn_check_code_rules(<source dir> [CALLBACK_EXCEPTIONS <file>:<struct> ...]
#                       [ACTOR_FILE_EXCEPTIONS <actor> ...]
#                       [CORE_LOCKS <folder>[,<folder>...]:<mutex>[,<mutex>...] ...]
#                       [CORE_LOCK_EXCEPTIONS <file> ...])
#       once, after every folder is read. A CORE_LOCKS entry names a core
#       by the folders that may take its locks (the first one names it and
#       sits in pkg/actor/<actor>/, whose files the rule reads) and the
#       names of its mutexes (members or accessors) and of the accessors
#       of the state they guard. The exceptions name
#       offenders still being converted (cmake/code_rule_exceptions.cmake);
#       an entry that no longer breaks its rule is reported so it can be
#       removed.

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/actor_layout.cmake)  # qn_layout_is_test_file

# The files under root's source folders that hold `pattern` (grep -E), by
# their path from root.
function(qn_rules_grep root pattern out)
  qn_rules_source_dirs("${root}" dirs)
  set(found)
  if(dirs)
    qn_rules_grep_lines("${root}" found -rlE --include=*.h --include=*.cpp --include=*.hpp "${pattern}" ${dirs})
    list(FILTER found EXCLUDE REGEX "^$")
    list(SORT found)
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The source folders of root that exist, into `out`.
function(qn_rules_source_dirs root out)
  set(dirs)
  foreach(d IN ITEMS cmd pkg wendrel zarvo)
    if(IS_DIRECTORY "${root}/${d}")
      list(APPEND dirs ${d})
    endif()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# The lines grep prints when run in root with the arguments after `out`,
# one list element each. Backslashes are dropped, and semicolons and
# brackets, which would split or escape list elements, are spelled @SEMI@,
# @LB@ and @RB@.
function(qn_rules_grep_lines root out)
  execute_process(
    COMMAND grep ${ARGN}
    WORKING_DIRECTORY "${root}"
    OUTPUT_VARIABLE found
    RESULT_VARIABLE rc)
  if(rc GREATER 1)
    message(FATAL_ERROR "code rules check: grep failed (${rc})")
  endif()
  string(REPLACE "\\" "" found "${found}")
  string(REPLACE ";" "@SEMI@" found "${found}")
  string(REPLACE "[" "@LB@" found "${found}")
  string(REPLACE "]" "@RB@" found "${found}")
  string(REPLACE "\n" ";" found "${found}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The names declared anywhere outside tests as std::function types
# (`using Fn = std::function<...>;`), and the names of aliases of those
# (`using Other = ns::Fn;`), into `out`.
function(qn_rules_aliases root out)
  qn_rules_source_dirs("${root}" dirs)
  set(names)
  if(dirs)
    set(name "[A-Za-z_][A-Za-z0-9_]*")
    qn_rules_grep_lines("${root}" found -rnoE --include=*.h --include=*.cpp --include=*.hpp
                        "using[[:space:]]+${name}[[:space:]]*=[[:space:]]*(::)?(${name}::)*${name}[[:space:]]*<?" ${dirs})
    # <alias>=<what it names>, from files that are not tests.
    set(pairs)
    foreach(hit IN LISTS found)
      if(NOT hit MATCHES "^([^:]+):[0-9]+:using[ \t]+(${name})[ \t]*=[ \t]*(::)?(${name}::)*(${name})[ \t]*(<?)")
        continue()
      endif()
      set(file "${CMAKE_MATCH_1}")
      set(alias "${CMAKE_MATCH_2}")
      set(scope "${CMAKE_MATCH_4}")
      set(target "${CMAKE_MATCH_5}${CMAKE_MATCH_6}")
      qn_layout_is_test_file("${file}" is_test)
      if(is_test)
        continue()
      endif()
      if(target STREQUAL "function<" AND scope STREQUAL "std::")
        list(APPEND names "${alias}")
      elseif(NOT target MATCHES "<$")
        list(APPEND pairs "${alias}=${target}")
      endif()
    endforeach()
    # A declaration broken after its `=`: the type opens the next line.
    qn_rules_grep_lines("${root}" found -rn -A1 -E --include=*.h --include=*.cpp --include=*.hpp
                        "using[[:space:]]+${name}[[:space:]]*=[[:space:]]*$" ${dirs})
    set(open_alias "")
    foreach(hit IN LISTS found)
      if(hit MATCHES "^([^:]+):[0-9]+:[ \t]*using[ \t]+(${name})[ \t]*=[ \t]*$")
        qn_layout_is_test_file("${CMAKE_MATCH_1}" is_test)
        set(open_alias "${CMAKE_MATCH_2}")
        if(is_test)
          set(open_alias "")
        endif()
      elseif(NOT open_alias STREQUAL "" AND hit MATCHES "^.+-[0-9]+-[ \t]*(::)?std::function<")
        list(APPEND names "${open_alias}")
        set(open_alias "")
      else()
        set(open_alias "")
      endif()
    endforeach()
    # Aliases of aliases, until no new name turns up.
    set(grew ON)
    while(grew)
      set(grew OFF)
      foreach(pair IN LISTS pairs)
        string(REPLACE "=" ";" parts "${pair}")
        list(GET parts 0 alias)
        list(GET parts 1 target)
        if(target IN_LIST names AND NOT alias IN_LIST names)
          list(APPEND names "${alias}")
          set(grew ON)
        endif()
      endforeach()
    endwhile()
    list(REMOVE_DUPLICATES names)
    list(SORT names)
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Rule A over one file: appends "<file>:<line>: ..." faults to `faults_var`
# and the "<file>:<struct>" keys of the structs that break it to `keys_var`.
# `suffixes` is the alternation of the struct names' endings the file is
# held to; `known_aliases` names std::function types declared elsewhere.
function(qn_rules_callback_file root file suffixes known_aliases faults_var keys_var)
  set(faults ${${faults_var}})
  set(keys ${${keys_var}})
  file(READ "${root}/${file}" text)
  # One list element per line; semicolons and brackets would split or
  # escape list elements, so they are spelled out first.
  string(REPLACE "\\\\" "" text "${text}")
  string(REPLACE "\\\"" "" text "${text}")
  string(REPLACE "\\'" "" text "${text}")
  string(REPLACE "\\" "" text "${text}")
  string(REPLACE ";" "@SEMI@" text "${text}")
  string(REPLACE "[" "@LB@" text "${text}")
  string(REPLACE "]" "@RB@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(depth 0)
  set(pending "")      # a matching struct named, its brace not yet seen
  set(inside "")       # the matching struct whose body we are in
  set(body_depth 0)
  set(in_comment OFF)
  set(open OFF)        # the previous line left a statement unfinished
  set(aliases ${known_aliases})
  list(JOIN aliases "|" alias_alt)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    # Comments and literals may hold braces and names; drop them.
    if(in_comment)
      if(NOT line MATCHES "\\*/")
        continue()
      endif()
      string(REGEX REPLACE "^.*\\*/" "" line "${line}")
      set(in_comment OFF)
    endif()
    # Outside a matching struct only a struct's start, an alias or a comment
    # that hides one matters; the depth of braces counts only inside one.
    if(inside STREQUAL "" AND pending STREQUAL "" AND NOT line MATCHES "struct|class|using|/\\*")
      continue()
    endif()
    string(REGEX REPLACE "\"[^\"]*\"" "\"\"" line "${line}")
    string(REGEX REPLACE "'[^']*'" "''" line "${line}")
    string(REGEX REPLACE "//.*$" "" line "${line}")
    string(REGEX REPLACE "/\\*.*\\*/" "" line "${line}")
    if(line MATCHES "/\\*")
      string(REGEX REPLACE "/\\*.*$" "" line "${line}")
      set(in_comment ON)
    endif()
    if(inside STREQUAL "" AND pending STREQUAL "" AND NOT line MATCHES "enum[ \t]+(struct|class)"
       AND line MATCHES "(^|[^A-Za-z0-9_])(struct|class)[ \t]+([A-Za-z0-9_]*(${suffixes}))([^A-Za-z0-9_]|$)")
      set(name "${CMAKE_MATCH_3}")
      string(REGEX REPLACE "^.*(struct|class)[ \t]+${name}" "" rest "${line}")
      # A definition, not a declaration, a friend or an elaborated type.
      if(rest MATCHES "^[ \t]*(final[ \t]*)?(:[^:]|:$|{|$)")
        set(pending "${name}")
      endif()
    endif()
    # A name for a std::function type: members of that type count too.
    if(line MATCHES "using[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*std::function<")
      list(APPEND aliases "${CMAKE_MATCH_1}")
      list(REMOVE_DUPLICATES aliases)
      list(JOIN aliases "|" alias_alt)
    endif()
    # A member starts a statement directly in the body: a line that goes on
    # a statement (a parameter list, a template argument) declares none.
    if(NOT inside STREQUAL "" AND depth EQUAL body_depth AND NOT open)
      set(member "")
      set(hit OFF)
      if(line MATCHES "^[ \t]*((mutable|const|static|inline)[ \t]+)*std::function<")
        set(hit ON)
        if(line MATCHES ">[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*(@SEMI@|=|{)")
          set(member " (${CMAKE_MATCH_1})")
        elseif(line MATCHES ">[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*[(]")
          set(hit OFF)  # a method that returns one
        endif()
      elseif(alias_alt AND line MATCHES "^[ \t]*((mutable|const|static|inline)[ \t]+)*(::)?([A-Za-z_][A-Za-z0-9_]*::)*(${alias_alt})[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*(@SEMI@|=|{|$)")
        # The alias may be qualified (`Child::SendFn send;`) and declared in
        # another header.
        set(hit ON)
        set(member " (${CMAKE_MATCH_6})")
      endif()
      if(hit)
        list(APPEND keys "${file}:${inside}")
        list(APPEND faults "${file}:${number}|${inside}|${member}")
      endif()
    endif()
    # Whether the next line goes on this statement.
    if(line MATCHES "^[ \t]*#")
      # a preprocessor line leaves `open` as it was
    elseif(line MATCHES "[@A-Za-z0-9_(),<>=&*+-]+[ \t]*$" AND NOT line MATCHES "(@SEMI@|[{}:])[ \t]*$")
      set(open ON)
    elseif(line MATCHES "[^ \t]")
      set(open OFF)
    endif()
    string(REGEX MATCHALL "[{}]" braces "${line}")
    foreach(brace IN LISTS braces)
      if(brace STREQUAL "{")
        math(EXPR depth "${depth} + 1")
        if(NOT pending STREQUAL "")
          set(inside "${pending}")
          set(pending "")
          set(body_depth ${depth})
        endif()
      else()
        if(NOT inside STREQUAL "" AND depth EQUAL body_depth)
          set(inside "")
        endif()
        math(EXPR depth "${depth} - 1")
      endif()
    endforeach()
    if(NOT pending STREQUAL "" AND line MATCHES "@SEMI@")
      set(pending "")  # `struct FooHost x;` or a multi-line declaration
    endif()
  endforeach()
  set(${faults_var} ${faults} PARENT_SCOPE)
  set(${keys_var} ${keys} PARENT_SCOPE)
endfunction()

function(qn_check_code_rules root)
  cmake_parse_arguments(arg "" "" "CALLBACK_EXCEPTIONS;ACTOR_FILE_EXCEPTIONS;CORE_LOCKS;CORE_LOCK_EXCEPTIONS" ${ARGN})
  set(faults)

  # Rule A. The names of std::function types, wherever declared: a member
  # typed by one counts as a std::function member in any file. An alias of
  # such an alias is one too.
  set(hook_suffixes "Host|Hooks|Services|Ops")
  set(actor_suffixes "${hook_suffixes}|Options|Deps")
  qn_rules_aliases("${root}" known_aliases)
  set(typed "std::function<")
  if(known_aliases)
    list(JOIN known_aliases "|" alias_alt)
    set(typed "std::function<|(^|[^A-Za-z0-9_])(${alias_alt})([^A-Za-z0-9_]|$)")
  endif()
  qn_rules_grep("${root}" "${typed}" with_function)
  qn_rules_grep("${root}" "(struct|class)[[:space:]]+[A-Za-z0-9_]*(${hook_suffixes})([^A-Za-z0-9_]|$)" with_name)
  qn_rules_grep("${root}" "(struct|class)[[:space:]]+[A-Za-z0-9_]*(Options|Deps)([^A-Za-z0-9_]|$)" with_options)
  list(FILTER with_options INCLUDE REGEX "^pkg/actor/")
  list(APPEND with_name ${with_options})
  set(broken_keys)
  list(REMOVE_DUPLICATES with_name)
  list(SORT with_name)
  foreach(file IN LISTS with_name)
    if(NOT file IN_LIST with_function)
      continue()
    endif()
    qn_layout_is_test_file("${file}" is_test)
    if(is_test)
      continue()
    endif()
    # Options and dependencies handed to an actor's parts are hooks too:
    # under pkg/actor they are held to the same rule.
    set(suffixes "${hook_suffixes}")
    if(file MATCHES "^pkg/actor/")
      set(suffixes "${actor_suffixes}")
    endif()
    set(file_faults)
    set(file_keys)
    qn_rules_callback_file("${root}" "${file}" "${suffixes}" "${known_aliases}" file_faults file_keys)
    list(APPEND broken_keys ${file_keys})
    foreach(fault IN LISTS file_faults)
      string(REPLACE "|" ";" parts "${fault}")
      list(GET parts 0 where)
      list(GET parts 1 struct)
      list(LENGTH parts n)
      set(member "")
      if(n GREATER 2)
        list(GET parts 2 member)
      endif()
      if(NOT "${file}:${struct}" IN_LIST arg_CALLBACK_EXCEPTIONS)
        list(APPEND faults "  ${where}: ${struct} holds a std::function member${member}: make it a small interface its owner implements")
      endif()
    endforeach()
  endforeach()
  foreach(key IN LISTS arg_CALLBACK_EXCEPTIONS)
    if(NOT key IN_LIST broken_keys)
      message(WARNING "code rules: ${key} holds no std::function member any more; remove it from the exceptions")
    endif()
  endforeach()

  # Rule B: the files that define members of an actor's Actor class or of
  # its private Actor::Impl, which is the same class split in two.
  set(actor_root "${root}/pkg/actor")
  file(GLOB actors LIST_DIRECTORIES true RELATIVE "${actor_root}" "${actor_root}/*")
  set(hits "")
  if(IS_DIRECTORY "${actor_root}")
    qn_rules_grep_lines("${root}" hits -rlE --include=*.cpp
                        "^([^/ ].*[^A-Za-z0-9_:])?Actor::(Impl::)?~?[A-Za-z_0-9]+[[:space:]]*[(]" pkg/actor)
  endif()
  list(SORT hits)
  set(over_actors)
  foreach(actor IN LISTS actors)
    if(NOT IS_DIRECTORY "${actor_root}/${actor}")
      continue()
    endif()
    set(defining)
    foreach(file IN LISTS hits)
      qn_layout_is_test_file("${file}" is_test)
      if(NOT is_test AND file MATCHES "^pkg/actor/${actor}/(.+)$")
        list(APPEND defining "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(LENGTH defining count)
    set(broken OFF)
    if(count GREATER 3)
      set(broken ON)
      if(NOT actor IN_LIST arg_ACTOR_FILE_EXCEPTIONS)
        list(JOIN defining ", " names)
        list(APPEND faults "  pkg/actor/${actor}/ defines its Actor class in ${count} .cpp files (at most 3: ${names}): move a concern's code into its wing")
      endif()
    endif()
    file(GLOB calls RELATIVE "${actor_root}/${actor}" "${actor_root}/${actor}/*_calls.cpp")
    foreach(call_file IN LISTS calls)
      string(REGEX REPLACE "_calls\\.cpp$" "" concern "${call_file}")
      if(IS_DIRECTORY "${actor_root}/${actor}/${concern}")
        set(broken ON)
        if(NOT actor IN_LIST arg_ACTOR_FILE_EXCEPTIONS)
          list(APPEND faults "  pkg/actor/${actor}/${call_file} sits beside the folder ${concern}/: its calls belong in ${concern}/")
        endif()
      endif()
    endforeach()
    if(actor IN_LIST arg_ACTOR_FILE_EXCEPTIONS AND NOT broken)
      message(WARNING "code rules: pkg/actor/${actor}/ keeps its Actor class in at most 3 files now; remove it from the exceptions")
    endif()
  endforeach()

  # Rule C.
  set(lock_breakers)
  foreach(core IN LISTS arg_CORE_LOCKS)
    if(NOT core MATCHES "^([^:]+):(.+)$")
      message(FATAL_ERROR "code rules: CORE_LOCKS entry ${core} is not <folder>[,<folder>...]:<mutex>[,...]")
    endif()
    string(REPLACE "," ";" inside "${CMAKE_MATCH_1}")
    string(REPLACE "," "|" locks "${CMAKE_MATCH_2}")
    list(GET inside 0 home)
    if(NOT home MATCHES "^(pkg/actor/[^/]+)/")
      message(FATAL_ERROR "code rules: the core ${home} does not sit in an actor's folder")
    endif()
    set(scope "${CMAKE_MATCH_1}")
    if(NOT IS_DIRECTORY "${root}/${scope}")
      continue()
    endif()
    # A member access: the name after `.` or `->`, whole.
    set(access "(\\.|->)[[:space:]]*(${locks})([^A-Za-z0-9_]|$)")
    qn_rules_grep_lines("${root}" lock_hits -rnE --include=*.h --include=*.cpp --include=*.hpp "${access}" ${scope})
    list(SORT lock_hits)
    foreach(hit IN LISTS lock_hits)
      if(NOT hit MATCHES "^([^:]+):([0-9]+):(.*)$")
        continue()
      endif()
      set(file "${CMAKE_MATCH_1}")
      set(where "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
      set(code "${CMAKE_MATCH_3}")
      # Comments and literals name the lock without taking it.
      string(REGEX REPLACE "\"[^\"]*\"" "\"\"" code "${code}")
      string(REGEX REPLACE "//.*$" "" code "${code}")
      string(REGEX REPLACE "/\\*.*\\*/" "" code "${code}")
      if(code MATCHES "^[ \t]*\\*" OR NOT code MATCHES "(\\.|->)[ \t]*(${locks})([^A-Za-z0-9_]|$)")
        continue()
      endif()
      set(lock "${CMAKE_MATCH_2}")
      qn_layout_is_test_file("${file}" is_test)
      set(own OFF)
      foreach(folder IN LISTS inside)
        if(file MATCHES "^${folder}/")
          set(own ON)
        endif()
      endforeach()
      if(is_test OR own)
        continue()
      endif()
      list(APPEND lock_breakers "${file}")
      if(NOT file IN_LIST arg_CORE_LOCK_EXCEPTIONS)
        list(APPEND faults "  ${where} names ${lock} of the core ${home}/ outside it: read through its const view, change through an operation of the core that locks inside")
      endif()
    endforeach()
  endforeach()
  foreach(file IN LISTS arg_CORE_LOCK_EXCEPTIONS)
    if(NOT file IN_LIST lock_breakers)
      message(WARNING "code rules: ${file} takes no core's lock outside its core any more; remove it from the exceptions")
    endif()
  endforeach()

  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n" text)
    string(REPLACE "@SEMI@" ";" text "${text}")
    string(REPLACE "@LB@" "[" text "${text}")
    string(REPLACE "@RB@" "]" text "${text}")
    message(FATAL_ERROR "The code breaks its rules (docs/layout.md):\n${text}")
  endif()
endfunction()

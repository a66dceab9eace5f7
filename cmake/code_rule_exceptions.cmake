# The code that still breaks a rule of cmake/code_rules.cmake while it is
# being converted, in one place. These lists only ever shrink: an entry goes
# when its conversion lands (configuring warns about an entry that no longer
# breaks its rule), and nothing new is added.

# Structs and classes named *Host, *Hooks, *Services or *Ops that still hold
# std::function members (<file>:<struct>).
set(QN_CALLBACK_STRUCT_EXCEPTIONS)

# Actors whose Actor class is still defined in more than 3 .cpp files, or
# that keep an <x>_calls.cpp beside an <x>/ folder.
set(QN_ACTOR_FILE_EXCEPTIONS)

# Headers that do not compile on their own yet (cmake/headers_alone.cmake).
set(QN_HEADER_ALONE_EXCEPTIONS)

# Files that still take a core's lock outside the core (the CORE_LOCKS of
# the top CMakeLists.txt): the agent's session lock, taken by the agent's
# wings until the session's operations take it inside.
set(QN_CORE_LOCK_EXCEPTIONS
  pkg/actor/agent/goal/goal_wing.cpp
)

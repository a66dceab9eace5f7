# The code that still breaks a rule of cmake/code_rules.cmake while it is
# being converted, in one place. These lists only ever shrink: an entry goes
# when its conversion lands (configuring warns about an entry that no longer
# breaks its rule), and nothing new is added.

# Structs and classes named *Host, *Hooks, *Services or *Ops, and the
# *Options and *Deps structs under pkg/actor, that still hold std::function
# members, directly or through an alias (<file>:<struct>).
set(QN_CALLBACK_STRUCT_EXCEPTIONS
  pkg/actor/agent/session/agent_session.h:TurnLifecycleOptions
  pkg/actor/agent/turn/dispatch_phase.h:DispatchPhaseOptions
  pkg/actor/agent/turn/execute_phase.h:ExecutePhaseOptions
  pkg/actor/aimanager/aimanager.h:Options
  pkg/actor/appmanager/appmanager.h:Options
  pkg/actor/computeruse/computeruse.h:Options
  pkg/actor/dbclient/dbclient.h:Options
  pkg/actor/lspserver/engine/stdio_engine.h:StdioOptions
  pkg/actor/lspserver/installer/ensure.h:EnsureOptions
  pkg/actor/project/core/core.h:Options
  pkg/actor/project/review/review_changeset.h:Deps
  pkg/actor/project/schedule/timer_agents.h:Deps
  pkg/actor/project/timers/timer_fire.h:Deps
  pkg/actor/project/wiki/wiki_cards.h:Deps
  pkg/actor/project/workflows/workflow_calls.h:Deps
  pkg/actor/project/workflows/workflow_updater.h:Deps
  pkg/actor/project/worktrees/worktree_lifecycle.h:Deps
  pkg/actor/project/worktrees/worktree_owner.h:Deps
  pkg/actor/shell/shell.h:Options
  pkg/actor/user/user.h:Options
  pkg/actor/workspace/workspace.h:Options
)

# Actors whose Actor class (with its Actor::Impl) is still defined in more
# than 3 .cpp files, or that keep an <x>_calls.cpp beside an <x>/ folder.
# The AI manager's Impl is one struct under one lock whose fields every
# concern's file reads and writes; its wings wait for that state to become
# a core with operations of its own.
set(QN_ACTOR_FILE_EXCEPTIONS
  aimanager
)

# Headers that do not compile on their own yet (cmake/headers_alone.cmake).
set(QN_HEADER_ALONE_EXCEPTIONS)

# Files that still take a core's lock, or name the accessors of what it
# guards, outside the core (the CORE_LOCKS of the top CMakeLists.txt).
set(QN_CORE_LOCK_EXCEPTIONS)

# The code that still breaks a rule of cmake/code_rules.cmake while it is
# being converted, in one place. These lists only ever shrink: an entry goes
# when its conversion lands (configuring warns about an entry that no longer
# breaks its rule), and nothing new is added.

# Structs and classes named *Host, *Hooks, *Services or *Ops that still hold
# std::function members (<file>:<struct>).
set(QN_CALLBACK_STRUCT_EXCEPTIONS
  pkg/actor/agent/chat/chat.h:ChatHost
  pkg/actor/agent/compaction/one_shot.h:CompleteMessageHost
  pkg/actor/agent/compaction/run.h:RunHost
  pkg/actor/agent/compaction/token_probe.h:ProbeHost
  pkg/actor/agent/components/agent_component.h:Host
  pkg/actor/agent/config/config_wing.h:Host
  pkg/actor/agent/context/compaction_configure.h:CompactionConfigureHost
  pkg/actor/agent/context/prompt_context.h:PromptHost
  pkg/actor/agent/context/turn_start.h:TurnPrepHost
  pkg/actor/agent/coordinator/coordinator_wing.h:Host
  pkg/actor/agent/debug/pprof.h:ProfileCaptureHost
  pkg/actor/agent/dispatch/dispatch_attempts.h:DispatchAttemptOps
  pkg/actor/agent/goal/goal_wing.h:Host
  pkg/actor/agent/handoffs/handoffs_wing.h:Host
  pkg/actor/agent/media/image.h:ImageCallHost
  pkg/actor/agent/media/media_wing.h:Host
  pkg/actor/agent/media/video.h:VideoCallHost
  pkg/actor/agent/memory/memory_wing.h:Host
  pkg/actor/agent/plans/plans_wing.h:Host
  pkg/actor/agent/request/tool_surface.h:SurfaceHost
  pkg/actor/agent/session/agent_session.h:Hooks
  pkg/actor/agent/session/storage.h:Hooks
  pkg/actor/agent/skills/skills.h:Host
  pkg/actor/agent/skills/skills_wing.h:Host
  pkg/actor/agent/tasks/tasks_wing.h:Host
  pkg/actor/agent/workflows/workflows_wing.h:Host)

# Actors whose Actor class is still defined in more than 3 .cpp files, or
# that keep an <x>_calls.cpp beside an <x>/ folder.
set(QN_ACTOR_FILE_EXCEPTIONS agent)

# Headers that do not compile on their own yet (cmake/headers_alone.cmake).
set(QN_HEADER_ALONE_EXCEPTIONS)

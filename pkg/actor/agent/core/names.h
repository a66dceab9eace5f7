// The names the agent is known by and calls itself through: its actor type,
// the kind that makes it a coordinator, the loops and event kinds its
// start-up declares, the workspace service it reports to, and the calls it
// sends itself to start and to end a turn.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/actor/agent/session/errors.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::agent {

// The actor type of every agent.
inline constexpr std::string_view kActorType = "agent";
inline constexpr std::string_view kCoordinatorKind = "coordinator";

// Loops and event kinds.
inline constexpr std::string_view kDomainAgent = "agent";
inline constexpr std::string_view kLoopExec = "agent_exec";
inline constexpr std::string_view kLoopCoord = "coord_event";
inline constexpr std::string_view kAIStatsEventKind = "aistats.record";
inline constexpr std::string_view kAgentMessageReceivedKind = "agent_message_received";

// The workspace, as the agent's calls to it name it.
inline constexpr std::string_view kWorkspaceService = "workspace";
// Where the workspace answers the kind configuration, and how long the
// agent waits for its answer (every read of its own context from another
// actor waits as long).
inline constexpr std::string_view kCallWorkspaceGetAgentKindConfig = "workspace.get_agent_kind_config";
inline constexpr wendrel::concurrency::Duration kContextReadDeadline = std::chrono::seconds(15);

// A prepared turn's start (its request: core/start_turn.h), sent by the
// message entry point, the goal, the coordinator and the steering.
inline constexpr std::string_view kCallStartTurnInternal = "internal_start_turn";
// The turn's end, sent by the run to the agent itself.
inline constexpr std::string_view kCallTurnComplete = "turn_complete";

// The pause kind of a turn the start-up found interrupted (the session's
// repair sets it).
using session::kPauseRecovery;

}  // namespace quillnest::agent

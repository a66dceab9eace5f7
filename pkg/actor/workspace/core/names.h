// The names every area of the workspace shares: the events it emits, its
// self-calls, the service it names to its clients, and the name checks every registry
// applies (a project's, an agent's and a mount's name is one path segment).
#pragma once

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::workspace {

// Event kinds.
inline constexpr std::string_view kEventMounts = "mounts";
inline constexpr std::string_view kEventAgentsChanged = "agents_changed";
inline constexpr std::string_view kEventAgentListState = "agent_list_state";
inline constexpr std::string_view kEventLog = "workspace.log";

// The self-calls of the start's background work: the debounced save, the
// scatter sweep, and the publishes of the agent list and of the data
// folder's state.
inline constexpr std::string_view kCallFlushState = "workspace.internal_flush_state";
inline constexpr std::string_view kCallScatterSweep = "workspace.internal_scatter_sweep";
inline constexpr std::string_view kCallPublishAgents = "workspace.internal_publish_agents";
inline constexpr std::string_view kCallPublishDataFolder = "workspace.internal_publish_data_folder";
// The call an agent makes once the user approved its workflow plan.
inline constexpr std::string_view kCallStampMutatingEffects = "workspace.stamp_workflow_mutating_effects";

// The usage-statistics service the workspace names to its clients.
inline constexpr std::string_view kServiceAistats = "aistats";

// Nothing for an acceptable name; otherwise an error beginning with the
// operation: "%s name is empty" (blank after trimming), "%s name %q contains
// invalid character" ("/" or "\"), "%s name %q contains reserved '#'
// character", checked in that order.
zarvo::base::Status ValidateNameSegment(std::string_view operation, std::string_view name);

}  // namespace quillnest::workspace

// The fixed texts and settings of the agent's status push, and the rule
// the status and the model configuration share for a slot's unit.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/domain/gen/agent.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallWorkspaceAgentStatusUpdate = "workspace.agent_status_update";

// Each status send waits at most this long; a stop waits as long for one
// in flight.
inline constexpr wendrel::concurrency::Duration kStatusSendDeadline = std::chrono::seconds(5);

// The unit of the slot's first candidate of kind "unit" that names a model
// and a provider; none for an empty slot (a single "auto" candidate).
std::optional<domain::ModelUnit> FirstConcreteUnit(const domain::ModelSlot& slot);

}  // namespace quillnest::agent

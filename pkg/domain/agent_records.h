// Rules over the agent records: described calls, unloading an agent's record,
// listing its children, and reading model slots.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/aigen_part3.h"
#include "pkg/domain/gen/observation.h"

namespace quillnest::domain {

// Load states, statuses and deletion marks of an agent record.
inline constexpr std::string_view kAgentLoaded = "loaded";
inline constexpr std::string_view kAgentUnloaded = "unloaded";
inline constexpr std::string_view kAgentIdle = "idle";
inline constexpr std::string_view kAgentRunning = "running";
inline constexpr std::string_view kAgentPaused = "paused";
inline constexpr std::string_view kAgentWaiting = "waiting";
inline constexpr std::string_view kAgentDeleting = "deleting";

// Model reference kinds and the pool they fall back to.
inline constexpr std::string_view kModelRefUnit = "unit";
inline constexpr std::string_view kModelRefAggregator = "aggregator";
inline constexpr std::string_view kModelRefAuto = "auto";
inline constexpr std::string_view kSystemPool = "system";

// Call modes as the schema manifest gives them.
inline constexpr std::string_view kCallUnary = "unary";
inline constexpr std::string_view kCallStreaming = "streaming";

// Sets a described call's mode and the Stream flag that goes with it: true
// exactly for "streaming".
void SetCallableKind(CallableInterface& call, std::string_view kind);

// The record of an agent whose actor was unloaded: "unloaded", without its
// degraded mark, reason and active turn; "running" and "waiting" read
// "paused", "paused" and no status stay, any other status reads "idle".
AgentRef UnloadedAgentRef(AgentRef ref);

// How a child agent appears in its parent's record; nothing for a child that
// is being deleted or names no parent. ConversationTarget is "actor:" and
// the child's actor id when it has one; ToolUseID, the parent's spawning call,
// is the caller's to fill in.
std::optional<AgentChildRef> ChildRefOf(const AgentRef& child);

// The aggregator pool a candidate dispatches through: its AggregatorID for
// "unit" and "aggregator" candidates, "system" when that is empty and for
// "auto" or no kind.
std::string_view ModelRefPool(const ModelRef& ref);

// A "unit" candidate is usable only when its unit names a model and a
// provider; "aggregator", "auto" and no kind always are; other kinds never.
bool ModelRefUsable(const ModelRef& ref);

// A slot's candidates in order of preference; an empty slot behaves as one
// "auto" candidate.
std::vector<ModelRef> SlotCandidates(const ModelSlot& slot);

}  // namespace quillnest::domain

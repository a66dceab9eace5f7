// The pure rules a turn's run and completion follow: which callables a turn
// may run by the scope of the card that brings them, which steps are the
// turn's, a child's result text, which user turns are commands, the goal
// continuation text of a turn, and how often a child says it is alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent {

// A child records that it is alive this often while it runs a tool batch.
inline constexpr wendrel::concurrency::Duration kChildHeartbeatInterval = std::chrono::milliseconds(7500);

// Row `index` (taken modulo the table size) of the continuation texts;
// with a turn limit above 0 followed by " (turn N of L)", N being `count`
// plus one: the turn about to start.
std::string GoalContinueText(int index, std::int32_t count, std::int32_t limit);

// A child's steps as plain text: walking back from the last step to the
// first user step that follows some text, the non-empty "text" and
// "tool_result" blocks of the assistant and tool steps, in step and block
// order, a blank line between two; empty when there are none.
std::string SummarizeChildFromSteps(zarvo::base::ListRef<domain::Step> steps);

// The turn's steps: those from `start` on, compaction steps left out.
std::vector<domain::Step> TurnStepsFrom(zarvo::base::ListRef<domain::Step> steps, std::size_t start);

// Whether a user turn's text is a command answered by a command of its own
// ("/dream", "/compact", "/recompact"): such a turn is never sent to the
// model.
bool IsCommandTurnText(std::string_view text);

// Which callables a turn may run, by the scope of the mount that brings
// them: the agent's own submission calls always; a callable no component
// brings too; otherwise only the scopes the user or the system mounted.
bool CallableScopeAllowed(const std::map<std::string, std::string>& scope_by_callable, std::string_view callable_id);

}  // namespace quillnest::agent

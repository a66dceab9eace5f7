// How an agent folds its step events into its step records.
//
// The agent publishes every change of a step as a step event ("step" event
// kind) and keeps its step records by applying the same events, so the page
// and the agent's own session agree step for step.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"

namespace quillnest::domain {

// The actor event kind under which an agent publishes its step events.
inline constexpr std::string_view kStepEventKind = "step";

// Step event kinds that change step records.
inline constexpr std::string_view kStepOpened = "step.opened";
inline constexpr std::string_view kStepBlockDelta = "block.delta";
inline constexpr std::string_view kStepBlockAppended = "block.appended";
inline constexpr std::string_view kStepClosed = "step.closed";
inline constexpr std::string_view kStepError = "step.error";
inline constexpr std::string_view kStepReset = "step.reset";
inline constexpr std::string_view kStepExecutionProgress = "step.execution_progress";
inline constexpr std::string_view kStepInteractionRequested = "step.interaction_requested";
inline constexpr std::string_view kStepInteractionResolved = "step.interaction_resolved";
// Step event kinds that carry task and file changes and leave steps alone.
inline constexpr std::string_view kStepTaskCreated = "step.task_created";
inline constexpr std::string_view kStepTaskUpdated = "step.task_updated";
inline constexpr std::string_view kStepTaskDeleted = "step.task_deleted";
inline constexpr std::string_view kStepFileChanges = "step.file_changes";

// Step types and states the folding writes or reads.
inline constexpr std::string_view kStepTypeReasoning = "reasoning";
inline constexpr std::string_view kStepTypeUserInject = "user_inject";
inline constexpr std::string_view kContentStable = "stable";
inline constexpr std::string_view kExecutionInProgress = "in_progress";
inline constexpr std::string_view kInteractionPending = "pending";
inline constexpr std::string_view kInteractionResolved = "resolved";

// What folding needs from the agent besides the event.
struct StepFoldEnv {
  std::string_view now;       // the current time as RFC 3339 text with fractional seconds
  std::string_view agent_id;  // name the origin of assistant and tool steps
  std::string_view agent_name;
};

// Applies one step event to the agent's steps. `last_seq` is the agent's last
// handed-out step sequence number (0 before the first); a step opened
// without a sequence number takes the next one. An event for an unknown step
// is dropped. Returns whether a step was added or changed.
bool FoldStepEvent(std::vector<Step>& steps, std::int64_t& last_seq, const StepEvent& event, const StepFoldEnv& env);

}  // namespace quillnest::domain

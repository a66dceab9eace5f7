// The dispatch phase of a turn: it takes the user messages injected while
// the turn ran into the history, describes images for a model without
// vision, sends the conversation to the model (with the retries of
// dispatch_attempts.h), records what the attempt left (steps, request
// statistics, totals, calibration) and turns the answer into the assistant
// message and the turn's next state: its tool calls, another dispatch, a
// reminder of unfinished tasks, or completion.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/dispatch_history.h"
#include "pkg/actor/agent/dispatch_retry.h"
#include "pkg/actor/agent/dispatch_stream.h"
#include "pkg/actor/agent/turn_engine.h"
#include "pkg/actor/agent/uniform.h"
#include "pkg/llmclient/telemetry.h"

namespace quillnest::agent {

// Answers that stop for tool use without any call are dispatched again this often.
inline constexpr int kMaxEmptyToolUseRetries = 3;

// Log texts of the phase.
inline constexpr std::string_view kLogPhaseDispatch = "turnEngine: phaseDispatch";
inline constexpr std::string_view kLogFinalizeAssistant = "turnEngine: finalizeDispatch assistant message";
inline constexpr std::string_view kLogPreToolCompactFailed =
    "turnEngine: pre-tool compact failed; circuit breaker will skip further auto-compaction this turn";
inline constexpr std::string_view kLogEmptyToolUse =
    "turnEngine: tool_use stop reason but zero tool calls parsed, retrying dispatch";
inline constexpr std::string_view kLogEmptyToolUseGaveUp =
    "turnEngine: tool_use stop reason with zero tool calls after max retries, completing turn";
inline constexpr std::string_view kLogLoopGuardBreak = "turnEngine: loop guard hard break";
inline constexpr std::string_view kLogLoopGuardCorrection = "turnEngine: repetition detected, queuing correction";

// What the agent gives the phase besides the engine's hooks (targets, cost
// rates) and its retry budget and strategy.
struct DispatchPhaseOptions {
  SystemPromptAssembler assemble_system_prompt;
  Uniform01 uniform;  // the loop guard's choice; unset: the system's generator
};

// The dispatch phase of one turn. It keeps the turn's dispatch state (totals,
// calibration sample, loop guard, retry counters), so the agent makes one
// for every engine it builds.
TurnPhase MakeDispatchPhase(DispatchPhaseOptions options);

}  // namespace quillnest::agent

// The closing call a task card owes at the end of its owner's turn: the
// instruction put to the model, the choice of the one call its forced
// answer must hold, and the check of that call's arguments against the
// callable's request layout.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::protocol {
class RequestLayout;  // pkg/protocol/request_layout.h
}  // namespace quillnest::protocol

namespace quillnest::agent::dispatch {

// The closing call a task card owes: the card, the callable whose output
// completes it, the card's description of that output, the callable's
// tool specification and its request layout (null when it has none).
struct ForcedIOContract {
  std::string card_id;
  std::string callable;
  std::string description;
  domain::ToolSpec tool;
  std::shared_ptr<const protocol::RequestLayout> layout;
};

inline constexpr std::string_view kLogForcedEntering = "turnEngine: entering forced IO dispatch";
inline constexpr std::string_view kLogForcedPaused =
    "turnEngine: forced IO dispatch paused by user; will re-attempt at turn end";
inline constexpr std::string_view kLogForcedCompleted = "turnEngine: forced IO dispatch completed";
inline constexpr std::string_view kForcedDiagnosticSource = "forced_io";

inline constexpr std::string_view kErrForcedNoCall =
    "forced dispatch produced no tool call (provider ignored forced ToolChoice)";
inline constexpr std::string_view kFmtForcedManyCalls = "forced dispatch produced {} tool calls, want exactly 1";
inline constexpr std::string_view kErrForcedMalformed = "forced dispatch tool arguments malformed beyond repair";
inline constexpr std::string_view kFmtForcedWrongTool = "forced dispatch called {}, want {}";
inline constexpr std::string_view kFmtForcedContractFailed = "forced IO contract resolution failed: {}";
inline constexpr std::string_view kFmtForcedDispatch = "forced IO dispatch for card {}: {}";
inline constexpr std::string_view kFmtForcedToolFailed = "forced IO toolcall {} failed: {}";
inline constexpr std::string_view kFmtForcedCompletion =
    "forced IO completion for card {} failed (callable {} already executed): {}";
inline constexpr std::string_view kFmtForcedNotObject = "arguments are not a JSON object: {}";
inline constexpr std::string_view kFmtForcedInvalid = "arguments failed schema validation: {}";
inline constexpr std::string_view kFmtForcedReencode = "arguments cannot be re-encoded: {}";
// A failed callable's result is cut to this many bytes in the turn error.
inline constexpr std::size_t kForcedErrorResultBytes = 512;

std::string ForcedIOInstructionText(const ForcedIOContract& contract);

// Whether the model's tool name is one the contract's tool answers to.
bool ForcedIONameMatches(std::string_view llm_name, const domain::ToolSpec& tool);

// The one call of the forced answer, or why there is none.
zarvo::base::Result<tools::PendingToolCall> ForcedIOPendingCall(std::span<const tools::PendingToolCall> calls,
                                                                const ForcedIOContract& contract);

// The arguments to send: unchanged without a layout, else normalised,
// validated and written again with sorted keys.
zarvo::base::Result<std::string> ValidateForcedIOInput(const protocol::RequestLayout* layout,
                                                       std::string_view arguments);

// The problems' texts sorted and joined with "; ".
std::string JoinForcedIOValidationErrors(std::span<const zarvo::base::Error> errors);

// The error of a closing call whose callable failed with `result`.
zarvo::base::Error ForcedIOToolError(std::string_view callable, std::string_view result);

// The turn's error around a failure of the forced dispatch of `card_id`.
zarvo::base::Error ForcedIODispatchError(std::string_view card_id, const zarvo::base::Error& cause);

}  // namespace quillnest::agent::dispatch

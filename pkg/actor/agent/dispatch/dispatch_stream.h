// One attempt of a model request: the request streams through an aggregator
// ("aiaggregator.dispatch"), the turn's targets tried in order until one
// stream opens, and every chunk is routed by its kind: text and reasoning
// deltas accumulate and reach the page as step events, coalesced into one
// delta per step every 60 ms (or sooner, before a chunk of another kind),
// tool calls are assembled from their start, input and completion chunks,
// usage and the stop reason are kept, the chosen unit is announced.
// An idle timer ends a stalled stream; the turn's cancellation and a user
// pause end the attempt at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/tools/tool_index.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/shared_messages.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::dispatch {

inline constexpr std::string_view kCallDispatch = "aiaggregator.dispatch";

// Chunk kinds.
inline constexpr std::string_view kChunkResolvedUnit = "resolved_unit";
inline constexpr std::string_view kChunkTextDelta = "text_delta";
inline constexpr std::string_view kChunkReasoningDelta = "reasoning_delta";
inline constexpr std::string_view kChunkToolUseStart = "tool_use_start";
inline constexpr std::string_view kChunkToolUseInputDelta = "tool_use_input_delta";
inline constexpr std::string_view kChunkToolUseComplete = "tool_use_complete";
inline constexpr std::string_view kChunkUsage = "usage";
inline constexpr std::string_view kChunkStop = "stop";

// Limits of an attempt.
inline constexpr std::chrono::seconds kStreamOpenWait{180};
inline constexpr std::chrono::seconds kIdleBeforeActivity{180};
inline constexpr std::chrono::seconds kIdleBeforeActivityExtended{900};
inline constexpr std::chrono::seconds kIdleAfterActivity{90};
inline constexpr std::chrono::milliseconds kDeltaTick{60};

// Error texts of an attempt.
inline constexpr std::string_view kErrNoTarget = "dispatch: no model target available";
inline constexpr std::string_view kErrEndedBeforeOpen = "dispatch stream ended before stream open";
inline constexpr std::string_view kErrClosedBeforeOpen = "dispatch stream closed before stream open";
// A call whose start chunk came but whose completion never did: its input
// may be cut, so it is neither run nor taken for part of a final answer.
inline constexpr std::string_view kFmtToolCallIncomplete = "dispatch: tool call {} ({}) started but never completed";
// The error an attempt returns when the user paused the turn.
extern const zarvo::base::Error& kErrPausedByUser;  // "turnEngine: paused by user"

// Log texts of an attempt.
inline constexpr std::string_view kLogExtendedIdle = "turnEngine: dispatch uses extended idle timeout";
inline constexpr std::string_view kLogCandidateFailed = "turnEngine: dispatch candidate failed, trying next";
inline constexpr std::string_view kLogCreatingPlan = "turnEngine: creating plan";
inline constexpr std::string_view kLogLifecycleDone = "turnEngine: runDispatch lifecycle done";
inline constexpr std::string_view kLogDispatchDone = "turnEngine: runDispatch done";
inline constexpr std::string_view kLogFlushFailed = "turnEngine: dispatch flush failed";

// One candidate destination of a request: an aggregator and the unit to ask
// it for (an empty model lets the aggregator choose).
struct DispatchTarget {
  wendrel::actor::RefPtr agg_ref;
  domain::ModelUnit unit;
};

// A tool call as the stream assembled it.
struct StreamedToolCall {
  std::string ID;
  std::string LLMName;  // as the model wrote it
  std::string CallableID;
  std::string ServiceName;
  std::string EffectKind;
  bool UnknownTool = false;
  std::string Input;
};

// The outcome of one attempt.
struct DispatchResult {
  std::string text;
  std::optional<domain::UsageData> usage;
  std::vector<StreamedToolCall> calls;  // in the order of their start chunks
  std::string stop_reason;
  std::string reasoning_text;
  std::string reasoning_step_id;
};

// What an attempt needs from the turn it runs in. Called on the turn's run
// task only.
class DispatchHost {
 public:
  virtual ~DispatchHost();
  // A new open step of the turn, already stored.
  virtual domain::TurnAction OpenStep(std::string_view kind, std::string_view title) = 0;
  virtual void UpsertStep(const domain::TurnAction& step) = 0;
  virtual void EmitStepEvent(domain::StepEvent event) = 0;
  virtual zarvo::base::Status FlushEvents(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual bool PauseRequested() = 0;
  // Set once the turn is cancelled.
  virtual wendrel::concurrency::Signal Done() = 0;
  // A child of `parent` that also ends when the user pauses.
  virtual std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> LifecycleWithCancel(
      const wendrel::concurrency::ContextPtr& parent) = 0;
  virtual void OnResolvedUnit(const domain::ModelUnit& unit) { (void)unit; }
  virtual void OnRouteUnitFailed(const domain::ModelUnit& unit) { (void)unit; }
  // The stream stayed silent past its limit.
  virtual void OnIdleTimeout(const std::optional<domain::ModelUnit>& unit,
                             const std::optional<domain::UsageData>& usage) {
    (void)unit;
    (void)usage;
  }
};

// One attempt's inputs.
struct DispatchAttempt {
  std::string turn_id;
  domain::SendSessionMessageReq request;  // without its messages:
  domain::SharedMessages messages;        // they travel beside it
  tools::ToolIndex tools;
  std::vector<DispatchTarget> targets;
  bool unit_locked = false;
  std::optional<domain::ModelUnit> input_unit;  // the turn's own unit
  domain::TurnAction* llm_step = nullptr;       // shared by the phase's attempts; opened on demand
  std::string reasoning_step_id;                // carried in from an earlier attempt
};

struct DispatchOutcome {
  DispatchResult result;
  domain::ModelUnit resolved_unit;  // the unit the aggregator announced, empty when none
  std::optional<zarvo::base::Error> error;
};

// Runs one attempt to its end on the calling (run) task.
DispatchOutcome RunDispatch(const wendrel::actor::ContextPtr& ctx, DispatchHost& host, DispatchAttempt attempt,
                            wendrel::actor::Clock& clock);

// A received value as a chunk: the record itself, or its JSON bytes.
zarvo::base::Result<domain::AggregatorChunk> DecodeChunk(const zarvo::schema::Any& value);

}  // namespace quillnest::agent::dispatch

// The attempts of one dispatch: up to the configured retries plus one (five
// more on a slot locked to explicit units) within the retry budget, a
// jittered back-off between them, a compaction of the context when the model reports an overflow, and
// the errors that end the attempts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/agent/dispatch/dispatch_retry.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/oracle.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::agent::dispatch {

inline constexpr std::string_view kTurnEventKind = "turn";
inline constexpr std::string_view kTurnDispatchRetry = "turn.dispatch_retry";

// Log texts of the attempts.
inline constexpr std::string_view kLogDispatchRetry = "turnEngine: dispatch retry";
inline constexpr std::string_view kLogPausedMidStream = "turnEngine: dispatch paused by user mid-stream";
inline constexpr std::string_view kLogPromptTooLong =
    "turnEngine: dispatch failed with prompt too long, running compaction";
inline constexpr std::string_view kLogCompactionFailed =
    "turnEngine: compaction failed, retrying with aggressive truncation";
inline constexpr std::string_view kLogPromptTooLongNoCompaction =
    "turnEngine: dispatch failed with prompt too long, retrying with aggressive truncation";
inline constexpr std::string_view kLogRateLimitUnitLocked =
    "turnEngine: dispatch hit rate limit on unit-locked slot, stopping without retry";
inline constexpr std::string_view kLogCutWithOpenCalls = "turnEngine: mid-stream cut with open tool calls, not retrying";
inline constexpr std::string_view kLogRetryBudgetSpent = "turnEngine: dispatch retry budget spent, not retrying";

// How long after its first attempt began a dispatch may still start another:
// a retry whose wait would end later is not made, so that streams that stall
// or are cut, each held up to the stream's idle window, end the turn within
// minutes of its start, not after every attempt stalled in turn.
inline constexpr std::chrono::seconds kDispatchRetryBudget{120};

// What the attempts do through their turn.
struct DispatchAttemptOps {
  // One streamed attempt with the current message list, which it owns, and
  // the carried reasoning step id.
  std::function<DispatchOutcome(std::vector<domain::ChatMessage> messages, const std::string& reasoning_step_id)>
      attempt;
  // The message list with the given tool-result limit, built for each
  // attempt and handed to it: a long session's list is large, and one kept
  // for the retries stayed beside the request's own all through the stream.
  std::function<std::vector<domain::ChatMessage>(std::int64_t tool_result_limit)> build_history;
  // The turn's context has ended or the turn was cancelled.
  std::function<bool()> cancelled;
  // The error is the cancellation that a user pause caused.
  std::function<bool(const zarvo::base::Error&)> canceled_by_pause;
  std::function<int()> open_tool_calls;
  // The agent's compaction; unset: none.
  std::function<zarvo::base::Status()> compact;
  std::function<void()> fold_history;
  // Unset: no diagnostics.
  std::function<void(const domain::OracleReportDiagnosticReq&)> report_diagnostic;
  // Sent at once, not queued; failures are ignored.
  std::function<void(const domain::TurnEvent&)> emit_turn_event;
  // Tells the page to discard what a cut stream had shown.
  std::function<void(const std::string& reasoning_step_id)> reset_streamed_steps;
  // The LLM step's id (empty until an attempt opened it), for diagnostics.
  std::function<std::string()> llm_step_id;
  // Waits `d`; false when the turn ended first.
  std::function<bool(Duration d)> wait;
  // The time on the turn's clock; unset: the attempts have no time budget.
  std::function<zarvo::base::Time()> now;
};

struct DispatchAttemptConfig {
  std::string turn_id;
  int max_retries = 0;
  std::vector<domain::ModelRef> primary_candidates;
  DispatchRetryStrategy strategy;
  std::optional<domain::ModelUnit> input_unit;  // the turn's own unit
  Duration retry_budget = kDispatchRetryBudget;
};

// How the attempts ended.
struct DispatchAttemptsResult {
  enum class End {
    kSucceeded,  // `last` holds the answer
    kPaused,     // the user paused mid-stream: back to dispatch, nothing recorded
    kCancelled,  // the turn ended: the cancellation error
    kFailed,     // `error` is the last failure, to be recorded
  };
  End end = End::kFailed;
  DispatchOutcome last;
  std::optional<zarvo::base::Error> error;
  int attempts = 0;
  bool retried = false;
};

// The retry limit: the configured one, five more on a unit-locked slot.
int DispatchRetryLimit(int max_retries, const std::vector<domain::ModelRef>& candidates);

DispatchAttemptsResult RunDispatchAttempts(const DispatchAttemptConfig& config, const DispatchAttemptOps& ops,
                                           int& compaction_failures, const wendrel::actor::LoggerPtr& log);

}  // namespace quillnest::agent::dispatch

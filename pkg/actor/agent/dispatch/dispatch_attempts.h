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
#include "pkg/domain/shared_messages.h"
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
inline constexpr std::string_view kLogCutWithOpenCalls =
    "turnEngine: mid-stream cut with open tool calls, not retrying";
inline constexpr std::string_view kLogRetryBudgetSpent = "turnEngine: dispatch retry budget spent, not retrying";

// How long after its first attempt began a dispatch may still start another:
// a retry whose wait would end later is not made, so that streams that stall
// or are cut, each held up to the stream's idle window, end the turn within
// minutes of its start, not after every attempt stalled in turn.
inline constexpr std::chrono::seconds kDispatchRetryBudget{120};

// What the attempts do through their turn; the turn's dispatch implements
// it. The optional parts give nothing by default.
class DispatchAttemptOps {
 public:
  // One streamed attempt with the current message list, which it owns, and
  // the carried reasoning step id.
  virtual DispatchOutcome Attempt(domain::SharedMessages messages, const std::string& reasoning_step_id) = 0;
  // The message list with the given tool-result limit, built for each
  // attempt and handed to it: a long session's list is large, and one kept
  // for the retries stayed beside the request's own all through the stream.
  virtual domain::SharedMessages BuildHistory(std::int64_t tool_result_limit) = 0;
  // The turn's context has ended or the turn was cancelled.
  virtual bool Cancelled() = 0;
  // The error is the cancellation that a user pause caused.
  virtual bool CanceledByPause(const zarvo::base::Error& error) = 0;
  virtual int OpenToolCalls() = 0;
  // The agent's compaction; none: the agent has none.
  virtual std::optional<zarvo::base::Status> Compact() { return std::nullopt; }
  virtual void FoldHistory() = 0;
  // A retried failure's diagnostic; by default there are no diagnostics.
  virtual void ReportDiagnostic(const domain::OracleReportDiagnosticReq& /*report*/) {}
  // Sent at once, not queued; failures are ignored.
  virtual void EmitTurnEvent(const domain::TurnEvent& event) = 0;
  // Tells the page to discard what a cut stream had shown.
  virtual void ResetStreamedSteps(const std::string& reasoning_step_id) = 0;
  // The LLM step's id (empty until an attempt opened it), for diagnostics.
  virtual std::string LlmStepID() { return {}; }
  // Waits `d`; false when the turn ended first.
  virtual bool Wait(Duration d) = 0;
  // The time on the turn's clock; none: the attempts have no time budget.
  virtual std::optional<zarvo::base::Time> Now() { return std::nullopt; }

 protected:
  ~DispatchAttemptOps() = default;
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

DispatchAttemptsResult RunDispatchAttempts(const DispatchAttemptConfig& config, DispatchAttemptOps& ops,
                                           int& compaction_failures, const wendrel::actor::LoggerPtr& log);

}  // namespace quillnest::agent::dispatch

// The dispatch's attempt loop.
#include "pkg/actor/agent/dispatch/dispatch_attempts.h"

#include <fmt/format.h>

#include "pkg/actor/agent/dispatch/dispatch_history.h"
#include "pkg/actor/agent/dispatch/dispatch_records.h"
#include "pkg/compaction/compaction.h"
#include "pkg/llmclient/classify.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent::dispatch {
namespace {

using zarvo::base::Error;
using zarvo::schema::Any;

// Runs model attempts until one succeeds, the user pauses, the turn is cancelled, or retrying is
// no longer allowed. Each pass builds the history, makes an attempt and classifies its error: a
// pause comes first, then prompt overflow, then the errors that end the loop, and last the
// strategy's decision. The reasoning step id and the tool-result limit carry over from pass to
// pass. Each retry is announced by an event, and a closing event with retry 0 follows once the
// loop ends after one.
domain::TurnEvent RetryEvent(const std::string& turn_id, int retry, int max_retries, const Error* err) {
  domain::TurnEvent e;
  e.Kind = std::string(kTurnDispatchRetry);
  e.TurnID = turn_id;
  e.Payload["retry"] = Any(static_cast<std::int64_t>(retry));
  e.Payload["maxRetries"] = Any(static_cast<std::int64_t>(max_retries));
  if (err != nullptr) e.Payload["error"] = Any(TruncateDispatchError(err));
  return e;
}

}  // namespace

// Counts retries, not attempts: a limit of 3 allows four attempts, since the loop also runs for i
// = 0.
int DispatchRetryLimit(int max_retries, const std::vector<domain::ModelRef>& candidates) {
  return IsUnitLockedSlot(candidates) ? max_retries + kUnitLockedExtraRetries : max_retries;
}

DispatchAttemptsResult RunDispatchAttempts(const DispatchAttemptConfig& config, DispatchAttemptOps& ops,
                                           int& compaction_failures, const wendrel::actor::LoggerPtr& log) {
  using End = DispatchAttemptsResult::End;
  DispatchAttemptsResult out;
  const int limit = DispatchRetryLimit(config.max_retries, config.primary_candidates);
  std::int64_t tool_result_limit = kToolResultLimit;
  std::string reasoning_step_id;
  std::optional<Error> real_cause;
  // May be empty, in which case the retry budget is not applied at all.
  const std::optional<zarvo::base::Time> began = ops.Now();

  for (int i = 0; i <= limit; ++i) {
    if (ops.Cancelled()) {
      out.end = End::kCancelled;
      out.error = wendrel::concurrency::kCanceled;
      return out;
    }
    if (i > 0)
      log->Info(kLogDispatchRetry,
                {"attempt", static_cast<std::int64_t>(i), "maxRetries", static_cast<std::int64_t>(limit)});
    out.last = ops.Attempt(ops.BuildHistory(tool_result_limit), reasoning_step_id);
    ++out.attempts;
    // The last non-empty id is kept, so an attempt that reports none still leaves the next one a
    // step to continue.
    if (!out.last.result.reasoning_step_id.empty()) reasoning_step_id = out.last.result.reasoning_step_id;
    if (!out.last.error) {
      out.end = End::kSucceeded;
      out.error.reset();
      break;
    }
    const Error err = *out.last.error;
    out.error = err;
    // An attempt that found every unit kept out met only what the attempts
    // before it caused: the turn's error names that cause.
    if (!IsUnitsKeptOutError(&err)) {
      real_cause = err;
    } else if (real_cause) {
      // Only the reported error is wrapped; the checks below go on using the plain `err` of this
      // attempt.
      out.error =
          Error::Wrap(fmt::format(fmt::runtime(kFmtLastRealCause), real_cause->Text(), err.Text()), *real_cause);
    }
    // Tested ahead of the retry rules, so that a pause is not retried as an ordinary failure.
    if (err.Is(kErrPausedByUser) || ops.CanceledByPause(err)) {
      log->Info(kLogPausedMidStream);
      out.end = End::kPaused;
      return out;
    }
    if (compaction::IsPromptTooLongError(&err) && ops.OpenToolCalls() == 0) {
      log->Warn(kLogPromptTooLong, {"error", err.Text()});
      // An empty optional means that no compaction took place, while a failed status means that
      // one was tried. Both fall back to folding the history, but only the second adds to the
      // caller's failure count.
      if (std::optional<zarvo::base::Status> compacted = ops.Compact()) {
        if (const zarvo::base::Status& st = *compacted; !st) {
          ++compaction_failures;
          log->Error(kLogCompactionFailed, {"error", st.error().Text()});
          ops.FoldHistory();
        } else {
          compaction_failures = 0;
        }
      } else {
        log->Warn(kLogPromptTooLongNoCompaction, {"error", err.Text()});
        ops.FoldHistory();
      }
      // The overflow is answered at once: no strategy, no back-off, no event.
      tool_result_limit = kToolResultLimitAfterOverflow;
      out.end = End::kFailed;
      continue;
    }
    out.end = End::kFailed;
    if (RateLimitTerminatesUnitLockedSlot(config.primary_candidates, &err)) {
      log->Info(kLogRateLimitUnitLocked,
                {"attempt", static_cast<std::int64_t>(i), "maxRetries", static_cast<std::int64_t>(limit)});
      break;
    }
    // A cut stream with tool calls still open is not retried.
    if (IsStreamCutError(&err) && ops.OpenToolCalls() > 0) {
      log->Info(kLogCutWithOpenCalls, {"attempt", static_cast<std::int64_t>(i), "openToolCalls",
                                       static_cast<std::int64_t>(ops.OpenToolCalls())});
      break;
    }
    const RetryDecision decision = config.strategy ? config.strategy(i, err) : RetryDecision{};
    if (!decision.retry || i == limit) break;
    // The delay counts against the budget before it is waited out: 50s elapsed plus a 15s delay
    // exceeds a 60s budget. If the clock gives no time now, elapsed counts as zero.
    if (began && ops.Now().value_or(*began).Sub(*began) + decision.delay > config.retry_budget) {
      log->Info(kLogRetryBudgetSpent, {"attempt", static_cast<std::int64_t>(i), "error", err.Text()});
      break;
    }
    {
      domain::OracleReportDiagnosticReq d;
      d.Severity = "warning";
      d.Source = "dispatch";
      d.Message = fmt::format("dispatch failed (attempt {}/{}), retrying: {}", i + 1, limit + 1, err.Text());
      d.TurnID = config.turn_id;
      d.StepID = ops.LlmStepID();
      d.Unit = DispatchUnit(out.last.resolved_unit, config.input_unit);
      d.HttpStatus = llmclient::ExtractHTTPStatus(&err);
      ops.ReportDiagnostic(d);
    }
    // Numbered from 1: after the first failure with a limit of 3 the event says retry 1 of 3,
    // while the diagnostic above says attempt 1/4.
    ops.EmitTurnEvent(RetryEvent(config.turn_id, i + 1, limit, &err));
    // Whatever the attempt showed (cut, stalled or refused midway) is
    // replaced by the next attempt's answer, not added to.
    ops.ResetStreamedSteps(reasoning_step_id);
    if (!ops.Wait(decision.delay)) {
      out.end = End::kCancelled;
      out.error = wendrel::concurrency::kCanceled;
      return out;
    }
    out.retried = true;
  }
  if (out.retried) ops.EmitTurnEvent(RetryEvent(config.turn_id, 0, limit, nullptr));
  // A cancellation that surfaced as an attempt's error is reported as cancelled rather than
  // failed.
  if (out.end == End::kFailed && out.error && out.error->Is(wendrel::concurrency::kCanceled)) out.end = End::kCancelled;
  return out;
}

}  // namespace quillnest::agent::dispatch

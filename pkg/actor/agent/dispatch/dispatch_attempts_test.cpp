// Tests of the dispatch's attempt loop.
#include "pkg/actor/agent/dispatch/dispatch_attempts.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/llmclient/errors.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent::dispatch {
namespace {

using End = DispatchAttemptsResult::End;
using zarvo::base::Error;

// A logger that drops everything.
class QuietLogger final : public wendrel::actor::Logger {
 public:
  void Debug(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Error(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Warn(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
};

// Two of these as primary candidates make a unit-locked slot in the tests below, which raises the
// retry limit by five and makes a 429 final.
domain::ModelRef LockedRef(std::string model, std::string provider) {
  domain::ModelRef ref;
  ref.Kind = "unit";
  ref.Unit = domain::ModelUnit{std::move(model), std::move(provider), ""};
  return ref;
}

// Plays a list of attempt errors (then successes) and records what the loop did.
struct Rig {
  // Read by attempt index; an attempt past the end of the list succeeds. Tests that want lasting
  // failure therefore fill in 20 errors, more than the 11 attempts of the longest run.
  std::vector<std::optional<Error>> errors;
  int open_calls = 0;
  bool paused = false;
  bool has_compact = true;
  bool compact_fails = false;
  bool wait_cancelled = false;  // every back-off ends with the turn
  // Set: the loop reads a clock that each attempt moves on by this much,
  // and each wait by its length.
  std::optional<Duration> attempt_takes;
  // Moved on by attempts and waits, but the loop sees it only when attempt_takes is set, as Now()
  // gives none otherwise.
  zarvo::base::Time now;

  int attempts = 0, compactions = 0, folds = 0, resets = 0;
  std::vector<std::int64_t> limits;  // tool-result limits the list was built with
  // The limit of the latest BuildHistory call at the time of each attempt, so a test can tell that
  // the list was rebuilt before the attempt and not merely at some point.
  std::vector<std::int64_t> limits_per_attempt;
  std::vector<domain::TurnEvent> events;
  std::vector<domain::OracleReportDiagnosticReq> diagnostics;
  std::vector<Duration> waits;
  std::int64_t current_limit = 0;

  // The attempts' view of the rig.
  class Ops final : public DispatchAttemptOps {
   public:
    explicit Ops(Rig& rig) : r_(rig) {}
    DispatchOutcome Attempt(domain::SharedMessages, const std::string&) override {
      DispatchOutcome o;
      r_.limits_per_attempt.push_back(r_.current_limit);
      // The index is the count before this attempt, so errors[0] belongs to the first attempt; the
      // count goes up only afterwards.
      if (r_.attempts < static_cast<int>(r_.errors.size())) o.error = r_.errors[r_.attempts];
      if (!o.error) o.result.text = "answer";
      ++r_.attempts;
      if (r_.attempt_takes) r_.now = r_.now.Add(*r_.attempt_takes);
      return o;
    }
    domain::SharedMessages BuildHistory(std::int64_t limit) override {
      r_.limits.push_back(limit);
      r_.current_limit = limit;
      return {};
    }
    // The turn itself never reports its end here, so a kCancelled result in these tests comes from
    // an attempt's error or from a wait that was cut off.
    bool Cancelled() override { return false; }
    // Needs both the flag and a cancellation error: with paused set, a 503 would still count as an
    // ordinary failure.
    bool CanceledByPause(const Error& e) override { return r_.paused && e.Is(wendrel::concurrency::kCanceled); }
    int OpenToolCalls() override { return r_.open_calls; }
    std::optional<zarvo::base::Status> Compact() override {
      // Three outcomes: no hook, which is not counted as a compaction; a hook that ran and failed;
      // a hook that ran and succeeded.
      if (!r_.has_compact) return std::nullopt;
      ++r_.compactions;
      if (r_.compact_fails) return zarvo::base::Status(zarvo::base::Fail(std::string("summariser down")));
      return zarvo::base::Status{};
    }
    void FoldHistory() override { ++r_.folds; }
    void ReportDiagnostic(const domain::OracleReportDiagnosticReq& d) override { r_.diagnostics.push_back(d); }
    void EmitTurnEvent(const domain::TurnEvent& e) override { r_.events.push_back(e); }
    void ResetStreamedSteps(const std::string&) override { ++r_.resets; }
    std::string LlmStepID() override { return std::string("t-llm-001"); }
    bool Wait(Duration d) override {
      // Returns before recording, so waits holds only the back-offs that ran to their end, and the
      // clock stays where it was.
      if (r_.wait_cancelled) return false;
      r_.waits.push_back(d);
      r_.now = r_.now.Add(d);
      return true;
    }
    std::optional<zarvo::base::Time> Now() override {
      // Without a clock the loop has no time budget, so the tests that leave attempt_takes unset
      // are bounded by the number of attempts alone.
      if (!r_.attempt_takes) return std::nullopt;
      return r_.now;
    }

   private:
    Rig& r_;
  };

  DispatchAttemptsResult Run(std::vector<domain::ModelRef> candidates = {}, int max_retries = 5) {
    DispatchAttemptConfig config;
    config.turn_id = "t";
    config.max_retries = max_retries;
    config.primary_candidates = std::move(candidates);
    // A constant in place of the random draw makes the jittered back-off repeatable, which lets
    // the tests compare waits with exact seconds.
    config.strategy = DefaultDispatchRetryStrategy([] { return 0.5; });
    config.input_unit = domain::ModelUnit{"m", "p", ""};
    // The loop changes the counter through a reference; it is read from the rig and written back,
    // so a second Run on the same rig goes on from the first one's count.
    int failures = compaction_failures;
    Ops ops(*this);
    DispatchAttemptsResult r = RunDispatchAttempts(config, ops, failures, std::make_shared<QuietLogger>());
    compaction_failures = failures;
    return r;
  }
  int compaction_failures = 0;
};

std::vector<std::optional<Error>> Repeat(const Error& e, int n) { return std::vector<std::optional<Error>>(n, e); }

std::int64_t PayloadInt(const domain::TurnEvent& e, const std::string& key) {
  // The key must be present and hold an integer, because the result is dereferenced without a
  // check.
  return *e.Payload.at(key).Get<std::int64_t>();
}

TEST(DispatchAttemptsTest, OrdinarySlotTriesA503SixTimesWithRetryEvents) {
  Rig rig;
  // Five retries allow six attempts, so 20 errors cannot run out and turn the last attempt into a
  // success.
  rig.errors = Repeat(Error("http 503: overloaded"), 20);
  const DispatchAttemptsResult r = rig.Run();
  EXPECT_EQ(r.end, End::kFailed);
  EXPECT_EQ(rig.attempts, 6);
  // One diagnostic for each failure that is retried; the sixth failure is final and is returned in
  // the result instead, which is why the texts stop at attempt 5/6.
  ASSERT_EQ(rig.diagnostics.size(), 5u);
  EXPECT_EQ(rig.diagnostics[0].Message, "dispatch failed (attempt 1/6), retrying: http 503: overloaded");
  EXPECT_EQ(rig.diagnostics[4].Message, "dispatch failed (attempt 5/6), retrying: http 503: overloaded");
  EXPECT_EQ(rig.diagnostics[0].Severity, "warning");
  EXPECT_EQ(rig.diagnostics[0].Source, "dispatch");
  EXPECT_EQ(rig.diagnostics[0].HttpStatus, 503);
  EXPECT_EQ(rig.diagnostics[0].StepID, "t-llm-001");
  EXPECT_EQ(rig.diagnostics[0].Unit->Model, "m");
  // Five retry events and one closing event. The closing one is sent although the dispatch failed,
  // since a retry had been announced before.
  ASSERT_EQ(rig.events.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rig.events[i].Kind, "turn.dispatch_retry");
    EXPECT_EQ(PayloadInt(rig.events[i], "retry"), i + 1);
    EXPECT_EQ(PayloadInt(rig.events[i], "maxRetries"), 5);
    EXPECT_EQ(*rig.events[i].Payload.at("error").Get<std::string>(), "http 503: overloaded");
  }
  // Retry number 0 with no error marks the closing event, so it cannot be mistaken for a retry,
  // whose numbers start at 1.
  EXPECT_EQ(PayloadInt(rig.events[5], "retry"), 0);
  EXPECT_FALSE(rig.events[5].Payload.contains("error"));
  EXPECT_EQ(rig.waits.size(), 5u);
  // These exact values hold only for the fixed draw of 0.5 that Run passes in; a change to the
  // strategy's delays or jitter shows up here.
  EXPECT_EQ(rig.waits[0], std::chrono::seconds(5));
  EXPECT_EQ(rig.waits[4], std::chrono::seconds(16));
  EXPECT_EQ(r.error->Text(), "http 503: overloaded");
}

TEST(DispatchAttemptsTest, UnitLockedSlotTriesElevenTimesButStopsOnA429) {
  const std::vector<domain::ModelRef> locked = {LockedRef("a", "pa"), LockedRef("b", "pb")};
  Rig rig;
  rig.errors = Repeat(Error("http 503: overloaded"), 20);
  rig.Run(locked);
  // The configured 5 retries plus 5 for the locked slot give 10, and the first attempt makes 11;
  // the events report the raised limit of 10 as well.
  EXPECT_EQ(rig.attempts, 11);
  EXPECT_EQ(PayloadInt(rig.events.front(), "maxRetries"), 10);

  Rig limited;
  limited.errors = Repeat(Error("http 429: slow down"), 20);
  const DispatchAttemptsResult r = limited.Run(locked);
  EXPECT_EQ(limited.attempts, 1);
  // No retry was announced, so there is no closing event either.
  EXPECT_TRUE(limited.events.empty());
  EXPECT_EQ(r.end, End::kFailed);

  Rig ordinary;  // on an ordinary slot a 429 is retried
  // One error, then success: two attempts mean that the error was retried.
  ordinary.errors = {Error("http 429: slow down")};
  EXPECT_EQ(ordinary.Run().end, End::kSucceeded);
  EXPECT_EQ(ordinary.attempts, 2);
}

TEST(DispatchAttemptsTest, WhichErrorsAreRetried) {
  struct Case {
    std::string text;
    // Each case plays its error once and then succeeds, so 1 means the error ended the attempts
    // and 2 means it was retried. A 500 is final here, unlike the 503 of the tests above.
    int want_attempts;
  } cases[] = {
      {"http 500: internal", 1},
      {"http 400: bad request", 1},
      {"something unexpected", 1},
      {"read tcp: i/o timeout", 2},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.errors = {Error(c.text)};
    rig.Run();
    EXPECT_EQ(rig.attempts, c.want_attempts) << c.text;
  }
}

TEST(DispatchAttemptsTest, PromptTooLongCompactsAndRetriesAtOnceWithTheShortLimit) {
  Rig rig;
  rig.errors = {Error("http 400: prompt is too long: 250000 tokens > 200000 maximum")};
  const DispatchAttemptsResult r = rig.Run();
  EXPECT_EQ(r.end, End::kSucceeded);
  EXPECT_EQ(rig.compactions, 1);
  EXPECT_EQ(rig.folds, 0);
  // The first list is built with kToolResultLimit and the one after the overflow with
  // kToolResultLimitAfterOverflow, so long tool results shrink even if compaction changed nothing
  // else.
  EXPECT_EQ(rig.limits_per_attempt, (std::vector<std::int64_t>{16000, 4000}));
  // An overflow is retried without a back-off, because the cure is a shorter list and not the
  // passing of time.
  EXPECT_TRUE(rig.waits.empty());
  EXPECT_TRUE(rig.events.empty());  // no retry event, so no closing one either

  // A failed compaction raises the caller's failure counter and falls back to folding the history.
  Rig failing;
  failing.errors = rig.errors;
  failing.compact_fails = true;
  failing.Run();
  EXPECT_EQ(failing.compaction_failures, 1);
  EXPECT_EQ(failing.folds, 1);

  // An agent without a compaction goes straight to the fold and still gets its second attempt.
  Rig without_hook;
  without_hook.errors = rig.errors;
  without_hook.has_compact = false;
  without_hook.Run();
  EXPECT_EQ(without_hook.folds, 1);
  EXPECT_EQ(without_hook.attempts, 2);

  Rig open_calls;  // with open tool calls the overflow is not retried
  open_calls.errors = rig.errors;
  open_calls.open_calls = 1;
  EXPECT_EQ(open_calls.Run().end, End::kFailed);
  EXPECT_EQ(open_calls.attempts, 1);

  // An overflow retry costs an attempt like any other, which keeps a prompt that never fits from
  // looping for ever: 5 retries and the first attempt make 6.
  Rig always;  // overflows use up every attempt: the last one is returned
  always.errors = Repeat(rig.errors[0].value(), 20);
  const DispatchAttemptsResult used_up = always.Run();
  EXPECT_EQ(always.attempts, 6);
  EXPECT_EQ(used_up.end, End::kFailed);
  EXPECT_TRUE(used_up.error->Text().find("prompt is too long") != std::string::npos);
}

TEST(DispatchAttemptsTest, PauseEndsTheAttemptsWithoutErrorOrRecord) {
  Rig rig;
  // This error means a pause by itself; the rig's paused flag is not set here.
  rig.errors = {kErrPausedByUser};
  EXPECT_EQ(rig.Run().end, End::kPaused);
  // A plain cancellation becomes a pause only because CanceledByPause confirms it; the same error
  // without the flag, below, ends as kCancelled.
  Rig cancelled_by_pause;
  cancelled_by_pause.paused = true;
  cancelled_by_pause.errors = {wendrel::concurrency::kCanceled};
  EXPECT_EQ(cancelled_by_pause.Run().end, End::kPaused);
  Rig cancelled;
  cancelled.errors = {wendrel::concurrency::kCanceled};
  EXPECT_EQ(cancelled.Run().end, End::kCancelled);
  EXPECT_TRUE(rig.diagnostics.empty());
}

// Whatever a failed attempt streamed is reset before the next one, whether
// the stream was cut, stalled or failed otherwise; a cut with open tool calls
// is not retried.
TEST(DispatchAttemptsTest, EveryRetryResetsTheStreamedStepsAndACutWithOpenCallsStops) {
  // Wrapping keeps the cause, so the loop can recognise the error by its kind and not only by its
  // text.
  const Error cut = Error::Wrap("recv: llmclient: stream closed unexpectedly", llmclient::ErrStreamClosedUnexpectedly);
  for (const Error& err : {cut, Error::Wrap("stream: llmclient: stream idle timeout", llmclient::ErrStreamIdleTimeout),
                           Error("recv: connection reset by peer")}) {
    // One failure and then success: exactly one reset, made for the single retry.
    Rig rig;
    rig.errors = {err};
    EXPECT_EQ(rig.Run().end, End::kSucceeded) << err.Text();
    EXPECT_EQ(rig.resets, 1) << err.Text();
  }
  Rig open;
  open.errors = {cut};
  open.open_calls = 2;
  EXPECT_EQ(open.Run().end, End::kFailed);
  // No next attempt follows, so what the stream had shown is left in place.
  EXPECT_EQ(open.resets, 0);
}

// An attempt that finds every unit kept out fails the turn with the cause
// the attempt before it met, followed by what it met itself.
TEST(DispatchAttemptsTest, UnitsKeptOutAfterAFailureNameThatFailure) {
  Rig rig;
  rig.errors = {Error("http 503: overloaded"),
                Error("aiaggregator.dispatch: aiaggregator: all matching units are cooling down or disabled")};
  const DispatchAttemptsResult r = rig.Run();
  EXPECT_EQ(r.end, End::kFailed);
  ASSERT_TRUE(r.error);
  // Both texts are kept: the 503 is the reason the dispatch failed, while the second error alone
  // would only say that no unit was left to try.
  EXPECT_EQ(r.error->Text(),
            "http 503: overloaded (then: aiaggregator.dispatch: aiaggregator: all matching units are cooling down or "
            "disabled)");
  // With no failure before it, the same kind of error is passed on unchanged, without the added
  // part in brackets.
  Rig alone;
  alone.errors = {Error("aiaggregator: all matching units are cooling down or disabled")};
  EXPECT_EQ(alone.Run().error->Text(), "aiaggregator: all matching units are cooling down or disabled");
}

// Attempts that each stall for the stream's idle window: no retry starts
// whose wait would end past the retry budget, so the turn fails after two
// stalls instead of six; quick failures still get every retry.
TEST(DispatchAttemptsTest, NoRetryStartsPastTheRetryBudget) {
  const Error idle = Error::Wrap("stream: llmclient: stream idle timeout", llmclient::ErrStreamIdleTimeout);
  Rig stalled;
  stalled.errors = Repeat(idle, 20);
  // The first stall ends at 90 s, and its short wait still ends inside the budget of 120 s. The
  // second stall starts after that and ends beyond 180 s, so no third attempt is made.
  stalled.attempt_takes = std::chrono::seconds(90);
  const DispatchAttemptsResult r = stalled.Run();
  EXPECT_EQ(r.end, End::kFailed);
  EXPECT_EQ(stalled.attempts, 2);
  ASSERT_TRUE(r.error);
  // Ending on the budget returns the attempt's own error, still recognisable by kind, and not a
  // separate budget error.
  EXPECT_TRUE(r.error->Is(llmclient::ErrStreamIdleTimeout));
  Rig quick;
  quick.errors = Repeat(Error("http 503: overloaded"), 20);
  // Even five waits of 16 s, the length of the last one in the 503 test, and five attempts of 1 s
  // come to 85 s, which leaves room for the sixth attempt.
  quick.attempt_takes = std::chrono::seconds(1);
  EXPECT_EQ(quick.Run().end, End::kFailed);
  EXPECT_EQ(quick.attempts, 6);
}

TEST(DispatchAttemptsTest, CancelledBackoffEndsTheAttempts) {
  Rig rig;
  rig.errors = Repeat(Error("http 503: overloaded"), 3);
  rig.wait_cancelled = true;
  Rig::Ops ops(rig);
  DispatchAttemptConfig config;
  config.turn_id = "t";
  config.max_retries = 5;
  // The default random source will do here, as no length of a wait is checked.
  config.strategy = DefaultDispatchRetryStrategy();
  int failures = 0;
  const DispatchAttemptsResult r = RunDispatchAttempts(config, ops, failures, std::make_shared<QuietLogger>());
  // The cut-off wait decides the result: it is the cancellation, not the 503 that led to the wait.
  EXPECT_EQ(r.end, End::kCancelled);
  EXPECT_EQ(rig.attempts, 1);
  // The retry event goes out before the wait begins, so it is there even though the retry never
  // ran.
  EXPECT_EQ(rig.events.size(), 1u);  // no closing event after a cancelled wait
}

}  // namespace
}  // namespace quillnest::agent::dispatch

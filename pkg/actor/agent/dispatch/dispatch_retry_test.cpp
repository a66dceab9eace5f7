// Tests of the dispatch's retry rules.
#include "pkg/actor/agent/dispatch/dispatch_retry.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/llmclient/errors.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent::dispatch {
namespace {

using std::chrono::seconds;
using zarvo::base::Error;

// A candidate that meets every condition of a locked unit unless a caller passes an empty model or
// provider.
domain::ModelRef UnitRef(std::string model, std::string provider) {
  domain::ModelRef ref;
  ref.Kind = "unit";
  ref.Unit = domain::ModelUnit{std::move(model), std::move(provider), ""};
  return ref;
}

// Covers each way to a decision: by status, by sentinel, by phrase in the text, and the refusals
// that come before them. The errors without a status show that an unknown text is refused while a
// known network phrase is enough.
TEST(DispatchRetryTest, DefaultDecisionByError) {
  const Error cut = Error::Wrap("aggregator: stream failed: llmclient: stream closed unexpectedly",
                                llmclient::ErrStreamClosedUnexpectedly);
  struct Case {
    std::string name;
    Error err;
    bool retry;
  } cases[] = {
      {"503", Error("http 503: overloaded"), true},
      {"429", Error("HTTP 429 too many requests"), true},
      {"502", Error("http 502: bad gateway"), true},
      {"504", Error("http 504: gateway timeout"), true},
      {"500", Error("http 500: internal"), false},
      {"400", Error("http 400: bad request"), false},
      {"plain", Error("something odd"), false},
      {"i/o timeout", Error("read tcp 127.0.0.1: i/o timeout"), true},
      {"reset", Error("write: Connection Reset by peer"), true},
      {"idle", Error::Wrap("dispatch: llmclient: stream idle timeout", llmclient::ErrStreamIdleTimeout), true},
      {"stream cut", cut, true},
      {"cancelled", wendrel::concurrency::kCanceled, false},
      {"deadline", wendrel::concurrency::kDeadlineExceeded, false},
      {"pool exhausted", Error("aiaggregator: pool exhausted, no failover candidates"), false},
      {"prompt too long", Error("http 400: prompt is too long: 250000 tokens > 200000 maximum"), false},
      {"prompt too long without status", Error("context_length_exceeded: prompt is too long"), false},
  };
  for (const Case& c : cases) {
    // Attempt 0 with r = 0.5 gives 5 s * (0.8 + 0.2), so each retried case must wait exactly the
    // first table entry.
    const RetryDecision d = DefaultDispatchRetryDecision(0, c.err, [] { return 0.5; });
    EXPECT_EQ(d.retry, c.retry) << c.name;
    if (c.retry) {
      EXPECT_EQ(d.delay, seconds(5)) << c.name;
    }
  }
}

// A 429 that names its wait is retried after exactly that wait, also when
// the pool had no other unit, as long as a turn sits it out; the wait reads
// the same from the rejection and from the text alone.
TEST(DispatchRetryTest, ARateLimitsNamedWaitIsSatOutOrEndsTheAttempts) {
  // Carries status and wait as fields, while the other cases carry them only in their text; both
  // forms must lead to the same decision.
  llmclient::UpstreamError up;
  up.status_code = 429;
  up.retry_after = seconds(2);
  // A locked slot, so that the result of the termination check below depends on the error alone.
  const std::vector<domain::ModelRef> locked = {UnitRef("m1", "p1")};
  struct Case {
    std::string name;
    Error err;
    bool retry;
    Duration delay;
  } cases[] = {
      {"the rejection's wait", up.ToError(), true, seconds(2)},
      {"the wait in the text, no unit left",
       Error("stream open (retry after 7s): http 429: slow down: aiaggregator: pool exhausted, no failover candidates"),
       true, seconds(7)},
      {"the longest wait a turn sits out", Error("(retry after 60s): http 429: slow down"), true, seconds(60)},
      {"a longer wait", Error("(retry after 61s): http 429: slow down"), false, {}},
      {"a wait but no 429", Error("(retry after 3s): http 503: down"), true, seconds(5)},
  };
  for (const Case& c : cases) {
    const RetryDecision d = DefaultDispatchRetryDecision(0, c.err, [] { return 0.5; });
    EXPECT_EQ(d.retry, c.retry) << c.name;
    // The delay has a meaning only when a retry is granted; the refused 61 s case leaves it empty.
    // The 503 case expects the table's 5 s, not the 3 s in its text, because only a 429 has its
    // wait honoured.
    if (c.retry) {
      EXPECT_EQ(d.delay, c.delay) << c.name;
    }
    // The expectation is tied to the case's name, so renaming that case breaks the check. It is
    // the only 429 here whose wait is not honoured; the 503 fails the status test, and the others
    // name a wait of at most 60 s.
    EXPECT_EQ(RateLimitTerminatesUnitLockedSlot(locked, &c.err), c.name == "a longer wait") << c.name;
  }
}

// Covers the lower edge of the jitter (5 s * 0.8 = 4 s), a value just under the upper edge, and
// attempts outside the table on both sides. With r = 0.999999 the factor is 1.1999996, hence
// 5999998000 ns.
TEST(DispatchRetryTest, BackoffIsJitteredAroundTheClampedTableEntry) {
  struct Case {
    int attempt;
    double r;
    Duration want;
  } cases[] = {
      {0, 0.0, std::chrono::milliseconds(4000)},
      {0, 0.999999, Duration(5999998000)},
      {-3, 0.5, seconds(5)},
      {3, 0.5, seconds(13)},
      {6, 0.0, std::chrono::milliseconds(16000)},
      {12, 0.5, seconds(20)},
  };
  for (const Case& c : cases) {
    // Compared exactly, without a tolerance, so a change to the rounding or to the order of the
    // arithmetic can fail here.
    EXPECT_EQ(DispatchBackoff(c.attempt, [r = c.r] { return r; }), c.want) << c.attempt << " " << c.r;
  }
}

TEST(DispatchRetryTest, UnitLockedSlotsAndTheirRateLimit) {
  const std::vector<domain::ModelRef> locked = {UnitRef("m1", "p1"), UnitRef("m2", "p2")};
  // Has no unit at all, so one such candidate is enough to unlock the whole slot.
  domain::ModelRef automatic;
  automatic.Kind = "auto";
  const std::vector<domain::ModelRef> mixed = {UnitRef("m1", "p1"), automatic};
  // A unit with a model but no provider does not count as locked.
  const std::vector<domain::ModelRef> no_provider = {UnitRef("m1", "")};
  EXPECT_TRUE(IsUnitLockedSlot(locked));
  EXPECT_FALSE(IsUnitLockedSlot({}));
  EXPECT_FALSE(IsUnitLockedSlot(mixed));
  EXPECT_FALSE(IsUnitLockedSlot(no_provider));

  // Names no wait, so the honoured wait is 0 and the result rests on the slot and the status.
  const Error limited("http 429: slow down");
  const Error overloaded("http 503: overloaded");
  EXPECT_TRUE(RateLimitTerminatesUnitLockedSlot(locked, &limited));
  EXPECT_FALSE(RateLimitTerminatesUnitLockedSlot(locked, &overloaded));
  EXPECT_FALSE(RateLimitTerminatesUnitLockedSlot(mixed, &limited));
  EXPECT_FALSE(RateLimitTerminatesUnitLockedSlot(locked, nullptr));
}

// Checks both sides of the limit, and that it counts code points instead of bytes.
TEST(DispatchRetryTest, ErrorTextForEventsIsCutAtTwoHundredCodePoints) {
  const Error exact(std::string(200, 'e'));
  const Error longer(std::string(250, 'e'));
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so 201 of them are 402 bytes and the first
  // 200 end at byte 400.
  for (int i = 0; i < 201; ++i) wide += "\u00e9";
  const Error wide_err(wide);
  // Exactly at the limit nothing is cut and no ellipsis is added.
  EXPECT_EQ(TruncateDispatchError(&exact), exact.Text());
  EXPECT_EQ(TruncateDispatchError(&longer), std::string(200, 'e') + "\u2026");
  EXPECT_EQ(TruncateDispatchError(&wide_err), wide.substr(0, 400) + "\u2026");
  EXPECT_EQ(TruncateDispatchError(nullptr), "");
}

TEST(DispatchRetryTest, StreamCutAndPoolExhaustedByIdentityOrText) {
  // The outer text lacks the phrase, so this one can match only through the wrapped sentinel.
  const Error wrapped = Error::Wrap("recv: boom", llmclient::ErrStreamClosedUnexpectedly);
  // The reverse case: no sentinel, and mixed case, so it matches only through the lowered text.
  const Error text("upstream: Stream Closed Unexpectedly");
  const Error other("closed");
  EXPECT_TRUE(IsStreamCutError(&wrapped));
  EXPECT_TRUE(IsStreamCutError(&text));
  EXPECT_FALSE(IsStreamCutError(&other));
  EXPECT_FALSE(IsStreamCutError(nullptr));
  // The prefix shows that the pool's text may stand anywhere in the message.
  const Error exhausted("select: pool exhausted, no failover candidates");
  EXPECT_TRUE(IsPoolExhaustedError(&exhausted));
  EXPECT_FALSE(IsPoolExhaustedError(&other));
}

}  // namespace
}  // namespace quillnest::agent::dispatch

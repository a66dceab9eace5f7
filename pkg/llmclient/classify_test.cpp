// Provider error classification: the error shape, its text read back, and
// the classes that drive health, failover, retry and usage codes.
#include "pkg/llmclient/classify.h"

#include <gtest/gtest.h>

#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::llmclient {
namespace {

using wendrel::concurrency::testing::FakeClock;
using zarvo::base::Error;

// No caller passes a "Retry-After" date through here, so the default real clock cannot affect the
// results.
Error Upstream(int status, std::string_view body, Headers headers = {}) {
  return UpstreamErrorFromResponse(status, headers, body);
}

TEST(UpstreamError, TextFormsAndReadBack) {
  // The text is "http status [type/code]: message". The bracket goes away when both fields are
  // empty, and the slash stays when just one is missing, as in "[INTERNAL/]". With no usable
  // message the standard status phrase stands in, and 599, which has none, falls back to "upstream
  // error".
  struct Case {
    int status;
    std::string body;
    std::string want_text;
  } cases[] = {
      {429, R"({"error":{"type":"rate_limit_error"}})", "http 429 [rate_limit_error/]: Too Many Requests"},
      {400, R"({"error":{"code":"bad","type":"invalid","message":"  nope  "}})", "http 400 [invalid/bad]: nope"},
      {503, "  upstream down \n", "http 503: upstream down"},
      {500, R"({"error":{"status":"INTERNAL","message":"x"}})", "http 500 [INTERNAL/]: x"},
      {502, R"({"other":1})", "http 502: Bad Gateway"},
      {599, "", "http 599: upstream error"},
      // A numeric code keeps the type and message and gives no code.
      {400, R"({"error":{"code":400,"type":"t","message":"m"}})", "http 400 [t/]: m"},
  };
  // Each error is read twice, once with its payload and once rebuilt from the text alone. A change
  // to the text format that the reader does not follow therefore fails here.
  for (const auto& c : cases) {
    const Error err = Upstream(c.status, c.body);
    EXPECT_EQ(err.Text(), c.want_text);
    // Read back after the error crossed a boundary as plain text.
    const Error plain(err.Text());
    EXPECT_EQ(ExtractHTTPStatus(&plain), c.status);
    auto [type, code] = ExtractErrorCodeType(&plain);
    // The comparison is with the original error's own fields, not with literals. For "http 400
    // [invalid/bad]: nope" both reads must give type "invalid" and code "bad", with the type first
    // in the pair.
    auto [type0, code0] = ExtractErrorCodeType(&err);
    EXPECT_EQ(type, type0) << c.want_text;
    EXPECT_EQ(code, code0) << c.want_text;
  }
}

TEST(UpstreamError, RetryAfterSecondsAndDates) {
  FakeClock clock;  // 2024-01-01T00:00:00Z
  // The key is written in lower case on purpose of the lookup, which ignores case. The body is
  // empty, so the wait can come from the header alone.
  auto wait = [&](std::string v) {
    Headers h{{"retry-after", v}};
    return ParseUpstreamError(429, h, "", clock).retry_after;
  };
  EXPECT_EQ(wait("30"), std::chrono::seconds(30));
  EXPECT_EQ(wait(" 7 "), std::chrono::seconds(7));
  // A negative number of seconds gives no wait, just as an empty value or an unreadable word does.
  EXPECT_EQ(wait("-5"), std::chrono::seconds(0));
  EXPECT_EQ(wait(""), std::chrono::seconds(0));
  EXPECT_EQ(wait("soon"), std::chrono::seconds(0));
  EXPECT_EQ(wait("Mon, 01 Jan 2024 00:01:00 GMT"), std::chrono::seconds(60));
  // The zone offset counts: 01:02:00 at +0100 is 00:02:00 UTC, two minutes after the fake clock's
  // midnight.
  EXPECT_EQ(wait("Mon, 01 Jan 2024 01:02:00 +0100"), std::chrono::seconds(120));
  // The older date form with a two-digit year is read too: 24 means 2024 here.
  EXPECT_EQ(wait("Monday, 01-Jan-24 00:00:30 GMT"), std::chrono::seconds(30));
  // This form names no zone and is taken as UTC, giving ten seconds.
  EXPECT_EQ(wait("Mon Jan  1 00:00:10 2024"), std::chrono::seconds(10));
  // The date lies one hour before the clock's time, and a past date gives zero, not a negative
  // wait.
  EXPECT_EQ(wait("Sun, 31 Dec 2023 23:00:00 GMT"), std::chrono::seconds(0));
}

// Just the first "http " is tried: in "http x then http 500" no number follows it, and the later
// 500 is not used. A number must also have three digits, so 99 and 1000 both give 0. The colon
// after the number is not required.
TEST(ExtractHTTPStatus, ReadsTheFirstOccurrenceOfEachPrefix) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {{"openai: http 502: bad", 502}, {"HTTP 404 not found", 404}, {"http 99: x", 0},
               {"http x then http 500", 0},    {"no status here", 0},       {"http 1000: x", 0}};
  for (const auto& c : cases) {
    const Error e(c.text);
    EXPECT_EQ(ExtractHTTPStatus(&e), c.want) << c.text;
  }
  EXPECT_EQ(ExtractHTTPStatus(nullptr), 0);
  // The outer message names no status, so 418 has to come from the wrapped error.
  const Error wrapped = Error::Wrap("call failed", HTTPError{418, "teapot"}.ToError());
  EXPECT_EQ(ExtractHTTPStatus(&wrapped), 418);
}

// Status alone does not settle the class. A 429 is a quota matter with type "insufficient_quota"
// but a short cooldown when the message speaks of requests per minute. A 403 splits the same way
// on a message about an insufficient balance. A plain 404 is the one row without failover, while a
// deprecated model's 404 moves on to another unit.
TEST(ClassifyHTTPError, FollowsTheTable) {
  struct Case {
    int status;
    std::string code, type, message;
    StreamOpenClass want;
    std::string reason;
    bool failover;
  } cases[] = {
      {429, "", "insufficient_quota", "", StreamOpenClass::kQuotaCooldown, "quota_exhausted", true},
      {429, "", "", "Rate limit reached for requests per minute", StreamOpenClass::kShortCooldown, "rate_limit", true},
      {403, "", "", "账户余额不足", StreamOpenClass::kQuotaCooldown, "quota_exhausted", true},
      {403, "", "", "forbidden", StreamOpenClass::kLongDisable, "authorization_failed", true},
      {401, "", "", "bad key", StreamOpenClass::kLongDisable, "authentication_failed", true},
      {404, "model_deprecated", "", "", StreamOpenClass::kModelCooldown, "model_deprecated", true},
      {400, "", "", "The model has been deprecated", StreamOpenClass::kModelCooldown, "model_deprecated", true},
      {404, "", "", "no such model", StreamOpenClass::kStop, "configuration_error", false},
      {500, "", "", "", StreamOpenClass::kFailover, "availability", true},
      {529, "", "", "", StreamOpenClass::kFailover, "availability", true},
  };
  for (const auto& c : cases) {
    const auto got = ClassifyHTTPError(c.status, c.code, c.type, c.message);
    EXPECT_EQ(got.klass, c.want) << c.status << " " << c.message;
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.failover, c.failover);
    EXPECT_EQ(got.status, c.status);
    // An HTTP status means the server has answered, so none of these failures belongs to the
    // connect stage.
    EXPECT_FALSE(got.connect_stage);
  }
}

TEST(ClassifyStreamOpenError, CancellationDeadlineAndTransport) {
  // No error at all yields the stop class without failover, so callers may pass null.
  const auto none = ClassifyStreamOpenError(nullptr);
  EXPECT_EQ(none.klass, StreamOpenClass::kStop);
  EXPECT_FALSE(none.failover);

  // A cancelled call must not move on to another unit, unlike the deadline below, which fails over
  // and counts as a connect-stage failure.
  const Error canceled = Error::Wrap("Post \"x\": context canceled", wendrel::concurrency::kCanceled);
  EXPECT_EQ(ClassifyStreamOpenError(&canceled).klass, StreamOpenClass::kStop);

  const Error deadline = wendrel::concurrency::kDeadlineExceeded;
  const auto d = ClassifyStreamOpenError(&deadline);
  EXPECT_EQ(d.klass, StreamOpenClass::kFailover);
  EXPECT_TRUE(d.connect_stage);

  // The stage is told from the text here, as this error carries no payload. A refused dial never
  // got a connection, whereas the reset below broke one that existed.
  const Error refused("Post \"x\": dial tcp: connect: connection refused");
  EXPECT_TRUE(ClassifyStreamOpenError(&refused).connect_stage);
  const Error reset("read: connection reset by peer");
  const auto r = ClassifyStreamOpenError(&reset);
  EXPECT_EQ(r.reason, "availability");
  EXPECT_FALSE(r.connect_stage);
  const Error idle = ErrStreamIdleTimeout;
  EXPECT_EQ(ClassifyStreamOpenError(&idle).klass, StreamOpenClass::kFailover);
  // An unrecognised error still fails over; stopping is kept for cases that are known to call for
  // it.
  const Error other("something odd");
  const auto o = ClassifyStreamOpenError(&other);
  EXPECT_EQ(o.klass, StreamOpenClass::kFailover);
  EXPECT_FALSE(o.connect_stage);
  // A status read from plain text goes through the HTTP table.
  const Error text("aiaggregator: http 401 [auth/]: nope");
  EXPECT_EQ(ClassifyStreamOpenError(&text).klass, StreamOpenClass::kLongDisable);
}

// Only the provider's own answers are its failures: a request that ran out
// of time, was cut, cancelled or refused as malformed is not.
TEST(IsProviderRefusal, OnlyTheProvidersOwnFailureStatuses) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"401", Upstream(401, "no"), true},
      {"403", Upstream(403, "no"), true},
      {"429", Upstream(429, "busy"), true},
      {"500", Upstream(500, "down"), true},
      {"503", Upstream(503, "down"), true},
      {"a status read from text", Error("aiaggregator: http 429: busy"), true},
      {"400", Upstream(400, "bad"), false},
      {"404", Upstream(404, "gone"), false},
      {"deadline", wendrel::concurrency::kDeadlineExceeded, false},
      {"cancelled", Error::Wrap("Post \"x\": context canceled", wendrel::concurrency::kCanceled), false},
      {"cut", ErrStreamClosedUnexpectedly, false},
      {"idle", ErrStreamIdleTimeout, false},
      {"refused connection", Error("Post \"x\": dial tcp: connect: connection refused"), false},
  };
  // The null check stays outside the table because each row holds an Error by value. The name is
  // printed on a mismatch, since several rows differ in little else.
  for (const Case& c : cases) EXPECT_EQ(IsProviderRefusal(&c.err), c.want) << c.name;
  EXPECT_FALSE(IsProviderRefusal(nullptr));
}

TEST(ClassifyErrorCode, ShortCodes) {
  // Without an error the stop reason decides: "aborted" gives "content_filter" and "stop" gives an
  // empty code. Among statuses, 408 and 529 have codes of their own ahead of the general client
  // and server ones. The word "timeout" alone is not enough: "read timeout" matches, but "Timeout
  // while talking" stays "unknown".
  struct Case {
    std::optional<Error> err;
    std::string stop;
    std::string want;
  } cases[] = {
      {std::nullopt, "aborted", "content_filter"},
      {std::nullopt, "stop", ""},
      {Error("http 429: slow down"), "", "rate_limit"},
      {Error("http 403: no"), "", "auth"},
      {Error("http 408: late"), "", "timeout"},
      {Error("http 529: busy"), "", "overloaded"},
      {Error("http 502: gw"), "", "server_error"},
      {Error("http 422: bad"), "", "client_error"},
      {wendrel::concurrency::kDeadlineExceeded, "", "timeout"},
      {wendrel::concurrency::kCanceled, "", "client_error"},
      {Error("read timeout"), "", "timeout"},
      {Error("llmclient: stream IDLE TIMEOUT"), "", "timeout"},
      {Error("Timeout while talking"), "", "unknown"},
      {Error("no callable unit left"), "", "dispatch_error"},
      {Error("unexpected EOF"), "", "connection_error"},
      {Error("weird"), "", "unknown"},
  };
  for (const auto& c : cases) {
    // An empty optional becomes a null pointer, which is how the classifier is told that the call
    // had no error.
    EXPECT_EQ(ClassifyErrorCode(c.err ? &*c.err : nullptr, c.stop), c.want) << (c.err ? c.err->Text() : "none");
  }
}

// The wording must come with a fitting status: the same kind of phrase under 500 is not taken as a
// refused image. The second error is text alone, in Chinese, and says that the model does not
// support pictures.
TEST(IsImageInputUnsupportedErr, ByFieldsOrByText) {
  const Error up = Upstream(400, R"({"error":{"message":"This model does not support image input"}})");
  EXPECT_TRUE(IsImageInputUnsupportedErr(&up));
  const Error text("http 400: 该模型不支持图片");
  EXPECT_TRUE(IsImageInputUnsupportedErr(&text));
  const Error wrong_status("http 500: does not support image");
  EXPECT_FALSE(IsImageInputUnsupportedErr(&wrong_status));
  EXPECT_FALSE(IsImageInputUnsupportedErr(nullptr));
}

}  // namespace
}  // namespace quillnest::llmclient

// The "anthropic" client against the loopback fake provider: the request on
// the wire, a streamed answer cut into small writes, early ends and rejected
// calls.
#include <gtest/gtest.h>

#include "pkg/llmclient/anthropic.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/llmclient/testing/stream_reader.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::llmclient::anthropic_wire_test {
namespace {

using testing::Collect;
using testing::Describe;
using testing::FakeProvider;
using wendrel::concurrency::Background;

// Named events, the way the service frames them.
const std::string kAnswer =
    R"({"frames":[)"
    R"({"event":"message_start","data":{"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}}},)"
    R"({"event":"content_block_start","data":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}},)"
    R"({"event":"ping","data":{"type":"ping"}},)"
    R"({"event":"content_block_delta","data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}},)"
    R"({"event":"content_block_delta","data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}}},)"
    R"({"event":"content_block_stop","data":{"type":"content_block_stop","index":0}},)"
    R"({"event":"message_delta","data":{"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}}},)"
    R"({"event":"message_stop","data":{"type":"message_stop"}}])";

// The provider is shared by the tests, so SetUp resets it before each one; otherwise the exact
// request count checked below could include calls made by an earlier test.
class AnthropicWireTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }
};

// Follows one call from end to end: the events, the telemetry gathered on the way, and then the
// single request the provider recorded.
TEST_F(AnthropicWireTest, SendsTheBodyAndHeadersAndDecodesASplitAnswer) {
  // kAnswer stops after its frames array with the outer object still open. The text added here
  // supplies more members and the closing brace, so kAnswer is not valid JSON by itself.
  fake().Script(kAnswer + R"(,"split":[7],"headers":{"X-Request-Id":"req-1","Anthropic-Rq-Id":"rq-9"}})");
  // The extra slash checks that the path below is still "/v1/messages", without a doubled slash.
  AnthropicClient client(fake().BaseURL() + "/", "sk-ant");
  Request r;
  r.model = "claude-x";
  r.system = "s";
  r.user_text = "hi";
  auto s = client.Stream(Background(), r);
  ASSERT_TRUE(s) << s.error().Text();
  const auto evs = Collect(**s);
  // The ping and the block start and stop yield nothing. The two usage events come from
  // message_start and message_delta.
  EXPECT_EQ(Describe(evs), "usage text_delta:Hel text_delta:lo usage stop:stop done ");
  ASSERT_TRUE(evs[3].usage);
  // The closing report carries output tokens only. The 12 input tokens are kept from
  // message_start, so the total is 12 + 9 = 21.
  EXPECT_EQ(*evs[3].usage, (Usage{.input_tokens = 12, .output_tokens = 9, .total_tokens = 21}));
  // Read after Collect has drained the stream, because the stop reason arrives near the end of the
  // body.
  const RequestTelemetry t = (*s)->Telemetry();
  EXPECT_EQ(t.model, "claude-x");
  EXPECT_EQ(t.request_id, "req-1");
  EXPECT_EQ(t.client_request_id, "rq-9");
  EXPECT_EQ(t.stop_reason, "stop");

  const auto reqs = fake().Requests();
  // Exactly one request: a successful call is not repeated. The ASSERT also guards the indexing
  // below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  // The wire body must equal the builder's output byte for byte, so the payload tests also speak
  // for what is sent.
  EXPECT_EQ(reqs[0].body, *BuildAnthropicPayload(r));
  const std::pair<const char*, std::string> headers[] = {{"Content-Type", "application/json"},
                                                         {"Accept", "text/event-stream"},
                                                         {"User-Agent", DefaultUserAgent()},
                                                         {"x-api-key", "sk-ant"},
                                                         {"anthropic-version", "2023-06-01"}};
  for (const auto& [name, want] : headers) {
    // Header gives a pointer, so a missing header has to stop the test before the value is read.
    ASSERT_NE(reqs[0].Header(name), nullptr) << name;
    EXPECT_EQ(*reqs[0].Header(name), want) << name;
  }
}

// In both cases the call opens successfully and the failure arrives later, as the last event of
// the stream. The text received before it must still be delivered.
TEST_F(AnthropicWireTest, EarlyEndsCloseTheQueueAfterAnError) {
  const std::string first_delta =
      R"({"data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}}})";
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"body ends", R"({"frames":[)" + first_delta + "]}", ErrStreamClosedUnexpectedly.Text()},
      {"connection dropped mid-body",
       R"({"frames":[)" + first_delta + R"(,{"raw":"data: {\"type\":"}],"disconnect":true})", ""},
  };
  for (const auto& c : cases) {
    fake().Script(c.script);
    // The client is a temporary that is gone after this statement, so the stream must keep working
    // without it.
    auto s = AnthropicClient(fake().BaseURL(), "k").Stream(Background(), Request{.model = "m", .user_text = "x"});
    ASSERT_TRUE(s) << c.name;
    const auto evs = Collect(**s);
    ASSERT_EQ(evs.size(), 2u) << c.name << ": " << Describe(evs);
    EXPECT_EQ(evs[0].text, "a");
    ASSERT_TRUE(evs[1].err) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(evs[1].err->Text(), c.want);
    }
  }
}

// An error status makes Stream itself fail instead of yielding an error event. The JSON body has a
// type but no code, which is why the bracket ends in a bare slash. Without a Retry-After header
// the wait is zero.
TEST_F(AnthropicWireTest, RejectedCallsBecomeClassifiedUpstreamErrors) {
  struct Case {
    std::string script;
    std::string text;
    StreamOpenClass klass;
    std::chrono::seconds retry_after;
  } cases[] = {
      {R"({"status":429,"headers":{"Retry-After":"3"},"body":"{\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow down\"}}"})",
       "http 429 [rate_limit_error/]: slow down", StreamOpenClass::kShortCooldown, std::chrono::seconds(3)},
      {R"({"status":401,"body":"{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}"})",
       "http 401 [authentication_error/]: invalid x-api-key", StreamOpenClass::kLongDisable, std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    fake().Script(c.script);
    auto s = AnthropicClient(fake().BaseURL(), "k").Stream(Background(), Request{.model = "m", .user_text = "x"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_EQ(ClassifyStreamOpenError(&s.error()).klass, c.klass) << c.text;
    // The typed detail must survive in the returned error, since the retry delay is not part of
    // the text.
    ASSERT_NE(s.error().As<UpstreamError>(), nullptr);
    EXPECT_EQ(s.error().As<UpstreamError>()->retry_after, c.retry_after);
  }
}

// A refused connection must keep two things: a prefix saying which step failed, and the NetError
// detail that classification looks for. Only the prefix is compared, as the rest depends on the
// platform.
TEST_F(AnthropicWireTest, TransportFailuresAreWrapped) {
  // Nothing listens on port 1 of the loopback address.
  auto s = AnthropicClient("http://127.0.0.1:1", "k").Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("anthropic: http request: ")) << s.error().Text();
  EXPECT_NE(s.error().As<NetError>(), nullptr);
}

}  // namespace
}  // namespace quillnest::llmclient::anthropic_wire_test

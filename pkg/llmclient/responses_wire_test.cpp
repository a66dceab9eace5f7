// The "responses" client against the loopback fake provider: the request on
// the wire, a streamed answer cut into small writes, early ends and rejected
// calls.
#include <gtest/gtest.h>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/responses.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/llmclient/testing/stream_reader.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::llmclient::responses_wire_test {
namespace {

using testing::Collect;
using testing::Describe;
using testing::FakeProvider;
using wendrel::concurrency::Background;

// The provider is one shared instance, so it is reset before each test. Without that, scripts and
// recorded requests would carry over, and the check for exactly one request would depend on test
// order.
class ResponsesWireTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }
};

TEST_F(ResponsesWireTest, SendsTheBodyAndHeadersAndDecodesASplitAnswer) {
  // Frames come with and without an event name, because the decoder goes by the type in the data.
  // The split setting cuts the answer into small writes, so lines arrive in parts.
  fake().Script(
      R"({"frames":[)"
      R"({"event":"response.created","data":{"type":"response.created","response":{"id":"resp_7"}}},)"
      R"({"event":"response.output_text.delta","data":{"type":"response.output_text.delta","delta":"Hi"}},)"
      R"({"data":{"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"ls"}}},)"
      R"({"data":{"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{}"}},)"
      R"({"data":{"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{}"}},)"
      R"({"data":{"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"ls","arguments":"{}"}}},)"
      R"({"data":{"type":"response.completed","response":{"id":"resp_7","usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}}}}],)"
      R"("split":[5],"headers":{"X-Client-Request-Id":"cr-1"}})");
  // The added slashes must be cut, or the recorded path would not be exactly "/responses".
  ResponsesClient client(fake().BaseURL() + "//", "sk-r");
  Request r;
  r.model = "gpt-x";
  r.user_text = "hi";
  auto s = client.Stream(Background(), r);
  ASSERT_TRUE(s) << s.error().Text();
  // The call is reported done by two frames, yet appears complete only once.
  EXPECT_EQ(Describe(Collect(**s)),
            "text_delta:Hi tool_use_start:call_1:ls tool_use_input_delta:call_1:{} tool_use_complete:call_1:ls:{} "
            "usage stop:tool_use done ");
  // Read after the stream is drained, since the usage and stop reason are stored only when the
  // completion event is decoded.
  const RequestTelemetry t = (*s)->Telemetry();
  EXPECT_EQ(t.response_id, "resp_7");
  // This id comes from a response header, while the response id comes from the streamed events.
  EXPECT_EQ(t.client_request_id, "cr-1");
  EXPECT_EQ(t.stop_reason, "toolUse");
  ASSERT_TRUE(t.usage);
  EXPECT_EQ(t.usage->total_tokens, 7);

  const auto reqs = fake().Requests();
  // Must hold before the first request is read by index.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/responses");
  // The wire must carry the builder's output unchanged; the exact bytes are covered by the payload
  // tests.
  EXPECT_EQ(reqs[0].body, *BuildResponsesPayload(r));
  ASSERT_NE(reqs[0].Header("Authorization"), nullptr);
  EXPECT_EQ(*reqs[0].Header("Authorization"), "Bearer sk-r");
  EXPECT_EQ(*reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(*reqs[0].Header("User-Agent"), DefaultUserAgent());
}

TEST_F(ResponsesWireTest, ACutStreamEndsWithAnError) {
  // The second frame is half a data line, and the connection then drops in the middle of it.
  fake().Script(R"({"frames":[{"data":{"type":"response.output_text.delta","delta":"a"}},)"
                R"({"raw":"data: {\"type\":"}],"disconnect":true})");
  // The client is a temporary that is gone after this statement, so an open stream must work
  // without it.
  auto s = ResponsesClient(fake().BaseURL(), "k").Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_TRUE(s);
  const auto evs = Collect(**s);
  // The text that arrived is kept and exactly one error follows; the half line adds no event of
  // its own.
  ASSERT_EQ(evs.size(), 2u) << Describe(evs);
  EXPECT_EQ(evs[0].text, "a");
  EXPECT_EQ(evs[1].kind, kind::kError);
  // A dropped connection is recorded as a failure, whereas a body that merely ends early leaves
  // this message empty.
  EXPECT_FALSE((*s)->Telemetry().error_message.empty());
}

TEST_F(ResponsesWireTest, RejectedCallsBecomeClassifiedUpstreamErrors) {
  // A rejected call yields no stream at all: the error comes from Stream itself. Its text is the
  // status, then type and code in brackets, then the message, so a missing code leaves
  // "[requests/]".
  struct Case {
    std::string script;
    std::string text;
    StreamOpenClass klass;
    // Taken from the Retry-After header, here "2" for two seconds; zero when the header is absent.
    std::chrono::seconds retry_after;
  } cases[] = {
      {R"({"status":429,"headers":{"Retry-After":"2"},"body":"{\"error\":{\"message\":\"Rate limit reached\",\"type\":\"requests\"}}"})",
       "http 429 [requests/]: Rate limit reached", StreamOpenClass::kShortCooldown, std::chrono::seconds(2)},
      {R"({"status":401,"body":"{\"error\":{\"message\":\"bad key\",\"code\":\"invalid_api_key\",\"type\":\"invalid_request_error\"}}"})",
       "http 401 [invalid_request_error/invalid_api_key]: bad key", StreamOpenClass::kLongDisable,
       std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    fake().Script(c.script);
    auto s = ResponsesClient(fake().BaseURL(), "k").Stream(Background(), Request{.model = "m", .user_text = "x"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.text);
    // The rate limit leads to a short cooldown, while a bad key, which waiting does not cure,
    // leads to a long disable.
    EXPECT_EQ(ClassifyStreamOpenError(&s.error()).klass, c.klass) << c.text;
    ASSERT_NE(s.error().As<UpstreamError>(), nullptr);
    EXPECT_EQ(s.error().As<UpstreamError>()->retry_after, c.retry_after);
  }
}

}  // namespace
}  // namespace quillnest::llmclient::responses_wire_test

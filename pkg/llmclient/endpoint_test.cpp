// The "endpoint" client against the loopback fake provider (the full URL
// used as given, the optional key, a rejected call returned at once, the
// stream decoded as chat completions without think diversion), and every
// protocol client made by name through the registry.
#include "pkg/llmclient/endpoint.h"

#include <gtest/gtest.h>

#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/protocols.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/llmclient/testing/stream_reader.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::llmclient::endpoint_test {
namespace {

using testing::ChatScript;
using testing::Collect;
using testing::Describe;
using testing::FakeProvider;
using wendrel::concurrency::Background;

// Both arguments are spliced in as raw JSON, so delta must be a complete object and finish either
// null or a string with its own quotes: Delta("{}", R"("stop")") gives
// "delta":{},"finish_reason":"stop". The fixed id "cmpl-7" is the one the telemetry check expects
// later.
std::string Delta(std::string delta, std::string finish = "null") {
  return R"({"id":"cmpl-7","choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}";
}
const std::string kStop = Delta("{}", R"("stop")");

class EndpointTest : public ::testing::Test {
 protected:
  // The provider is one shared instance, so scripts and recorded requests of an earlier test would
  // otherwise leak into the request counts below.
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }
};

// The trailing slash in "/v1/chat/" is deliberate input: a client that trimmed it or appended a
// route of its own would fail the path check.
TEST_F(EndpointTest, PostsToTheFullURLUnchangedWithTheChatBody) {
  struct Case {
    const char* name;
    std::string key;
    const char* auth;  // nullptr: no "Authorization" header at all
  } cases[] = {{"with a key", "sk-e", "Bearer sk-e"}, {"without a key", "", nullptr}};
  for (const auto& c : cases) {
    // Reset in each pass, since SetUp runs once per test; without it the second case would find
    // two requests and fail the size check.
    fake().Reset();
    fake().Script(ChatScript({kStop}));
    EndpointClient client(fake().BaseURL() + "/v1/chat/", c.key);
    Request r{.model = "qwen-max", .system = "s", .user_text = "hi", .max_tokens = 5};
    auto s = client.Stream(Background(), r);
    ASSERT_TRUE(s) << s.error().Text();
    Collect(**s);
    const auto reqs = fake().Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/chat/") << c.name;
    // The literal pins the field order as well as the values: the system text becomes the first
    // message, and max_tokens 5 goes through as given.
    EXPECT_EQ(reqs[0].body,
              R"({"model":"qwen-max","messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}],)"
              R"("stream":true,"max_tokens":5,"stream_options":{"include_usage":true}})");
    // Comparing with the shared lowering shows that the client sends its bytes as they are, adding
    // nothing of its own.
    EXPECT_EQ(reqs[0].body, *LowerOpenAIChat(r));
    // Header gives a null pointer for an absent header, so each ASSERT_NE must come before the
    // dereference that follows it.
    ASSERT_NE(reqs[0].Header("Content-Type"), nullptr);
    EXPECT_EQ(*reqs[0].Header("Content-Type"), "application/json");
    ASSERT_NE(reqs[0].Header("User-Agent"), nullptr);
    EXPECT_EQ(*reqs[0].Header("User-Agent"), DefaultUserAgent());
    // An empty key must leave the header out altogether, not send "Bearer " with nothing after it.
    if (c.auth == nullptr) {
      EXPECT_EQ(reqs[0].Header("Authorization"), nullptr) << c.name;
    } else {
      ASSERT_NE(reqs[0].Header("Authorization"), nullptr) << c.name;
      EXPECT_EQ(*reqs[0].Header("Authorization"), c.auth);
    }
  }
  // Clears the request of the loop's last pass, so the empty list below proves that a request
  // without a model fails before anything is sent. The text begins with "openai:" for this client
  // too.
  fake().Reset();
  EXPECT_EQ(EndpointClient(fake().BaseURL(), "").Stream(Background(), Request{}).error().Text(),
            "openai: model is required");
  EXPECT_TRUE(fake().Requests().empty());
}

// The tags stay in an ordinary text delta. The arguments arrive as {"a" and :1}, and are joined to
// {"a":1} for the complete event. The second fragment has no id, only index 0, yet its event names
// c1, so fragments are matched to their call by index.
TEST_F(EndpointTest, ThinkTagsReachTheConsumerAsTextAndToolCallsAssemble) {
  fake().Script(ChatScript(
      {Delta(R"({"content":"<think>plan</think>"})"), Delta(R"({"content":"answer"})"),
       Delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":"{\"a\""}}]})"),
       Delta(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})"), Delta("{}", R"("tool_calls")")},
      true, R"("split":[4],"headers":{"X-Client-Request-Id":"c-1"})"));
  EndpointClient client(fake().BaseURL() + "/chat", "k");
  auto s = client.Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_TRUE(s) << s.error().Text();
  // Each argument fragment is also passed on as it comes. The complete event precedes the stop,
  // and the finish reason "tool_calls" is reported as tool_use.
  EXPECT_EQ(Describe(Collect(**s)),
            "text_delta:<think>plan</think> text_delta:answer tool_use_start:c1:ls tool_use_input_delta:c1:{\"a\" "
            "tool_use_input_delta:c1::1} tool_use_complete:c1:ls:{\"a\":1} stop:tool_use done ");
  // Read after Collect has consumed the stream, because the response id is learnt from the chunks
  // on the way.
  const RequestTelemetry t = (*s)->Telemetry();
  EXPECT_EQ(t.model, "m");
  EXPECT_EQ(t.request_id, "");
  EXPECT_EQ(t.response_id, "cmpl-7");  // from the chunks, as no header named it
  // The script does send X-Client-Request-Id with "c-1", so the empty value shows that the header
  // is ignored, not that it was absent.
  EXPECT_EQ(t.client_request_id, "");  // this protocol has no such header
  EXPECT_EQ(t.provider, "");
}

TEST_F(EndpointTest, TelemetryTakesTheIdsOfTheResponseHeaders) {
  // The chunk carries no id, so both ids can only come from the headers. Text and finish reason
  // share one chunk, and the text must still be delivered.
  fake().Script(R"({"frames":[{"data":{"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]}}],)"
                R"("headers":{"X-Request-Id":"req-1","X-Response-Id":"resp-1"}})");
  // The client is a temporary, destroyed at the end of this statement, so the stream read below
  // has to work without it.
  auto s = EndpointClient(fake().BaseURL(), "").Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_TRUE(s) << s.error().Text();
  // A plain "stop" yields no stop event, unlike "tool_calls" in the test above; it shows only in
  // the telemetry, checked below.
  EXPECT_EQ(Describe(Collect(**s)), "text_delta:a done ");
  const RequestTelemetry t = (*s)->Telemetry();
  EXPECT_EQ(t.request_id, "req-1");
  EXPECT_EQ(t.response_id, "resp-1");
  EXPECT_EQ(t.stop_reason, "stop");
}

TEST_F(EndpointTest, ARejectedCallIsReturnedAtOnce) {
  // The reasoning-replay retry belongs to the "openai" client alone.
  fake().Script(
      R"({"status":400,"body":"{\"error\":{\"message\":\"The reasoning_content in the thinking mode must be passed back to the API.\"}}"})");
  auto s = EndpointClient(fake().BaseURL(), "k").Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_FALSE(s);
  // The message is taken out of the JSON error body. As that body names neither type nor code, the
  // text has the short form without the bracketed part.
  EXPECT_EQ(s.error().Text(), "http 400: The reasoning_content in the thinking mode must be passed back to the API.");
  ASSERT_NE(s.error().As<UpstreamError>(), nullptr);
  EXPECT_EQ(s.error().As<UpstreamError>()->status_code, 400);
  // One recorded request proves that the 400 was not followed by a second attempt.
  EXPECT_EQ(fake().Requests().size(), 1u);

  // Nothing is expected to listen on port 1, so this call fails while connecting, before there is
  // any status. Only a part of the text is compared.
  auto refused = EndpointClient("http://127.0.0.1:1/v1/chat", "k").Stream(Background(), Request{.model = "m"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
}

// Every protocol is made by its name, and its client talks to the path its
// protocol fixes.
TEST_F(EndpointTest, TheRegistryMakesEachProtocolsClientByName) {
  // A registry local to the test, so the list below holds exactly the four names registered here.
  Registry r;
  r.MustRegister({std::string(protocol::kAnthropic), NewAnthropicFactory(), nullptr});
  r.MustRegister({std::string(protocol::kOpenAI), NewOpenAIFactory(), nullptr});
  r.MustRegister({std::string(protocol::kEndpoint), NewEndpointFactory(), nullptr});
  r.MustRegister({std::string(protocol::kResponses), NewResponsesFactory(), nullptr});
  // Registered as anthropic, openai, endpoint, responses, but listed in alphabetical order.
  EXPECT_EQ(r.Protocols(), (std::vector<std::string>{"anthropic", "endpoint", "openai", "responses"}));

  // The shortest bodies that still hold their protocol's end marker; without it the stream would
  // count as closed unexpectedly.
  const std::string anthropic_end = R"({"frames":[{"event":"message_stop","data":{"type":"message_stop"}}]})";
  const std::string responses_end =
      R"({"frames":[{"event":"response.completed","data":{"type":"response.completed","response":{}}}]})";
  // The suffixes vary to show how each path is formed: anthropic adds "/v1/messages" to a bare
  // host, openai joins "/v1/" and its route without a double slash, responses does so from "/v1",
  // and endpoint leaves "/v1/" alone.
  struct Case {
    std::string_view protocol;
    std::string base_suffix;
    std::string script;
    std::string path;
  } cases[] = {
      {protocol::kAnthropic, "", anthropic_end, "/v1/messages"},
      {protocol::kOpenAI, "/v1/", ChatScript({kStop}), "/v1/chat/completions"},
      {protocol::kEndpoint, "/v1/", ChatScript({kStop}), "/v1/"},
      {protocol::kResponses, "/v1", responses_end, "/v1/responses"},
  };
  for (const auto& c : cases) {
    fake().Reset();
    fake().Script(c.script);
    auto client = NewClient(&r, c.protocol, fake().BaseURL() + c.base_suffix, "k", "", 0);
    ASSERT_TRUE(client) << client.error().Text();
    auto s = (*client)->Stream(Background(), Request{.model = "m", .user_text = "x"});
    ASSERT_TRUE(s) << c.protocol << ": " << s.error().Text();
    // Only the end is compared, as the events before it may differ between protocols.
    EXPECT_TRUE(Describe(Collect(**s)).ends_with("done ")) << c.protocol;
    const auto reqs = fake().Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.protocol;
    EXPECT_EQ(reqs[0].path, c.path) << c.protocol;
  }
  // An unknown name fails when the client is made, so no stream is opened. The error concerns the
  // protocol although "u" is no full URL either.
  EXPECT_EQ(NewClient(&r, "bigmodel", "u", "k", "", 0).error().Text(), "unsupported protocol \"bigmodel\"");
}

}  // namespace
}  // namespace quillnest::llmclient::endpoint_test

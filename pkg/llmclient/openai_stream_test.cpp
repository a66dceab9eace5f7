// The chat-completions protocol against the loopback fake provider: the
// request on the wire, the decoded event stream, the stream rules (bounded
// queue, "error" last, early close) and rejected calls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/http.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/llmclient/testing/stream_reader.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::llmclient {
namespace {

using testing::ChatScript;
using testing::Collect;
using testing::FakeProvider;
using wendrel::concurrency::Background;

// A chunk whose only choice carries a delta and a finish reason.
std::string Delta(std::string delta, std::string finish = "null") {
  // Both arguments are spliced in as raw JSON, so a string finish reason must bring its own
  // quotes: Delta("{}", R"("stop")") gives "delta":{},"finish_reason":"stop". The default null
  // counts as absent in the decoder, so such a chunk finishes nothing.
  return R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}";
}
// Escapes just the newline and the double quote; a backslash or another control character would go
// into the JSON raw, so callers must keep to text without them.
std::string Content(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '"') {
      quoted += "\\\"";
    } else {
      quoted.push_back(c);
    }
  }
  return Delta(R"({"content":")" + quoted + R"("})");
}
// With no calls open, this chunk makes the decoder send "done", and the "[DONE]" line after it
// sends another. That is why plain answers below end with two "done" events.
const std::string kStop = Delta("{}", R"("stop")");

// "kind:text" per event, for compact comparisons.
std::vector<std::string> Kinds(const std::vector<Event>& evs) {
  // Empty fields are left out and the rest follow in a fixed order, so a completed call reads
  // "tool_use_complete:c:f:{}" (id, name, input). Usage and error contents are not rendered; tests
  // that care about them look at the event itself.
  std::vector<std::string> out;
  for (const auto& e : evs) {
    std::string s = e.kind;
    if (!e.text.empty()) s += ":" + e.text;
    if (!e.tool_use_id.empty()) s += ":" + e.tool_use_id;
    if (!e.tool_name.empty()) s += ":" + e.tool_name;
    if (!e.input_delta.empty()) s += ":" + e.input_delta;
    if (!e.input.empty()) s += ":" + e.input;
    if (!e.stop_reason.empty()) s += ":" + e.stop_reason;
    out.push_back(s);
  }
  return out;
}

class OpenAIStreamTest : public ::testing::Test {
 protected:
  // The provider is one instance shared by the tests, so scripts and recorded requests left by an
  // earlier test must go before the next one counts its own.
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }

  // The client is a local that is destroyed on return, so the stream handed back has to work
  // without it. A failed open is recorded as a non-fatal failure and gives nullptr, which the
  // caller has to check before reading.
  StreamPtr Open(std::string script, Request r = Request{.model = "gpt-4o", .user_text = "hi"}) {
    fake().Script(script);
    OpenAIClient client(fake().BaseURL(), "sk-test");
    auto s = client.Stream(Background(), std::move(r));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  // A failed open gives an empty list, which matches none of the expected lists, so the comparison
  // fails as well instead of reading a null stream.
  std::vector<std::string> Run(std::string script) {
    auto s = Open(std::move(script));
    return s ? Kinds(Collect(*s)) : std::vector<std::string>{};
  }
};

TEST_F(OpenAIStreamTest, SendsTheBodyAndHeadersOnTheWire) {
  fake().Script(ChatScript({kStop}));
  // The two slashes added to the base URL must be dropped, since the path expected below is
  // exactly "/chat/completions". The empty key still produces an Authorization header, "Bearer "
  // with nothing after it.
  OpenAIClient client(fake().BaseURL() + "//", "");
  Request r{.model = "gpt-4o", .system = "s", .user_text = "hi", .max_tokens = 5};
  auto s = client.Stream(Background(), r);
  ASSERT_TRUE(s) << s.error().Text();
  Collect(**s);
  const auto reqs = fake().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/chat/completions");
  EXPECT_EQ(reqs[0].body, *LowerOpenAIChat(r));
  // The comparison with LowerOpenAIChat above would still hold if the lowering itself changed;
  // this literal pins the members, their order and the absence of white space.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}],)"
            R"("stream":true,"max_tokens":5,"stream_options":{"include_usage":true}})");
  ASSERT_NE(reqs[0].Header("Authorization"), nullptr);
  EXPECT_EQ(*reqs[0].Header("Authorization"), "Bearer ");
  EXPECT_EQ(*reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(*reqs[0].Header("User-Agent"), DefaultUserAgent());
  EXPECT_EQ(DefaultUserAgent(), "QuillNest/" + version::LocalVersion());
  r.user_agent = "probe/1";
  fake().Script(ChatScript({kStop}));
  // The stream is a temporary that lives to the end of this statement, long enough for Collect to
  // drain it. The provider was not reset in between, so this request is recorded at index 1.
  Collect(**client.Stream(Background(), r));
  EXPECT_EQ(*fake().Requests()[1].Header("User-Agent"), "probe/1");
}

// A conversation sent turn by turn through its memo goes out as pieces the
// memo shares; on the wire each body is, byte for byte, the one lowered
// whole from scratch, past the size where curl reads it in many parts.
TEST_F(OpenAIStreamTest, StreamedBodiesOfAGrowingConversationAreTheAssembledOnes) {
  OpenAIClient client(fake().BaseURL(), "sk-test");
  Request r{.model = "gpt-4o", .system = "You write files.", .max_tokens = 5};
  r.tools = {ToolSpec{.name = "project-write",
                      .description = "Writes a file.",
                      .input_schema = R"({"type": "object", "properties": {"path": {"type": "string"}}})"}};
  // One memo serves all six turns, while each turn appends three messages to the same request, so
  // later bodies can reuse what earlier turns lowered.
  r.memo = std::make_shared<LoweringMemo>();
  // Each turn adds one tool result of this size, so the body grows from about 300 KiB in the first
  // turn to about 1.8 MB in the sixth.
  const std::string big(300 * 1024, 'x');
  for (int turn = 0; turn < 6; ++turn) {
    // The quotes need escaping in JSON and the accented letter takes two bytes in UTF-8, so a
    // length counted in characters would differ from the byte count checked below.
    r.messages.push_back(
        Message{"user", {Block{.type = "text", .text = fmt::format("turn {} \"q\" \u00e9", turn)}}, ""});
    const std::string id = fmt::format("call_{}", turn);
    r.messages.push_back(Message{
        "assistant", {Block{.type = "tool_use", .tool_use_id = id, .tool_name = "project-write", .input = "{}"}}, ""});
    r.messages.push_back(Message{"tool", {Block{.type = "tool_result", .text = big + id, .tool_use_id = id}}, ""});
    // Clearing the provider each turn leaves just this turn's request on record, which the size
    // check of 1 and the index 0 below rely on.
    fake().Reset();
    fake().Script(ChatScript({kStop}));
    auto s = client.Stream(Background(), r);
    ASSERT_TRUE(s) << s.error().Text();
    Collect(**s);
    // Clearing the memo on a copy leaves the one in r in place for the next turn, and makes the
    // reference body be lowered without any shared pieces.
    Request whole = r;
    whole.memo = nullptr;
    const std::string want = *LowerOpenAIChat(whole);
    const auto reqs = fake().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints the two sizes and not two
    // bodies of up to 1.8 MB.
    EXPECT_TRUE(reqs[0].body == want) << "turn " << turn << ": " << reqs[0].body.size() << " bytes, want "
                                      << want.size();
    ASSERT_NE(reqs[0].Header("Content-Length"), nullptr);
    // The length must be known before the body is sent although it goes out in pieces; a
    // Transfer-Encoding header would mean it had been sent chunked instead.
    EXPECT_EQ(*reqs[0].Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(reqs[0].Header("Transfer-Encoding"), nullptr);
  }
  // Equal bodies alone would also result if the memo were ignored; a non-zero size shows that it
  // was filled.
  EXPECT_GT(r.memo->Size(), 0u);
}

// The usage chunk comes after the "stop" chunk, so the decoder must keep reading once it has
// finished: the first "done" comes from "stop", then usage, then the "done" of "[DONE]".
TEST_F(OpenAIStreamTest, PlainAnswerWithLateUsageAndTelemetry) {
  const std::string usage =
      R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":80}}})";
  auto s = Open(ChatScript({Content("Hel"), Content("lo"), kStop, usage}, true,
                           R"("headers":{"X-Request-Id":"req-9","X-Client-Request-Id":"c-1"})"));
  ASSERT_TRUE(s);
  const auto evs = Collect(*s);
  EXPECT_EQ(Kinds(evs), (std::vector<std::string>{"text_delta:Hel", "text_delta:lo", "done", "usage", "done"}));
  ASSERT_TRUE(evs[3].usage);
  // The 80 cached tokens are taken out of the 100 prompt tokens, leaving 20 as input. The reported
  // total of 0 counts as missing and is summed anew: 20 + 7 + 80 = 107.
  EXPECT_EQ(*evs[3].usage,
            (Usage{.input_tokens = 20, .output_tokens = 7, .total_tokens = 107, .cache_read_input_tokens = 80}));
  const RequestTelemetry t = s->Telemetry();
  EXPECT_EQ(t.model, "gpt-4o");
  EXPECT_EQ(t.request_id, "req-9");
  EXPECT_EQ(t.client_request_id, "c-1");
  EXPECT_EQ(t.response_id, "chatcmpl-1");
  EXPECT_EQ(t.stop_reason, "stop");
  ASSERT_TRUE(t.usage);
  EXPECT_EQ(t.usage->total_tokens, 107);
  EXPECT_EQ(s->Telemetry().latency_ms, t.latency_ms);  // completion recorded once
}

// A possible piece of a tag is held back until later text settles it. In the first row "</thi"
// waits while "plan" goes out as reasoning. What is still held at the end is flushed after
// "[DONE]", so the white-space row gets its text behind both "done" events, and the unclosed row
// gets "</th" as reasoning.
TEST_F(OpenAIStreamTest, ThinkTagsSplitAcrossChunksNeverLeak) {
  // Only a leading tag is diverted, so "word <think>" stays text. When one chunk yields both
  // kinds, text is sent before reasoning, as the second row shows. A tool call arms the divert
  // again, so the last row's second think block is caught too.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {{Content("<thi"), Content("nk>plan</thi"), Content("nk>\n\nanswer"), kStop},
       {"reasoning_delta:plan", "text_delta:\n\nanswer", "done", "done"}},
      {{Content("\n<think>word</think>second"), kStop},
       {"text_delta:\nsecond", "reasoning_delta:word", "done", "done"}},
      {{Content("word <think>x</think>"), kStop}, {"text_delta:word <think>x</think>", "done", "done"}},
      {{Content("  "), kStop}, {"done", "done", "text_delta:  "}},
      {{Content("<think>never closed</th")}, {"reasoning_delta:never closed", "done", "reasoning_delta:</th"}},
      {{Content("ok"), Delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]})"),
        Content("<think>again</think>"), kStop},
       {"text_delta:ok", "tool_use_start:c:f", "reasoning_delta:again", "tool_use_complete:c:f:{}", "stop:tool_use",
        "done"}},
  };
  for (const auto& c : cases) {
    // The same body delivered three bytes per write: tags and JSON cut anywhere.
    EXPECT_EQ(Run(ChatScript(c.chunks, true, R"("split":[3],"delay_ms":1)")), c.want) << c.chunks.front();
  }
}

// Later pieces of a call carry just its index: in the first row "th\":1}" has no id and gets
// call_1 from the map filled by the first chunk. Completion walks that map in key order, so call 0
// completes before call 1 even though 1 started first.
TEST_F(OpenAIStreamTest, ToolCallsAssembleByIndex) {
  // In the "length" row the call is open but not finished when "[DONE]" arrives, so an error takes
  // the place of "done" and no completion is sent for the cut arguments.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"arguments in two pieces",
       {Delta(
            R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"pa"}}]})"),
        Delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]})"), Delta("{}", R"("tool_calls")")},
       {"tool_use_start:call_1:read", "tool_use_input_delta:call_1:{\"pa", "tool_use_input_delta:call_1:th\":1}",
        "tool_use_complete:call_1:read:{\"path\":1}", "stop:tool_use", "done"}},
      {"completion by ascending index, missing arguments as {}",
       {Delta(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"g"}}]})"),
        Delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]})"), Delta("{}", R"("tool_calls")")},
       {"tool_use_start:b:g", "tool_use_start:a:f", "tool_use_complete:a:f:{}", "tool_use_complete:b:g:{}",
        "stop:tool_use", "done"}},
      {"finish without calls", {Delta("{}", R"("tool_calls")")}, {"done", "done"}},
      // A call started is completed whatever the finish reason says.
      {"calls ended by stop",
       {Delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"write","arguments":"{}"}}]})"), kStop},
       {"tool_use_start:c:write", "tool_use_input_delta:c:{}", "tool_use_complete:c:write:{}", "stop:tool_use",
        "done"}},
      {"calls cut by length fail the stream",
       {Delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"write","arguments":"{\"p"}}]})"),
        Delta("{}", R"("length")")},
       {"tool_use_start:c:write", "tool_use_input_delta:c:{\"p", "error"}},
      {"reasoning_content wins over reasoning",
       {Delta(R"({"reasoning_content":"rc","reasoning":"r"})"), kStop},
       {"reasoning_delta:rc", "done", "done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(ChatScript(c.chunks)), c.want) << c.name;
  // This call has no arguments at all, yet it counts as open because any tool-call delta registers
  // its index. The message carries that count and the finish reason remembered from the "length"
  // chunk.
  auto s = Open(ChatScript(
      {Delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"w"}}]})"), Delta("{}", R"("length")")}));
  ASSERT_TRUE(s);
  EXPECT_EQ(Collect(*s).back().err->Text(),
            "openai: stream ended with 1 tool call(s) not completed (finish reason \"length\")");
}

// A start event needs both id and name, so none is sent here. The argument delta still goes out,
// with the id taken from its own chunk, and completion then finds index 0 without a name. That
// error ends the reader before "[DONE]", hence exactly two events.
TEST_F(OpenAIStreamTest, ACallWithoutANameIsAnError) {
  auto s = Open(ChatScript({Delta(R"({"tool_calls":[{"index":0,"id":"x","function":{"arguments":"{}"}}]})"),
                            Delta("{}", R"("tool_calls")")}));
  ASSERT_TRUE(s);
  const auto evs = Collect(*s);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, "tool_use_input_delta");
  EXPECT_EQ(evs[0].tool_use_id, "x");
  EXPECT_EQ(evs[1].kind, "error");
  EXPECT_EQ(evs[1].err->Text(), "openai: tool call 0 (\"x\") has no name");
}

// Whether a body that simply ends is an error depends on the finish reason: "stop" marks the
// stream finished, so the missing "[DONE]" is tolerated, while "length" does not, and the end is
// reported as unexpected.
TEST_F(OpenAIStreamTest, EndingsAndFailuresInsideTheStream) {
  struct Case {
    const char* name;
    std::string script;
    // Expected entries are compared as prefixes of the rendered events. An empty error text below
    // means that the wording is not checked, as for a cut connection, where it comes from the
    // transport.
    std::vector<std::string> kinds;
    std::string error;  // the text of the last event's error
  } cases[] = {
      {"length then [DONE]", ChatScript({Delta("{}", R"("length")")}), {"done"}, ""},
      {"length then the body ends",
       ChatScript({Delta("{}", R"("length")")}, false),
       {"error"},
       "llmclient: stream closed unexpectedly"},
      {"stop then the body ends", ChatScript({Content("a"), kStop}, false), {"text_delta:a", "done"}, ""},
      {"comments, event names and padded [DONE]",
       R"({"frames":[{"comment":"ping"},{"event":"delta","data":)" + Content("x") +
           R"(},{"raw":"data:  [DONE]  \n\n"}]})",
       {"text_delta:x", "done"},
       ""},
      {"chunk that is not JSON", ChatScript({"\"x\"", kStop}), {"error"}, ""},
      {"cut mid-body", ChatScript({Content("a")}, false, R"("disconnect":true)"), {"text_delta:a", "error"}, ""},
      // Held-back white space is delivered before the error, which stays last.
      {"white space then cut",
       ChatScript({Content(" \n")}, false, R"("disconnect":true)"),
       {"text_delta: \n", "error"},
       ""},
      {"think text then the body ends",
       ChatScript({Content("<think>why</th")}, false),
       {"reasoning_delta:why", "reasoning_delta:</th", "error"},
       "llmclient: stream closed unexpectedly"},
  };
  for (const auto& c : cases) {
    auto s = Open(c.script);
    ASSERT_TRUE(s) << c.name;
    const auto evs = Collect(*s);
    EXPECT_EQ(Kinds(evs).size(), c.kinds.size()) << c.name;
    // The bound keeps the index inside both lists when the counts differ, so a mismatch is
    // reported by the check above and does not read past the end.
    for (std::size_t i = 0; i < std::min(evs.size(), c.kinds.size()); ++i) {
      EXPECT_EQ(Kinds(evs)[i].substr(0, c.kinds[i].size()), c.kinds[i]) << c.name;
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(evs.back().err) << c.name;
      EXPECT_EQ(evs.back().err->Text(), c.error);
      // The error must match the sentinel as well as the text, since callers can test for it with
      // Is.
      EXPECT_TRUE(evs.back().err->Is(ErrStreamClosedUnexpectedly));
    }
  }
  // A valid JSON array is still refused, because a chunk must be an object or null. The error
  // stops the reader, so the "[DONE]" that follows adds no event.
  auto s = Open(ChatScript({"[1]"}));
  const auto evs = Collect(*s);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].err->Text().starts_with("openai: decode chunk: ")) << evs[0].err->Text();
  auto cut = Open(ChatScript({Content("a")}, false, R"("disconnect":true)"));
  EXPECT_NE(Collect(*cut).back().err->Text().find("unexpected EOF"), std::string::npos);
}

TEST_F(OpenAIStreamTest, TheQueueHoldsSixteenEventsAndASlowConsumerHoldsTheReader) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(Content("t" + std::to_string(i)));
  chunks.push_back(kStop);
  auto s = Open(ChatScript(chunks));
  ASSERT_TRUE(s);
  // Polls for up to two seconds (200 times 10 ms) until the queue is full; the pause after it
  // gives the reader time to push a seventeenth event if the limit did not hold.
  for (int i = 0; i < 200 && s->Events().Size() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s->Events().Size(), 16u);
  EXPECT_FALSE(s->Events().Closed());
  const auto evs = Collect(*s);
  // 40 text events, one "done" for "stop" and one for "[DONE]" make 42. Collect frees room as it
  // reads, so the waiting reader goes on and nothing is dropped or reordered.
  EXPECT_EQ(evs.size(), 42u);
  EXPECT_EQ(evs[39].text, "t39");
}

TEST_F(OpenAIStreamTest, CloseEndsAReaderThatWaitsForRoom) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(Content("t"));
  auto s = Open(ChatScript(chunks, false, R"("hold_ms":30000)"));
  ASSERT_TRUE(s);
  for (int i = 0; i < 200 && s->Events().Size() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Nobody takes events here, so with 40 chunks the reader is stuck on a full queue of 16. Close
  // has to wake it; waiting for room would last forever.
  ASSERT_TRUE(s->Close());
  // Waits at most five seconds, well under the 30000 ms in the script, so the queue has to be
  // closed by Close and not by the provider ending the body.
  for (int i = 0; i < 500 && !s->Events().Closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(s->Events().Closed());
  // Closing a stream that has already ended must succeed again.
  EXPECT_TRUE(s->Close());
}

TEST_F(OpenAIStreamTest, CancellingTheContextEndsAnOpenStreamWithAnError) {
  fake().Script(ChatScript({Content("a")}, false, R"("hold_ms":30000)"));
  OpenAIClient client(fake().BaseURL(), "k");
  auto [ctx, cancel] = wendrel::concurrency::WithCancel(Background());
  auto s = client.Stream(ctx, Request{.model = "m", .user_text = "x"});
  ASSERT_TRUE(s);
  // Taking the first event before cancelling proves that the stream is open and decoding, so the
  // cancellation hits a running reader and not the open call. It also leaves the error as the one
  // event still to come.
  EXPECT_EQ((*s)->Events().PopFor(std::chrono::seconds(10))->text, "a");
  cancel();
  const auto evs = Collect(**s);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].err->Is(wendrel::concurrency::kCanceled));
}

// The text is "http", the status, then type and code in brackets with a missing one left empty, as
// in "[requests/]" and "[/insufficient_quota]"; a body that is not JSON is shown as it came,
// without brackets. Status 429 alone does not settle the class: the quota code turns a short
// cooldown into a quota one.
TEST_F(OpenAIStreamTest, RejectedCallsBecomeClassifiedUpstreamErrors) {
  struct Case {
    std::string script;
    std::string text;
    StreamOpenClass klass;
    std::chrono::seconds retry_after;
  } cases[] = {
      {R"({"status":429,"headers":{"Retry-After":"7"},"body":"{\"error\":{\"message\":\"Rate limit reached\",\"type\":\"requests\"}}"})",
       "http 429 [requests/]: Rate limit reached", StreamOpenClass::kShortCooldown, std::chrono::seconds(7)},
      {R"({"status":401,"body":"{\"error\":{\"message\":\"Incorrect API key\",\"code\":\"invalid_api_key\",\"type\":\"invalid_request_error\"}}"})",
       "http 401 [invalid_request_error/invalid_api_key]: Incorrect API key", StreamOpenClass::kLongDisable,
       std::chrono::seconds(0)},
      {R"({"status":429,"body":"{\"error\":{\"message\":\"You exceeded your current quota\",\"code\":\"insufficient_quota\"}}"})",
       "http 429 [/insufficient_quota]: You exceeded your current quota", StreamOpenClass::kQuotaCooldown,
       std::chrono::seconds(0)},
      {R"({"status":502,"body":"<html>bad gateway</html>"})", "http 502: <html>bad gateway</html>",
       StreamOpenClass::kFailover, std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    fake().Script(c.script);
    OpenAIClient client(fake().BaseURL(), "k");
    auto s = client.Stream(Background(), Request{.model = "m", .user_text = "x"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_EQ(ClassifyStreamOpenError(&s.error()).klass, c.klass) << c.text;
    ASSERT_NE(s.error().As<UpstreamError>(), nullptr);
    EXPECT_EQ(s.error().As<UpstreamError>()->retry_after, c.retry_after);
  }
}

TEST_F(OpenAIStreamTest, ReasoningReplayRejectGetsOneMoreAttemptInThinkingMode) {
  const std::string reject =
      R"({"status":400,"body":"{\"error\":{\"message\":\"The reasoning_content in the thinking mode must be passed back to the API.\"}}"})";
  fake().Script(reject);
  // Scripts are used up in order, so the first attempt meets the rejection and the second this
  // answer. The caller sees one successful open.
  fake().Script(ChatScript({kStop}));
  OpenAIClient client(fake().BaseURL(), "k");
  auto s = client.Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_TRUE(s) << s.error().Text();
  Collect(**s);
  auto reqs = fake().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second body adds "thinking" and has its members in alphabetical order, "messages" before
  // "model", unlike a first attempt's body, which starts with "model". The exact string pins both.
  EXPECT_EQ(
      reqs[1].body,
      R"({"messages":[{"content":"x","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"enabled"}})");
  // Already in thinking mode: the rejection is final.
  fake().Reset();
  fake().Script(reject);
  auto again = client.Stream(Background(), Request{.model = "m", .user_text = "x", .reasoning_effort = "low"});
  EXPECT_FALSE(again);
  EXPECT_EQ(fake().Requests().size(), 1u);
}

// Opens by callback and waits here for the outcome.
Result<StreamPtr> OpenByCallback(Client& client, const ContextPtr& ctx, Request r) {
  // The callback refers to these locals, so this function must not return before the callback has
  // run.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<StreamPtr>> got;
  client.StreamAsync(ctx, std::move(r), [&](Result<StreamPtr> s) {
    // Notifying with the lock held keeps the waiter inside wait until notify_all has returned;
    // otherwise it could return and destroy the condition variable while it is still in use.
    std::lock_guard<std::mutex> lk(mu);
    got.emplace(std::move(s));
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  // The predicate covers a callback that ran before the wait began, even on this thread inside
  // StreamAsync, because the lock above is taken after that call returns.
  cv.wait(lk, [&] { return got.has_value(); });
  return std::move(*got);
}

TEST_F(OpenAIStreamTest, OpeningByCallbackEndsAsOpeningOnTheTaskDoes) {
  const std::string reject =
      R"({"status":400,"body":"{\"error\":{\"message\":\"The reasoning_content in the thinking mode must be passed back to the API.\"}}"})";
  struct Case {
    const char* name;
    std::vector<std::string> scripts;  // for one open
    bool reachable;                    // else the client is sent to a closed port
    bool deadline;                     // the context ends 300 ms in
  };
  const Case cases[] = {
      {"a stream", {ChatScript({Content("a"), kStop})}, true, false},
      {"a rejection with its body",
       {R"({"status":429,"headers":{"Retry-After":"7"},"body":"{\"error\":{\"message\":\"Rate limit reached\"}}"})"},
       true,
       false},
      {"a replay rejection tried again", {reject, ChatScript({kStop})}, true, false},
      {"no service", {}, false, false},
      {"a service that never answers", {R"({"stall_headers_ms":30000,"body":"late"})"}, true, true},
  };
  // What an open ended with: the events of its stream, or its error.
  auto describe = [](Result<StreamPtr> s) {
    if (!s) {
      // The transfer library says how long a refused connect took ("after
      // 1 ms"), which two attempts need not agree on.
      static const std::regex kElapsed("after [0-9]+ ms");
      std::string d = "error: " + std::regex_replace(s.error().Text(), kElapsed, "after N ms");
      // The suffixes record what kind of error it is, so two opens that agree in text but differ
      // in status, network or deadline identity still compare as different.
      if (const auto* up = s.error().As<UpstreamError>()) d += " status " + std::to_string(up->status_code);
      if (s.error().As<NetError>() != nullptr) d += " (net)";
      if (s.error().Is(wendrel::concurrency::kDeadlineExceeded)) d += " (deadline)";
      return d;
    }
    std::string d;
    for (const std::string& k : Kinds(Collect(**s))) d += k + " ";
    return d;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome[2];
    // The flag doubles as the index into outcome: 0 holds the direct open, 1 the one by callback.
    // Both get the same scripts on a freshly reset provider.
    for (const bool by_callback : {false, true}) {
      fake().Reset();
      for (const std::string& script : c.scripts) fake().Script(script);
      OpenAIClient client(c.reachable ? fake().BaseURL() : "http://127.0.0.1:1", "k");
      auto [ctx, cancel] = c.deadline ? wendrel::concurrency::WithTimeout(Background(), std::chrono::milliseconds(300))
                                      : wendrel::concurrency::WithCancel(Background());
      const Request r{.model = "m", .user_text = "x"};
      outcome[by_callback] = describe(by_callback ? OpenByCallback(client, ctx, r) : client.Stream(ctx, r));
      // One request is expected per script: two for the replay rejection, none when the client
      // points at the closed port, and one for the stalled service, which was reached but did not
      // answer in time.
      EXPECT_EQ(fake().Requests().size(), c.scripts.size());
      cancel();
    }
    // Two streams without events would both be described as an empty string and compare equal, so
    // that case is ruled out first.
    EXPECT_FALSE(outcome[0].empty());
    EXPECT_EQ(outcome[1], outcome[0]);
  }
}

TEST_F(OpenAIStreamTest, TheClientStackRetriesAFailedOpenThroughTheRegistry) {
  Registry r;
  r.MustRegister(
      {"openai", [](std::string_view url, std::string_view key) { return NewOpenAIClient(url, key); }, nullptr});
  // The 503 arrives while opening, before any event exists, so the retry leaves no trace in the
  // events; the request count of 2 below is what shows it.
  fake().Script(R"({"status":503,"body":"overloaded"})");
  fake().Script(ChatScript({Content("ok"), kStop}));
  auto client = NewClient(&r, "openai", fake().BaseURL(), "k", "", 1);
  ASSERT_TRUE(client);
  auto s = (*client)->Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Kinds(Collect(**s)), (std::vector<std::string>{"text_delta:ok", "done", "done"}));
  EXPECT_EQ(fake().Requests().size(), 2u);
}

TEST_F(OpenAIStreamTest, TransportFailuresAreClassifiedAsConnectStage) {
  OpenAIClient client("http://127.0.0.1:1", "k");  // nothing listens there
  auto s = client.Stream(Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("connection refused"), std::string::npos) << s.error().Text();
  EXPECT_TRUE(IsRetryableError(&s.error()));
  EXPECT_TRUE(ClassifyStreamOpenError(&s.error()).connect_stage);
  // A request without a model is turned down with its own message, even though the provider is
  // reachable; no script is queued for it.
  EXPECT_EQ(OpenAIClient(fake().BaseURL(), "k").Stream(Background(), Request{}).error().Text(),
            "openai: model is required");
}

}  // namespace
}  // namespace quillnest::llmclient

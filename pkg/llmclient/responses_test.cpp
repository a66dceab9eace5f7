// The "responses" request bodies and stream decoding.
#include "pkg/llmclient/responses.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/responses_stream.h"
#include "pkg/llmclient/telemetry.h"
#include "pkg/llmclient/testing/stream_reader.h"
#include "zarvo/base/error.h"

namespace quillnest::llmclient::responses_test {
namespace {

// Sets the model first, because a request without one is refused; the callback then changes only
// what its case is about.
Request With(const std::function<void(Request&)>& f) {
  Request r;
  r.model = "m";
  f(r);
  return r;
}

// The arguments are positional, so a tool call leaves the text empty: B("tool_use", "", "c1",
// "read", "") has the id "c1", the name "read" and no input.
Block B(std::string type, std::string text = "", std::string id = "", std::string name = "", std::string input = "") {
  Block b;
  b.type = std::move(type);
  b.text = std::move(text);
  b.tool_use_id = std::move(id);
  b.tool_name = std::move(name);
  b.input = std::move(input);
  return b;
}

Message Msg(std::string role, std::vector<Block> blocks) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  return m;
}

// Compares whole strings, so member order, spacing and left-out members all count. Any change in
// how the body is written shows up here.
TEST(ResponsesPayload, BodiesAreByteExact) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"user text, no max tokens, no effort", With([](Request& r) { r.user_text = "hi"; }),
       R"({"model":"m","stream":true,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})"},
      {"system blocks joined by a blank line; sampling", With([](Request& r) {
         // System blocks win over this plain string, which must not appear in the body. The empty
         // block between "A" and "B" is skipped, so only one blank line joins them.
         r.system = "ignored";
         r.system_blocks = {{"text", "A", ""}, {"text", "", ""}, {"text", "B", "ephemeral"}};
         r.max_tokens = 50;
         r.reasoning_effort = "low";
         r.temperature = 0.5;
         // A zero top_p counts as unset and is left out of the body, while the temperature of 0.5
         // is written. With no text and no messages there is no "input" member either.
         r.top_p = 0;
       }),
       R"({"model":"m","instructions":"A\n\nB","stream":true,"max_output_tokens":50,"reasoning":{"effort":"low"},"temperature":0.5})"},
      {"conversation items", With([](Request& r) {
         Block img = B("image");
         img.image_url = "data:image/png;base64,AAA";
         // The system message is sent with the role "user". The result for "orphan" answers no
         // call, so its message vanishes. The texts "a" and "b" around the call merge into "ab",
         // placed before the call. An empty call input becomes "{}", but an empty result stays an
         // empty output. Text beside a tool result is dropped, and an assistant message holding
         // only an image yields no item.
         r.messages = {
             Msg("system", {B("text", "rules"), img}),
             Msg("user", {B("tool_result", "x", "orphan")}),
             Msg("assistant", {B("text", "a"), B("tool_use", "", "c1", "read", ""), B("text", "b")}),
             Msg("tool", {B("tool_result", "", "c1"), B("text", "dropped")}),
             Msg("assistant", {B("tool_use", "", "c2", "list", R"({"d":1})")}),
             Msg("tool", {B("tool_result", "ok", "c2")}),
             Msg("assistant", {B("image")}),
         };
       }),
       R"({"model":"m","stream":true,"input":[)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"rules"},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,AAA"}]},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ab"}]},)"
       R"({"type":"function_call","call_id":"c1","name":"read","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"c1","output":""},)"
       R"({"type":"function_call","call_id":"c2","name":"list","arguments":"{\"d\":1}"},)"
       R"({"type":"function_call_output","call_id":"c2","output":"ok"}]})"},
      {"tools and a native tool; no cache marks", With([](Request& r) {
         ToolSpec f;
         f.name = "f";
         // A null "required" is removed from the schema, which leaves just the object type.
         f.input_schema = R"({"type":"object","required":null})";
         f.cache_control = "ephemeral";
         ToolSpec bad;
         bad.name = "g";
         // A schema that is not valid JSON is replaced by an empty object schema and does not fail
         // the request.
         bad.input_schema = "{nope";
         ToolSpec web;
         web.type = "web_search";
         // Values are raw JSON, hence the inner quotes. A native tool is sent as its settings plus
         // its type, without name, description or parameters.
         web.native_config = {{"search_context_size", R"("low")"}};
         r.tools = {f, bad, web};
       }),
       R"({"model":"m","stream":true,"tools":[)"
       R"({"type":"function","name":"f","description":"","parameters":{"type":"object"}},)"
       R"({"type":"function","name":"g","description":"","parameters":{"type":"object"}},)"
       R"({"search_context_size":"low","type":"web_search"}]})"},
      {"extra members replace body members and sort the keys", With([](Request& r) {
         r.user_text = "hi";
         // "stream" exists in the body and is replaced, while "store" is new. The ascending order
         // reaches nested objects too: "content" now comes before "role" and "type".
         r.extra_body = JSONMembers{{"stream", "false"}, {"store", "false"}};
       }),
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],)"
       R"("model":"m","store":false,"stream":false})"},
  };
  for (const auto& c : cases) {
    auto got = BuildResponsesPayload(c.req);
    // Stops here on failure, since the next line reads the value.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto no_model = BuildResponsesPayload(Request{});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().Text(), "responses: model is required");
}

// Known words stay plain strings, and a nested function choice is flattened to its type and name.
// Another JSON object is kept, but compacted and with sorted keys. Any other word, such as
// "read_file", is taken as the name of a function.
TEST(ResponsesPayload, ToolChoiceMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"required", R"("required")"},
      {"none", R"("none")"},
      {R"({"type":"function","function":{"name":"x"}})", R"({"type":"function","name":"x"})"},
      {R"({ "type" : "web_search" , "a":1})", R"({"a":1,"type":"web_search"})"},
      {"read_file", R"({"type":"function","name":"read_file"})"},
  };
  for (const auto& c : cases) {
    auto got = BuildResponsesPayload(With([&](Request& r) { r.tool_choice = c.in; }));
    ASSERT_TRUE(got);
    // The envelope is the same for each case, so a mismatch can only come from the tool choice.
    EXPECT_EQ(*got, std::string(R"({"model":"m","stream":true,"tool_choice":)") + c.want + "}") << c.in;
  }
}

// The first address loses both slashes but keeps its path; the second shows that no version path
// is added.
TEST(ResponsesClient, BaseURLLosesTrailingSlashesOnly) {
  EXPECT_EQ(ResponsesClient("https://a.org/v1//", "k").BaseURL(), "https://a.org/v1");
  EXPECT_EQ(ResponsesClient("https://a.org", "k").BaseURL(), "https://a.org");
}

// Renders an event as one line and leaves out empty fields, so an unexpected field shows up as
// extra text in a comparison. A call start reads "tool_use_start id=call_1 name=read".
std::string Show(const Event& e) {
  std::string s = e.kind;
  auto add = [&](std::string_view tag, const std::string& v) {
    if (!v.empty()) s += fmt::format(" {}={}", tag, v);
  };
  add("text", e.text);
  add("id", e.tool_use_id);
  add("name", e.tool_name);
  add("delta", e.input_delta);
  add("input", e.input);
  add("stop", e.stop_reason);
  if (e.usage) {
    // The order is input, output, cached, reasoning, total; the full stream below gives
    // 70/10/30/4/110.
    s += fmt::format(" usage={}/{}/{}/{}/{}", e.usage->input_tokens, e.usage->output_tokens,
                     e.usage->cache_read_input_tokens, e.usage->reasoning_tokens, e.usage->total_tokens);
  }
  if (e.err) s += " err=" + e.err->Text();
  return s;
}

struct Decoded {
  std::vector<std::string> events;
  RequestTelemetry telemetry;
};

// Runs one body through a fresh decoder, each piece standing for one read. The telemetry and the
// result are declared before the decoder because it refers to both.
Decoded Decode(const std::vector<std::string>& pieces) {
  Decoded out;
  TelemetryState telemetry;
  telemetry.SetStart();
  // The model is set up front because the decoder reads it back when it stores the response id.
  telemetry.SetIDs("", "m", "", "", "", "");
  auto dec = internal::NewResponsesDecoder([&](Event e) { out.events.push_back(Show(e)); }, telemetry);
  // Feeding also reports the end of the body to the decoder, which is where the early-close error
  // of a cut body comes from.
  testing::Feed(*dec, pieces, internal::kResponsesMaxLine);
  out.telemetry = telemetry.Snapshot();
  return out;
}

// Mixes the awkward inputs in one body: both line endings, a two-byte character, an empty delta,
// argument events that name only the item, a call completed twice, a call without arguments, a
// message item, and the end marker after the completion.
const std::string kFullStream =
    "event: response.created\n"
    R"(data: {"type":"response.created","response":{"id":"resp_1","output":[],"usage":null}})"
    "\n\n"
    R"(data: {"type":"response.reasoning_summary_text.delta","item_id":"rs","delta":"think"})"
    "\n\n"
    R"(data: {"type":"response.output_text.delta","item_id":"m1","delta":"héllo"})"
    "\r\n\r\n"
    R"(data: {"type":"response.output_text.delta","item_id":"m1","delta":""})"
    "\n\n"
    R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"read","arguments":""}})"
    "\n\n"
    R"(data: {"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"p\":"})"
    "\n\n"
    R"(data: {"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"1}"})"
    "\n\n"
    R"(data: {"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{\"p\":1}"})"
    "\n\n"
    R"(data: {"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"read","arguments":"{\"p\":1}"}})"
    "\n\n"
    R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"list"}})"
    "\n\n"
    R"(data: {"type":"response.output_item.done","item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"list"}})"
    "\n\n"
    R"(data: {"type":"response.output_item.added","item":{"type":"message","id":"m2","content":[{"type":"output_text"}]}})"
    "\n\n"
    R"(data: {"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":100,)"
    R"("input_tokens_details":{"cached_tokens":30},"output_tokens":10,"output_tokens_details":{"reasoning_tokens":4},)"
    R"("total_tokens":0}}})"
    "\n\n"
    "data: [DONE]\n\n";

// The empty delta, the second completion of "call_1", the message item and the end marker leave no
// event. The usage line follows from 100 input tokens with 30 cached: 70 remain, and the missing
// total becomes 70 + 10 + 30 = 110.
const std::vector<std::string> kFullEvents = {
    "reasoning_delta text=think",
    "text_delta text=héllo",
    "tool_use_start id=call_1 name=read",
    R"(tool_use_input_delta id=call_1 delta={"p":)",
    "tool_use_input_delta id=call_1 delta=1}",
    R"(tool_use_complete id=call_1 name=read input={"p":1})",
    "tool_use_start id=call_2 name=list",
    "tool_use_complete id=call_2 name=list input={}",
    "usage usage=70/10/30/4/110",
    "stop stop=tool_use",
    "done",
};

// The decoded events must not depend on how the network cuts the body.
TEST(ResponsesStream, SameEventsWhereverTheBodyIsSplit) {
  const Decoded whole = Decode({kFullStream});
  EXPECT_EQ(whole.events, kFullEvents);
  // The telemetry holds the normalized stop reason, unlike the "tool_use" in the stop event.
  EXPECT_EQ(whole.telemetry.stop_reason, "toolUse");
  EXPECT_EQ(whole.telemetry.response_id, "resp_1");
  // Tries each byte offset that leaves two non-empty pieces, including those inside the two-byte
  // "é" and between a carriage return and its newline.
  for (std::size_t i = 1; i < kFullStream.size(); ++i) {
    // An assertion ends the loop at the first bad split, so one defect does not print a failure
    // for every later offset.
    ASSERT_EQ(Decode({kFullStream.substr(0, i), kFullStream.substr(i)}).events, kFullEvents) << "split at " << i;
  }
}

// In the case with calls left open, "z" is added before "a" and finished by its own item event.
// Only "a" is left for the completion, which uses its collected "{}". Errors built from an
// upstream error read "http 0", as they arrive inside an open stream and carry no HTTP status.
TEST(ResponsesStream, EndingsAndFailures) {
  // Built from the shared constant, so rewording that error does not break the table.
  const std::string closed = "error err=" + ErrStreamClosedUnexpectedly.Text();
  struct Case {
    const char* name;
    // A body may lack its last newline; the final line is still decoded, as the case that ends
    // early shows.
    std::string body;
    std::vector<std::string> want;
    // A part of the text the telemetry must hold. Empty means the loop makes no such check, not
    // that nothing was recorded.
    std::string telemetry_error;
  } cases[] = {
      {"[DONE] without completion is an early close", "data: [DONE]\n", {closed}, ""},
      {"body ends early, not recorded",
       R"(data: {"type":"response.output_text.delta","text":"a"})",
       {"text_delta text=a", closed},
       ""},
      {"completion without calls",
       "data:\n"
       R"(data: {"type":"response.completed","response":{}})"
       "\n",
       {"stop stop=end_turn", "done"},
       ""},
      {"service error",
       R"(data: {"type":"error","error":{"type":"server_error","code":"c","message":"boom"}})"
       "\n",
       {"error err=http 0 [server_error/c]: boom"},
       "boom"},
      {"error without payload",
       R"(data: {"type":"error"})"
       "\n",
       {"error err=responses: stream error"},
       "responses: stream error"},
      {"failed",
       R"(data: {"type":"response.failed","response":{"error":{"code":"rate","message":"slow down"}}})"
       "\n",
       {"error err=http 0 [response_failed/rate]: slow down"},
       "slow down"},
      {"failed without error",
       R"(data: {"type":"response.failed"})"
       "\n",
       {"error err=responses: response failed"},
       "responses: response failed"},
      {"incomplete with reason",
       R"(data: {"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"
       "\n",
       {"error err=http 0 [response_incomplete/]: responses: response incomplete: max_output_tokens"},
       ""},
      {"incomplete without reason",
       R"(data: {"type":"response.incomplete","response":{}})"
       "\n",
       {"error err=http 0 [response_incomplete/]: responses: response incomplete"},
       ""},
      {"decode failure", "data: {oops\n", {"error err=responses: decode event: invalid JSON"}, ""},
      {"members of unused events are not checked",
       R"(data: {"type":"response.audio.delta","delta":{"x":1}})"
       "\n"
       R"(data: {"type":"response.completed"})",
       {"stop stop=end_turn", "done"},
       ""},
      {"calls never completed are completed with the completion, in order",
       R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"i2","call_id":"z","name":"b"}})"
       "\n"
       R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"i1","call_id":"a","name":"f"}})"
       "\n"
       R"(data: {"type":"response.function_call_arguments.delta","item_id":"i1","delta":"{}"})"
       "\n"
       R"(data: {"type":"response.output_item.done","item":{"type":"function_call","id":"i2","call_id":"z","name":"b"}})"
       "\n"
       R"(data: {"type":"response.completed","response":{}})"
       "\n",
       {"tool_use_start id=z name=b", "tool_use_start id=a name=f", "tool_use_input_delta id=a delta={}",
        "tool_use_complete id=z name=b input={}", "tool_use_complete id=a name=f input={}", "stop stop=tool_use",
        "done"},
       ""},
      {"tool call without a name",
       R"(data: {"type":"response.output_item.added","item":{"type":"function_call","call_id":"c"}})"
       "\n",
       {"error err=responses: tool call c has no name"},
       ""},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode({c.body});
    EXPECT_EQ(d.events, c.want) << c.name;
    if (!c.telemetry_error.empty()) {
      EXPECT_NE(d.telemetry.error_message.find(c.telemetry_error), std::string::npos) << c.name;
    }
    // Early closes must leave the telemetry error empty, which sets them apart from decode and
    // service failures.
    if (c.want.back() == closed) {
      EXPECT_EQ(d.telemetry.error_message, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillnest::llmclient::responses_test

// The "anthropic" request bodies, base URLs and stream decoding.
#include "pkg/llmclient/anthropic.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/anthropic_stream.h"
#include "pkg/llmclient/telemetry.h"
#include "pkg/llmclient/testing/stream_reader.h"
#include "zarvo/base/error.h"

namespace quillnest::llmclient::anthropic_test {
namespace {

// Checks three things without sending a request: the exact JSON text built for a request, the
// normalised base URL, and the events a decoder makes from a stream body. The payload cases take a
// minimal request, change a copy of it and compare the result with a literal string or with the
// envelope that Body wraps around kHi. The stream cases go through Decode, which feeds a new
// decoder and flattens its events to text with Show, so a whole stream is compared as a list of
// strings. kFullStream and kFullEvents form a pair: a change to one needs the matching change in
// the other.
Request Base() {
  Request r;
  r.model = "m";
  r.user_text = "hi";
  return r;
}

// Starts from a new Base() on each call, so a change made for one table row cannot leak into
// another.
Request With(const std::function<void(Request&)>& f) {
  Request r = Base();
  f(r);
  return r;
}

Message Msg(std::string role, std::vector<Block> blocks) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  return m;
}

// An empty cache string means no cache mark. "ephemeral" is expected to come out as a
// cache_control object on the block.
Block Text(std::string t, std::string cache = "") {
  Block b;
  b.type = "text";
  b.text = std::move(t);
  b.cache_control = std::move(cache);
  return b;
}

// The input is raw JSON text, not a parsed value, which lets a case pass empty or malformed input
// as well as an object.
Block ToolUse(std::string id, std::string name, std::string input) {
  Block b;
  b.type = "tool_use";
  b.tool_use_id = std::move(id);
  b.tool_name = std::move(name);
  b.input = std::move(input);
  return b;
}

Block Image(std::string url) {
  Block b;
  b.type = "image";
  b.image_url = std::move(url);
  return b;
}

// The schema is raw JSON text too. The description is fixed, so the expected bodies of tools built
// here contain "description":"d".
ToolSpec Tool(std::string name, std::string schema, std::string cache = "") {
  ToolSpec t;
  t.name = std::move(name);
  t.description = "d";
  t.input_schema = std::move(schema);
  t.cache_control = std::move(cache);
  return t;
}

// The messages member that Base() produces from its user_text. Changing the text or the block form
// there means changing this string as well.
constexpr std::string_view kHi = R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";

// The middle part lands before the messages and must end with a comma; the tail lands after
// max_tokens and must begin with one. The 4096 is the limit expected when a request sets none, so
// a case that sets max_tokens has to spell out its whole body. Doubled braces are literal braces
// to fmt.
std::string Body(std::string_view middle, std::string_view tail = "") {
  return fmt::format(R"({{"model":"m",{}{},"stream":true,"max_tokens":4096{}}})", middle, kHi, tail);
}

// The comparison is on text, not on parsed JSON, so member order, spacing and omitted members are
// all part of what is checked.
TEST(AnthropicPayload, BodiesAreByteExact) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"minimal", Base(), Body("")},
      {"plain system text, no cache mark; budget and max tokens", With([](Request& r) {
         r.system = "be brief";
         r.max_tokens = 100;
         // The budget becomes a "thinking" object placed after max_tokens. The two numbers are
         // passed on as given, even though the budget of 2048 exceeds the limit of 100.
         r.thinking_budget = 2048;
       }),
       R"({"model":"m","system":[{"type":"text","text":"be brief"}],)" + std::string(kHi) +
           R"(,"stream":true,"max_tokens":100,"thinking":{"type":"enabled","budget_tokens":2048}})"},
      {"only the last system block is cached, whatever the blocks say", With([](Request& r) {
         // Both forms of system prompt are set here. The blocks win, so the word "ignored" must
         // not turn up in the body.
         r.system = "ignored";
         r.system_blocks = {{"text", "a", "ephemeral"}, {"text", "b", ""}, {"text", "c", ""}};
       }),
       Body(R"("system":[{"type":"text","text":"a"},{"type":"text","text":"b"},)"
            R"({"type":"text","text":"c","cache_control":{"type":"ephemeral"}}],)")},
      {"tools: the last and marked ones cached; empty and null-holding schemas", With([](Request& r) {
         // Tool a has an empty schema, which becomes {"type":"object"}, and is cached because it
         // is marked. Tool b is neither marked nor last, so it gets no cache mark; its null
         // "required" is dropped while its null "default" stays, and the members come out sorted.
         // Tool c is cached for being last, and its schema loses its spaces.
         r.tools = {Tool("a", "", "ephemeral"), Tool("b", R"({"type":"object","required":null,"default":null})"),
                    Tool("c", R"({ "type" : "object" })")};
       }),
       Body(
           "",
           R"(,"tools":[)"
           R"({"name":"a","description":"d","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}},)"
           R"({"name":"b","description":"d","input_schema":{"default":null,"type":"object"}},)"
           R"({"name":"c","description":"d","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}])")},
      {"a native tool is a free object with sorted members", With([](Request& r) {
         ToolSpec t;
         t.type = "web_search_20250305";
         t.name = "web_search";
         // The config values are JSON text and are written as JSON, so "5" becomes the number 5
         // and the array is respaced. The cache mark, present because this tool is last, is sorted
         // in among the other members.
         t.native_config = {{"max_uses", "5"}, {"allowed_domains", R"([ "a.org" ])"}};
         r.tools = {t};
       }),
       Body("", R"(,"tools":[{"allowed_domains":["a.org"],"cache_control":{"type":"ephemeral"},)"
                R"("max_uses":5,"name":"web_search","type":"web_search_20250305"}])")},
      {"conversation blocks", With([](Request& r) {
         // Sent in a message with role "tool", which the expected body turns into role "user"; the
         // text moves to the "content" member.
         Block result;
         result.type = "tool_result";
         result.tool_use_id = "t1";
         result.text = "boom";
         result.is_error = true;
         Block thinking;
         thinking.type = "thinking";
         thinking.text = "hmm";
         thinking.signature = "sig";
         // Copied while the signature is still set and then cleared, so the two blocks differ only
         // in that field. The unsigned one is expected to vanish and the signed one to be sent.
         Block unsigned_thinking = thinking;
         unsigned_thinking.signature.clear();
         // Empty text blocks are dropped. The first assistant message holds nothing else and
         // disappears whole, while the empty user message stays with an empty content array. Tool
         // input "" becomes {}, "abc" is not JSON and becomes the string "abc", and the object is
         // compacted. The GIF URL lacks ";base64" but is still sent as a base64 source. With
         // messages set, the "hi" from Base() does not appear.
         r.messages = {
             Msg("user", {Text("look", "ephemeral"), Text(""), Image("data:image/png;base64,AAA"),
                          Image("data:image/gif,BBB"), Image("https://x.org/a.png")}),
             Msg("assistant", {Text("")}),
             Msg("assistant", {unsigned_thinking, thinking, ToolUse("t1", "read", ""), ToolUse("t2", "read", "abc"),
                               ToolUse("t3", "read", R"({ "a" : 1 })")}),
             Msg("tool", {result}),
             Msg("user", {}),
         };
       }),
       R"({"model":"m","messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"look","cache_control":{"type":"ephemeral"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"BBB"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://x.org/a.png"}}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"},)"
       R"({"type":"tool_use","id":"t1","name":"read","input":{}},)"
       R"({"type":"tool_use","id":"t2","name":"read","input":"abc"},)"
       R"({"type":"tool_use","id":"t3","name":"read","input":{"a":1}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true}]},)"
       R"({"role":"user","content":[]}],"stream":true,"max_tokens":4096})"},
      {"only empty assistant messages: an empty array", With([](Request& r) {
         // Both messages are dropped, yet user_text is not used in their place: having messages in
         // the request is what matters, not how many survive.
         r.messages = {Msg("assistant", {}), Msg("assistant", {Text("")})};
       }),
       R"({"model":"m","messages":[],"stream":true,"max_tokens":4096})"},
  };
  for (const auto& c : cases) {
    auto got = BuildAnthropicPayload(c.req);
    // An ASSERT, because *got may be read only when the result holds a value.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Plain words map first: "required" becomes "any", and a word that is not a known mode is taken as
// a tool name. In an object, a non-empty function.name wins over the top-level name, and unrelated
// members such as "extra" are dropped. An object with an empty type, or a tool object that yields
// no name, falls back to its whole text as the tool name, hence the escaped quotes in the last two
// rows.
TEST(AnthropicPayload, ToolChoiceMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"auto", R"({"type":"auto"})"},
      {"none", R"({"type":"none"})"},
      {"required", R"({"type":"any"})"},
      {"read_file", R"({"type":"tool","name":"read_file"})"},
      {R"({"type":"function","function":{"name":"x"}})", R"({"type":"tool","name":"x"})"},
      {R"({"type":"tool","function":{"name":""},"name":"y"})", R"({"type":"tool","name":"y"})"},
      {R"({"type":"any","extra":1})", R"({"type":"any"})"},
      {R"({"type":"custom","name":"z"})", R"({"type":"custom","name":"z"})"},
      {R"({"type":""})", R"({"type":"tool","name":"{\"type\":\"\"}"})"},
      {R"({"type":"tool","function":"x"})", R"({"type":"tool","name":"{\"type\":\"tool\",\"function\":\"x\"}"})"},
  };
  for (const auto& c : cases) {
    auto got = BuildAnthropicPayload(With([&](Request& r) { r.tool_choice = c.in; }));
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, Body("", std::string(R"(,"tool_choice":)") + c.want)) << c.in;
  }
}

// Each request has a single defect, and the full error text is compared, prefix included. The data
// URL fails because without a comma nothing separates the media type from the data.
TEST(AnthropicPayload, RefusesWhatCannotBeSent) {
  Block video;
  video.type = "video";
  struct Case {
    Request req;
    std::string want;
  } cases[] = {
      {With([](Request& r) { r.model.clear(); }), "anthropic: model is required"},
      {With([](Request& r) { r.messages = {Msg("user", {Image("data:image/png;base64")})}; }),
       "anthropic: invalid image URL: invalid data URL: missing comma"},
      {With([&](Request& r) { r.messages = {Msg("user", {video})}; }),
       R"(anthropic: unknown content block type "video")"},
      {With([](Request& r) { r.tools = {Tool("t", "{not json")}; }),
       R"(anthropic: encode request: tool "t" has an invalid input schema)"},
  };
  for (const auto& c : cases) {
    auto got = BuildAnthropicPayload(c.req);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(AnthropicClient, BaseURLEndsInOneV1) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"https://a.org", "https://a.org/v1"},
               {"https://a.org/v1/", "https://a.org/v1"},
               {"https://a.org/v1beta//", "https://a.org/v1beta/v1"},
               {"https://a.org/v1", "https://a.org/v1"}};
  for (const auto& c : cases) EXPECT_EQ(AnthropicClient(c.in, "k").BaseURL(), c.want) << c.in;
}

// One event as a line of text, so whole streams compare at once.
std::string Show(const Event& e) {
  std::string s = e.kind;
  // Empty fields are left out, so an expected string names just the fields that were set, in the
  // fixed order of the calls below.
  auto add = [&](std::string_view tag, const std::string& v) {
    if (!v.empty()) s += fmt::format(" {}={}", tag, v);
  };
  add("text", e.text);
  add("sig", e.signature);
  add("id", e.tool_use_id);
  add("name", e.tool_name);
  add("delta", e.input_delta);
  add("input", e.input);
  add("stop", e.stop_reason);
  // The numbers are input, output, cache creation, cache read and total: "usage=10/1/0/5/16" has 5
  // cached tokens read and none written.
  if (e.usage) {
    s += fmt::format(" usage={}/{}/{}/{}/{}", e.usage->input_tokens, e.usage->output_tokens,
                     e.usage->cache_creation_input_tokens, e.usage->cache_read_input_tokens, e.usage->total_tokens);
  }
  if (e.err) s += " err=" + e.err->Text();
  return s;
}

// The telemetry is a snapshot taken after the last piece was fed and the body was ended.
struct Decoded {
  std::vector<std::string> events;
  RequestTelemetry telemetry;
};

// Feeds `body` to a fresh decoder in the given pieces, as the reader task
// does, and ends it the way the body ends.
Decoded Decode(const std::vector<std::string>& pieces, std::optional<zarvo::base::Error> read_error = std::nullopt) {
  Decoded out;
  // The callback refers to out, and the decoder is given this telemetry. Both are declared before
  // the decoder and are therefore destroyed after it.
  TelemetryState telemetry;
  telemetry.SetStart();
  auto dec = internal::NewAnthropicDecoder([&](Event e) { out.events.push_back(Show(e)); }, telemetry);
  testing::Feed(*dec, pieces, internal::kAnthropicMaxLine, std::move(read_error));
  out.telemetry = telemetry.Snapshot();
  return out;
}

// Mixes framings on purpose: the first event uses CRLF and the rest LF, and only the first two
// carry an "event:" line. The blocks are thinking, text, a tool call with its input in two parts,
// and a tool call with no input at all. The record after message_stop must leave no trace in the
// events.
const std::string kFullStream =
    "event: message_start\r\n"
    R"(data: {"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1,)"
    R"("cache_read_input_tokens":5}}})"
    "\r\n\r\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"let me see"}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})"
    "\n\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"héllo"}})"
    "\n\n"
    R"(data: {"type":"content_block_stop","index":1})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu1","name":"read","input":{}}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"p\":"}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"1}"}})"
    "\n\n"
    R"(data: {"type":"content_block_stop","index":2})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"tu2","name":"list"}})"
    "\n\n"
    R"(data: {"type":"content_block_stop","index":3})"
    "\n\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})"
    "\n\n"
    R"(data: {"type":"message_stop"})"
    "\n\n"
    "data: {\"type\":\"never_read\"}\n\n";

// The ping and the starts of the thinking and text blocks give no event. Totals add up the four
// counts: 10+1+0+5 is 16 at the start and 10+7+0+5 is 22 at the end. The parts {"p": and 1} join
// to {"p":1}, and tu2, which got no input, completes with {}.
const std::vector<std::string> kFullEvents = {
    "usage usage=10/1/0/5/16",
    "reasoning_delta text=let me see",
    "reasoning_delta sig=c2ln",
    "text_delta text=héllo",
    "tool_use_start id=tu1 name=read",
    R"(tool_use_input_delta id=tu1 delta={"p":)",
    "tool_use_input_delta id=tu1 delta=1}",
    R"(tool_use_complete id=tu1 name=read input={"p":1})",
    "tool_use_start id=tu2 name=list",
    "tool_use_complete id=tu2 name=list input={}",
    "usage usage=10/7/0/5/22",
    "stop stop=toolUse",
    "done",
};

// The network may cut a body anywhere, so the events must not depend on the cuts. Trying each
// position covers a cut between CR and LF and one inside the two bytes of "é".
TEST(AnthropicStream, SameEventsWhereverTheBodyIsSplit) {
  const Decoded whole = Decode({kFullStream});
  EXPECT_EQ(whole.events, kFullEvents);
  ASSERT_TRUE(whole.telemetry.usage);
  // The prompt counts from the start of the message survive the closing report.
  EXPECT_EQ(*whole.telemetry.usage,
            (Usage{.input_tokens = 10, .output_tokens = 7, .total_tokens = 22, .cache_read_input_tokens = 5}));
  EXPECT_EQ(whole.telemetry.stop_reason, "toolUse");
  // Starts at 1 and stops before the size, so neither piece is empty. ASSERT ends the loop at the
  // first bad split instead of reporting hundreds of them.
  for (std::size_t i = 1; i < kFullStream.size(); ++i) {
    ASSERT_EQ(Decode({kFullStream.substr(0, i), kFullStream.substr(i)}).events, kFullEvents) << "split at " << i;
  }
  std::vector<std::string> bytes;
  for (char c : kFullStream) bytes.emplace_back(1, c);
  EXPECT_EQ(Decode(bytes).events, kFullEvents);
}

// Each expected list ends with a single "done" or "error", and nothing follows it even if more
// data does. A stop event is not an ending: without message_stop or [DONE] the closed-stream error
// still comes after it. In the open tool block case the completion follows the stop event, because
// it is message_stop that closes the block.
TEST(AnthropicStream, EndingsAndFailures) {
  const std::string closed = "error err=" + ErrStreamClosedUnexpectedly.Text();
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"empty data line is a decode error",
       "data:\n\ndata: {\"type\":\"message_stop\"}\n",
       {"error err=anthropic: decode event: empty payload"}},
      {"[DONE] ends with done", "data: [DONE]\n", {"done"}},
      {"the event name stands in for a missing type", "event: message_stop\ndata: {}\n", {"done"}},
      {"the event name is cleared by a blank line", "event: message_stop\n\ndata: {}\n", {closed}},
      {"unknown stop reason",
       R"(data: {"type":"message_delta","delta":{"stop_reason":"refusal"}})"
       "\n",
       {"stop stop=error", closed}},
      {"body ends early",
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
       {"text_delta text=a", closed}},
      {"service error",
       R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
       "\n",
       {"error err=anthropic: Overloaded"}},
      {"error without payload", "event: error\ndata: {}\n", {"error err=anthropic: error event without payload"}},
      {"wrong member type",
       R"(data: {"type":"content_block_delta","index":"0"})"
       "\n",
       {R"(error err=anthropic: decode event: member "index" is not a JSON integer)"}},
      {"tool call without a name",
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"x"}})"
       "\n",
       {"error err=anthropic: tool call x has no name"}},
      {"input delta without a block is ignored",
       R"(data: {"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{"}})"
       "\n"
       R"(data: {"type":"message_stop"})",
       {"done"}},
      {"a tool block left open is completed at the message's end",
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"w"}})"
       "\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})"
       "\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})"
       "\n"
       R"(data: {"type":"message_stop"})"
       "\n",
       {"tool_use_start id=t name=w", "tool_use_input_delta id=t delta={}", "stop stop=stop",
        "tool_use_complete id=t name=w input={}", "done"}},
      {"usage with only output tokens",
       R"(data: {"type":"message_delta","usage":{"output_tokens":3}})"
       "\ndata: {\"type\":\"message_stop\"}\n",
       {"usage usage=0/3/0/0/3", "done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode({c.body}).events, c.want) << c.name;

  // A read error is passed on with its own text and takes the place of the closed-stream error.
  EXPECT_EQ(Decode({"data: {\"type\":\"ping\"}\n"}, zarvo::base::Error("reset by peer")).events,
            std::vector<std::string>{"error err=reset by peer"});
  // The "data: " prefix puts the line six characters over the limit, whatever the limit is. The
  // payload is not JSON either, so the expected text shows that length is checked before decoding.
  EXPECT_EQ(Decode({"data: " + std::string(internal::kAnthropicMaxLine, 'x') + "\n"}).events,
            std::vector<std::string>{"error err=llmclient: stream line too long"});
}

}  // namespace
}  // namespace quillnest::llmclient::anthropic_test

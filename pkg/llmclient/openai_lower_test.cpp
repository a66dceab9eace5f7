// Chat-completions request lowering: byte-exact bodies, model-family rules
// and the repair of the message list.
#include <gtest/gtest.h>

#include "pkg/llmclient/openai.h"

namespace quillnest::llmclient {
namespace {

Block TextBlock(std::string t) { return Block{.type = "text", .text = std::move(t)}; }
Block ImageBlock(std::string url) { return Block{.type = "image", .image_url = std::move(url)}; }
// `input` is JSON held as text, and the body carries it as an escaped string under "arguments":
// {"path":"a.txt"} goes out as "{\"path\":\"a.txt\"}", and an empty input as "".
Block ToolUse(std::string id, std::string name, std::string input) {
  return Block{
      .type = "tool_use", .tool_use_id = std::move(id), .tool_name = std::move(name), .input = std::move(input)};
}
// The id is what ties a result to its ToolUse block; lowering drops a result whose id matches no
// call.
Block ToolResult(std::string id, std::string text) {
  return Block{.type = "tool_result", .text = std::move(text), .tool_use_id = std::move(id)};
}
// The last member, the message's reasoning, stays empty here, so a "reasoning_content" in an
// expected body comes from the thinking mode and not from the input.
Message Msg(std::string role, std::vector<Block> blocks) { return Message{std::move(role), std::move(blocks), ""}; }

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. The
// streamed error text is evaluated only on failure, so error() is not called on a good body. A
// failed lowering yields "", which the caller's comparison with a body then reports too.
std::string Lower(const Request& r) {
  auto body = LowerOpenAIChat(r);
  EXPECT_TRUE(body) << body.error().Text();
  return body ? *body : std::string();
}

TEST(LowerOpenAIChat, FullConversationByteExact) {
  Request r;
  r.model = "gpt-4o";
  r.system = "You are terse & <brief>.";
  // Two repairs show in the expected body. The result for call_2 has no call and disappears, while
  // call_1 keeps its place behind the assistant message. The last user message goes in as image,
  // text, image and comes out with its text first, then the images in their own order.
  r.messages = {
      Msg("user", {TextBlock("hi")}),
      Msg("assistant", {TextBlock("Let me look."), ToolUse("call_1", "read", R"({"path":"a.txt"})")}),
      Msg("tool", {ToolResult("call_1", "contents"), ToolResult("call_2", "ignored")}),
      Msg("user", {ImageBlock("data:image/png;base64,AAAA"), TextBlock("what is this"), ImageBlock("https://x/y.png")}),
  };
  r.max_tokens = 512;
  // The schema is rewritten on its way out: the null "description" of "path" is dropped and keys
  // are sorted, so "properties" and "required" come before "type".
  r.tools = {ToolSpec{
      .name = "read",
      .description = "Read a file",
      .input_schema =
          R"({"type":"object","properties":{"path":{"type":"string","description":null}},"required":["path"]})"}};
  r.temperature = 0.2;
  r.top_p = 0.9;
  r.seed = 7;
  r.stop = {"END"};
  r.tool_choice = "required";
  r.thinking_budget = 1000;  // not a chat-completions parameter
  EXPECT_EQ(
      Lower(r),
      R"({"model":"gpt-4o","messages":[)"
      R"({"role":"system","content":"You are terse \u0026 \u003cbrief\u003e."},)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":"Let me look.","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]},)"
      R"({"role":"tool","content":"contents","tool_call_id":"call_1"},)"
      R"({"role":"user","content":[{"type":"text","text":"what is this"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}],)"
      R"("stream":true,"max_tokens":512,)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}}],)"
      R"("stream_options":{"include_usage":true},"temperature":0.2,"top_p":0.9,"seed":7,"stop":["END"],"tool_choice":"required"})");
}

// A request without messages or user text still sends one empty user message. In thinking mode a
// call without text gets null content and an empty "reasoning_content". Native config values are
// JSON text, so "5" is written as the number 5, and a schema that does not parse becomes
// {"type":"object"}. With an extra body, keys are sorted at the nested levels too ("content"
// before "role"), and its max_tokens of 100 wins over the typed 10.
TEST(LowerOpenAIChat, SmallRequestsByteExact) {
  struct Case {
    const char* name;
    Request r;
    std::string want;
  } cases[] = {
      {"empty user text", Request{.model = "m"},
       R"({"model":"m","messages":[{"role":"user","content":""}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"thinking tool call",
       Request{.model = "m",
               .reasoning_effort = "high",
               .messages = {Msg("user", {TextBlock("q")}), Msg("assistant", {ToolUse("c1", "f", "")}),
                            Msg("tool", {ToolResult("c1", "r")})}},
       R"({"model":"m","messages":[{"role":"user","content":"q"},)"
       R"({"role":"assistant","content":null,"reasoning_content":"","tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":""}}]},)"
       R"({"role":"tool","content":"r","tool_call_id":"c1"}],"stream":true,"reasoning_effort":"high","stream_options":{"include_usage":true}})"},
      {"empty assistant dropped, bare tool name, native tool, schema fallback",
       Request{.model = "m",
               .messages = {Msg("user", {TextBlock("a")}), Msg("assistant", {ImageBlock("http://i")}),
                            Msg("user", {TextBlock("b")})},
               .tools = {ToolSpec{.name = "search", .type = "web_search", .native_config = {{"max_results", "5"}}},
                         ToolSpec{.name = "t", .description = "d", .input_schema = "not json"}},
               .tool_choice = "lookup"},
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}],"stream":true,)"
       R"("tools":[{"max_results":5,"name":"search","type":"web_search"},)"
       R"({"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object"}}}],)"
       R"("stream_options":{"include_usage":true},"tool_choice":{"type":"function","function":{"name":"lookup"}}})"},
      {"extra body replaces typed members and sorts keys",
       Request{.model = "m", .user_text = "u", .max_tokens = 10, .extra_body = JSONMembers{{"max_tokens", "100"}}},
       R"({"max_tokens":100,"messages":[{"content":"u","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lower(c.r), c.want) << c.name;
}

// A default Request has an empty model, and the whole error text is pinned, prefix included.
TEST(LowerOpenAIChat, EmptyModelFails) {
  EXPECT_EQ(LowerOpenAIChat(Request{}).error().Text(), "openai: model is required");
}

// Plain kimi-k2 defaults to 0.6, while the k2.5, thinking and coding names get 1. The mixed-case
// name shows that matching ignores case, and the 0.3 row that a caller's value beats the default.
TEST(LowerOpenAIChat, KimiTemperatureDefaults) {
  struct Case {
    std::string model;
    std::optional<double> temperature;
    // The member text to look for; empty means the body must hold no temperature.
    std::string want;
  } cases[] = {{"kimi-k2", {}, R"("temperature":0.6)"},        {"kimi-k2.5", {}, R"("temperature":1)"},
               {"Kimi-K2-Thinking", {}, R"("temperature":1)"}, {"kimi-for-coding", {}, R"("temperature":1)"},
               {"kimi-k2", 0.3, R"("temperature":0.3)"},       {"gpt-4o", {}, ""}};
  for (const auto& c : cases) {
    Request r{.model = c.model, .user_text = "x"};
    r.temperature = c.temperature;
    const std::string body = Lower(r);
    // An empty `want` needs its own branch: find("") returns 0 on any body, so the check below
    // would pass without testing anything.
    if (c.want.empty()) {
      EXPECT_EQ(body.find("temperature"), std::string::npos) << c.model;
    } else {
      EXPECT_NE(body.find(c.want), std::string::npos) << c.model << ": " << body;
    }
  }
}

TEST(LowerOpenAIChat, VisionlessModelsGetAnImageMarker) {
  // The marker takes the image's place in block order and joins the text, giving "[image]x" as
  // plain string content. With a model that sees images, text would move ahead of them instead.
  Request r{.model = "deepseek-chat", .messages = {Msg("user", {ImageBlock("http://i"), TextBlock("x")})}};
  EXPECT_NE(Lower(r).find(R"({"role":"user","content":"[image]x"})"), std::string::npos);
  // Only the model changes, so the same messages now keep their image: the rule depends on the
  // exact model, not on the deepseek family as a whole.
  r.model = "deepseek-v4.1-flash";
  EXPECT_NE(Lower(r).find(R"("image_url":{"url":"http://i"})"), std::string::npos);
  EXPECT_TRUE(ModelLacksVision("DeepSeek-Chat"));
  EXPECT_FALSE(ModelLacksVision("deepseek-vision"));
  EXPECT_FALSE(ModelLacksVision("gpt-4o"));
}

// Thinking can come from the model name, the reasoning effort or the extra body. deepseek-chat is
// off by name, and effort "low" turns it on. A "thinking" member counts even with type "disabled",
// whereas "enable_thinking" must be the boolean true: the string "yes" does not count.
TEST(IsOpenAIThinkingMode, Table) {
  struct Case {
    Request r;
    bool want;
  } cases[] = {
      {Request{.model = "deepseek-v3.2"}, true},
      {Request{.model = "deepseek-v4.1-flash"}, true},
      {Request{.model = "deepseek-chat"}, false},
      {Request{.model = "deepseek-chat", .reasoning_effort = "low"}, true},
      {Request{.model = "m", .extra_body = JSONMembers{{"thinking", R"({"type":"disabled"})"}}}, true},
      {Request{.model = "m", .extra_body = JSONMembers{{"chat_template_args", R"({"enable_thinking":true})"}}}, true},
      {Request{.model = "m", .extra_body = JSONMembers{{"chat_template_args", R"({"enable_thinking":"yes"})"}}}, false},
      {Request{.model = "qwen-thinking"}, true},
      {Request{.model = "gpt-4o"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenAIThinkingMode(c.r), c.want) << c.r.model;
}

TEST(ParseToolChoice, Table) {
  // The result is JSON text, so a keyword comes back with its quotes.
  EXPECT_EQ(ParseToolChoice("required"), R"("required")");
  EXPECT_EQ(ParseToolChoice("none"), R"("none")");
  // An object is parsed and written again with sorted keys, which puts "function" before "type".
  EXPECT_EQ(ParseToolChoice(R"({"type":"function","function":{"name":"x"}})"),
            R"({"function":{"name":"x"},"type":"function"})");
  // Any other bare word is taken as a function name; this wrapper is written with "type" first,
  // unlike the sorted object above.
  EXPECT_EQ(ParseToolChoice("grep"), R"({"type":"function","function":{"name":"grep"}})");
}

TEST(SanitizeMoonshotSchema, RefAloneAndFirstItem) {
  const std::string schema =
      R"({"type":"object","properties":{"a":{"$ref":"#/defs/A","description":"x"},"b":{"type":"array","items":[{"type":"string"},{"type":"number"}]}}})";
  // "a" loses the description beside its "$ref", and the items list of "b" shrinks from string and
  // number to the string schema. Keys come out sorted as well.
  EXPECT_EQ(
      SanitizeMoonshotSchema(schema),
      R"({"properties":{"a":{"$ref":"#/defs/A"},"b":{"items":{"type":"string"},"type":"array"}},"type":"object"})");
  // Text that does not parse is returned unchanged; the {"type":"object"} fallback belongs to the
  // lowering of tools, not to this function.
  EXPECT_EQ(SanitizeMoonshotSchema("{bad"), "{bad");
  // The same schema sent through full lowering: the rewrite applies for a Kimi model, and the
  // gpt-4o request below keeps the description next to its "$ref".
  Request kimi{.model = "kimi-k2", .user_text = "x", .tools = {ToolSpec{.name = "t", .input_schema = schema}}};
  EXPECT_NE(Lower(kimi).find(R"("items":{"type":"string"})"), std::string::npos);
  Request other{.model = "gpt-4o", .user_text = "x", .tools = {ToolSpec{.name = "t", .input_schema = schema}}};
  EXPECT_NE(Lower(other).find(R"("$ref":"#/defs/A","description":"x")"), std::string::npos);
}

// The roles and block ids of a message list, for compact comparisons.
std::string Shape(const std::vector<Message>& ms) {
  std::string out;
  for (const auto& m : ms) {
    out += m.role + "(";
    // A block that is not text prints its tool id, so a call or result with an empty id leaves a
    // bare comma, as in "assistant(,)".
    for (const auto& b : m.content) out += b.type == "text" ? "t," : b.tool_use_id + ",";
    // The closing space follows each message, the last one too, which is why the expected shapes
    // end in a space.
    out += ") ";
  }
  return out;
}

// For the displaced result, the input order is call "a", user, result "a"; the result moves up,
// giving assistant, tool, user. When just "a" of the calls "a" and "b" is answered, "b" is cut
// from the message. An assistant message left with neither text nor calls goes entirely, and the
// user messages around it stay separate. An empty id is matched like any other.
TEST(SanitizeOpenAIMessages, RepairsTheToolHistory) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::string want;
  } cases[] = {
      {"trailing call removed",
       {Msg("user", {TextBlock("q")}), Msg("assistant", {ToolUse("a", "f", "{}")})},
       "user(t,) "},
      {"displaced result moved behind its call",
       {Msg("assistant", {ToolUse("a", "f", "{}")}), Msg("user", {TextBlock("q")}),
        Msg("tool", {ToolResult("a", "r")})},
       "assistant(a,) tool(a,) user(t,) "},
      {"orphaned results dropped",
       {Msg("tool", {ToolResult("x", "r")}), Msg("tool", {TextBlock("no result")}), Msg("user", {TextBlock("q")})},
       "user(t,) "},
      {"only the answered call stays",
       {Msg("assistant", {ToolUse("a", "f", "{}"), ToolUse("b", "g", "{}")}), Msg("tool", {ToolResult("a", "r")}),
        Msg("user", {TextBlock("q")})},
       "assistant(a,) tool(a,) user(t,) "},
      {"unanswered calls without text go with their run",
       {Msg("user", {TextBlock("q")}), Msg("assistant", {ToolUse("a", "f", "{}")}), Msg("user", {TextBlock("r")})},
       "user(t,) user(t,) "},
      {"calls with empty ids match and stay",
       {Msg("assistant", {ToolUse("", "f", "{}")}), Msg("tool", {ToolResult("", "r")}), Msg("user", {TextBlock("q")})},
       "assistant(,) tool(,) user(t,) "},
  };
  // A call and its result print the same id, so the role in front is what tells them apart in a
  // shape.
  for (const auto& c : cases) EXPECT_EQ(Shape(SanitizeOpenAIMessages(c.in)), c.want) << c.name;
}

}  // namespace
}  // namespace quillnest::llmclient

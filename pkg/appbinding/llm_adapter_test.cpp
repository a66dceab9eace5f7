// The model route's request adapter, chunk encoder and aggregator.
#include "pkg/appbinding/llm_adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/appbinding/sdk_records.h"
#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/transport/json.h"

namespace quillnest::appbinding {
namespace {

namespace json = boost::json;
namespace zt = zarvo::transport;

json::object Adapted(std::string_view req) {
  zarvo::base::Result<std::string> out = AdaptLLMReq(req);
  EXPECT_TRUE(out) << req << ": " << (out ? "" : out.error().Text());
  return out ? json::parse(*out).as_object() : json::object{};
}

TEST(AdaptLLMReq, TurnsAPluginRequestIntoASessionMessage) {
  const json::object hi = Adapted(R"({"prompt":"hi","__DeadlineAt":123,"__AgentId":"ag"})");
  EXPECT_EQ(hi.at("SessionId").as_string().size(), 36u);
  EXPECT_NE(Adapted(R"({"prompt":"hi"})").at("SessionId"), hi.at("SessionId"));  // a fresh session each time
  EXPECT_EQ(hi.at("AgentId"), "ag");
  EXPECT_TRUE(!hi.contains("Unit") || hi.at("Unit").is_null());
  ASSERT_EQ(hi.at("Messages").as_array().size(), 1u);
  EXPECT_EQ(hi.at("Messages").at(0).at("Role"), "user");
  EXPECT_EQ(hi.at("Messages").at(0).at("Content").at(0).at("Type"), "text");
  EXPECT_EQ(hi.at("Messages").at(0).at("Content").at(0).at("Text"), "hi");
  EXPECT_EQ(hi.find("__DeadlineAt"), hi.end());

  struct Case {
    std::string req;
    std::size_t messages;
  };
  for (const Case& c : std::vector<Case>{{R"({"messages":[],"prompt":"x"})", 1},
                                         {R"({"messages":["a",3,{"content":"b"}]})", 2},
                                         {R"({"messages":[3],"prompt":"x"})", 0},
                                         {R"({})", 0}}) {
    const json::object o = Adapted(c.req);
    const json::value* m = o.if_contains("Messages");
    EXPECT_EQ(m == nullptr || m->is_null() ? 0u : m->as_array().size(), c.messages) << c.req;
  }

  const json::object nums = Adapted(R"({"top_p":0.5,"topP":0.9,"thinking_budget":1024.9})");
  EXPECT_EQ(nums.at("TopP").as_double(), 0.9);
  EXPECT_EQ(nums.at("ThinkingBudget").to_number<int>(), 1024);

  const json::object pinned = Adapted(R"({"model":"m","provider":"p"})");
  EXPECT_EQ(pinned.at("Unit").at("model"), "m");
  EXPECT_EQ(pinned.at("UnitPinned"), true);
  const json::object unpinned = Adapted(R"({"model":"m","provider":"p","unitPinned":false})");
  EXPECT_EQ(unpinned.at("Unit").at("provider"), "p");
  EXPECT_TRUE(!unpinned.contains("UnitPinned") || unpinned.at("UnitPinned") == false);

  const json::object block = Adapted(
      R"({"messages":[{"role":"tool","content":[{"type":"tool_result","tool_use_id":"t1","text":"ok","is_error":true}]}]})");
  const json::value& b = block.at("Messages").at(0).at("Content").at(0);
  EXPECT_EQ(b.at("Type"), "tool_result");
  EXPECT_EQ(b.at("ToolUseId"), "t1");
  EXPECT_EQ(b.at("IsError"), true);

  const json::object tools =
      Adapted(R"({"tools":[{"name":"t","input_schema":{"type":"object"}},{"description":"x"}]})");
  ASSERT_EQ(tools.at("Tools").as_array().size(), 1u);
  EXPECT_EQ(tools.at("Tools").at(0).at("InputSchema"), R"({"type":"object"})");
  const json::object nameless = Adapted(R"({"tools":[{"description":"x"}]})");
  EXPECT_TRUE(!nameless.contains("Tools") || nameless.at("Tools").is_null() || nameless.at("Tools").as_array().empty());

  zarvo::base::Result<std::string> half = AdaptLLMReq(R"({"model":"m"})");
  ASSERT_FALSE(half);
  EXPECT_EQ(
      half.error().Text(),
      R"(llm unit selection needs both provider and model (got model="m" provider=""); omit both for host auto-pick)");
  zarvo::base::Result<std::string> list = AdaptLLMReq("[1]");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("llm adapt: decode: "));
}

TEST(LLMStream, EncodesEachChunkAndFoldsTheAnswer) {
  auto chunk = [](std::string kind, std::string text = "") {
    domain::AggregatorChunk c;
    c.Kind = std::move(kind);
    c.Text = std::move(text);
    return c;
  };
  domain::AggregatorChunk usage = chunk("usage");
  usage.Usage = domain::UsageData{};
  domain::AggregatorChunk stop = chunk("stop");
  stop.StopReason = "end_turn";
  domain::AggregatorChunk tool = chunk("tool_use_complete");
  tool.ToolUseID = "t1";
  tool.ToolName = "f";
  tool.Input = R"({"a":1})";
  const std::vector<domain::AggregatorChunk> chunks = {
      chunk("resolved_unit"), chunk("text_delta", "Hel"), chunk("text_delta", "lo"), tool, usage, stop};
  auto agg = NewLLMAggregator();
  std::vector<std::string> sent;
  for (const auto& c : chunks) {
    zarvo::base::Result<StreamChunkEnvelope> env = EncodeAggregatorChunk(c);
    ASSERT_TRUE(env) << c.Kind;
    sent.push_back(zt::MarshalJSON(*env).value_or("?"));
    ASSERT_TRUE(agg->Push(c));
  }
  EXPECT_EQ(sent.at(0), R"({"kind":"resolved_unit"})");
  EXPECT_EQ(sent.at(1), R"({"kind":"text_delta","data":{"text":"Hel"}})");
  EXPECT_EQ(sent.at(3), R"({"kind":"tool_use_complete","data":{"tool_use_id":"t1","name":"f","input":{"a":1}}})");
  EXPECT_EQ(sent.at(5), R"({"kind":"stop","data":{"stop_reason":"end_turn"}})");
  const json::object out = json::parse(zt::MarshalJSON(agg->Terminal()).value_or("{}")).as_object();
  EXPECT_EQ(out.at("Text"), "Hello");
  EXPECT_TRUE(out.at("Usage").is_object());
  EXPECT_EQ(out.at("ToolCalls").at(0).at("Arguments"), json::parse(R"({"a":1})"));
  EXPECT_EQ(zt::MarshalJSON(NewLLMAggregator()->Terminal()).value_or("?"), R"({"Text":""})");

  domain::AggregatorChunk bad = tool;
  bad.Input = "{not json";
  zarvo::base::Result<StreamChunkEnvelope> refused = EncodeAggregatorChunk(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("llm stream chunk: marshal tool_use_complete: "));
}

}  // namespace
}  // namespace quillnest::appbinding

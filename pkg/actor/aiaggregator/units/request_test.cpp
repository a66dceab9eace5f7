#include "pkg/actor/aiaggregator/units/request.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/llmclient/testing/stream_reader.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aiaggregator {
namespace {

namespace json = boost::json;

CallableUnit RUnit(std::string model, std::string protocol, std::string effort = "") {
  CallableUnit u;
  u.ProviderName = "P";
  u.Model = std::move(model);
  u.Protocol = std::move(protocol);
  u.ReasoningEffort = std::move(effort);
  u.ID = u.Key();
  return u;
}

llmclient::Request Build(const CallableUnit& u, const domain::SendSessionMessageReq& req) {
  static const llmclient::Registry protocols = NewBuiltinRegistry();
  static const nativetools::Registry tools = nativetools::NewDefaultRegistry();
  return BuildLLMRequest(u, req, protocols, tools);
}

std::string Extra(const llmclient::Request& r) {
  if (!r.extra_body) return "none";
  std::string out;
  for (const auto& [k, v] : r.extra_body.value()) out += k + "=" + v + ";";
  return out;
}

TEST(BuildLLMRequestTest, CopiesTheConversation) {
  domain::SendSessionMessageReq req;
  req.System = "sys";
  req.SystemBlocks = {{"text", "block", "ephemeral"}};
  domain::ChatMessage m;
  m.ID = "m1";
  m.Role = "assistant";
  m.ReasoningContent = "hmm";
  domain::ContentBlock b;
  b.Type = "tool_use";
  b.ID = "b1";
  b.ToolUseID = "t1";
  b.ToolName = "read";
  b.Input = "{}";
  b.Recognized = true;
  m.Content = {b};
  req.Messages = {m};
  req.ThinkingBudget = 1024;
  req.ToolChoice = "auto";
  req.SessionID = "s";
  CallableUnit u = RUnit("gpt-x", "openai");
  u.UserAgent = "ua/1";
  u.IsReasoning = true;
  const llmclient::Request r = Build(u, req);
  EXPECT_EQ(r.model, "gpt-x");
  EXPECT_EQ(r.system, "sys");
  ASSERT_EQ(r.system_blocks.size(), 1u);
  EXPECT_EQ(r.system_blocks[0].cache_control, "ephemeral");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].role, "assistant");
  EXPECT_EQ(r.messages[0].reasoning_content, "hmm");
  ASSERT_EQ(r.messages[0].content.size(), 1u);
  EXPECT_EQ(r.messages[0].content[0].tool_use_id, "t1");
  EXPECT_EQ(r.messages[0].content[0].tool_name, "read");
  EXPECT_EQ(r.thinking_budget, 1024);
  EXPECT_EQ(r.tool_choice, "auto");
  EXPECT_EQ(r.user_agent, "ua/1");
  EXPECT_TRUE(r.is_reasoning);
  EXPECT_EQ(r.max_tokens, 0);
  EXPECT_TRUE(r.user_text.empty());
}

TEST(BuildLLMRequestTest, SamplingNumbersOnlyWhenSet) {
  domain::SendSessionMessageReq req;
  llmclient::Request r = Build(RUnit("m", "openai"), req);
  EXPECT_FALSE(r.temperature || r.top_p || r.frequency_penalty || r.presence_penalty || r.seed);
  req.Temperature = 0.5;
  req.TopP = 0.9;
  req.FrequencyPenalty = -1;
  req.PresencePenalty = std::nan("");
  req.Seed = 7;
  r = Build(RUnit("m", "openai"), req);
  EXPECT_EQ(r.temperature, 0.5);
  EXPECT_EQ(r.top_p, 0.9);
  EXPECT_EQ(r.frequency_penalty, -1);
  EXPECT_TRUE(r.presence_penalty && std::isnan(*r.presence_penalty));
  EXPECT_EQ(r.seed, 7);
}

// Thinking switches and reasoning effort per model family.
TEST(BuildLLMRequestTest, ThinkingSwitchesPerModelFamily) {
  struct Case {
    std::string name;
    CallableUnit unit;
    std::string tool_choice;
    std::string request_effort;
    std::string extra;
    std::string effort;
  } cases[] = {
      {"unit effort", RUnit("m", "openai", "high"), "", "", "none", "high"},
      {"request effort wins", RUnit("m", "openai", "high"), "", "low", "none", "low"},
      {"deepseek forced tool", RUnit("DeepSeek-V3.1", "openai", "high"), "read", "", R"(thinking={"type":"disabled"};)",
       ""},
      {"deepseek auto", RUnit("DeepSeek-V3.1", "openai", "high"), "auto", "", "none", "high"},
      {"deepseek none", RUnit("DeepSeek-V3.1", "openai"), "none", "", "none", ""},
      {"deepseek anthropic", RUnit("DeepSeek-V3.1", "anthropic"), "read", "", "none", ""},
      {"deepseek own effort", RUnit("deepseek-v3", "openai"), "read", "medium", "none", "medium"},
      {"deepseek reasoner", RUnit("deepseek-reasoner", "openai"), "read", "", R"(thinking={"type":"enabled"};)", ""},
      {"deepseek r1 on endpoint", RUnit("deepseek-r1", "endpoint"), "", "", "none", ""},
      {"kimi k2.5", RUnit("kimi-k2.5", "openai"), "", "", R"(chat_template_args={"enable_thinking":true};)", ""},
      {"kimi for coding", RUnit("Kimi-For-Coding", "openai"), "", "", R"(chat_template_args={"enable_thinking":true};)",
       ""},
      {"kimi k2 thinking", RUnit("KIMI-K2-Thinking-2.5", "openai"), "", "", "none", ""},
      {"kimi plain", RUnit("kimi-latest", "openai"), "", "", "none", ""},
  };
  for (const Case& c : cases) {
    domain::SendSessionMessageReq req;
    req.ToolChoice = c.tool_choice;
    req.ReasoningEffort = c.request_effort;
    const llmclient::Request r = Build(c.unit, req);
    EXPECT_EQ(Extra(r), c.extra) << c.name;
    EXPECT_EQ(r.reasoning_effort, c.effort) << c.name;
  }
}

TEST(BuildLLMRequestTest, DropsNativeToolsOfAnotherProtocol) {
  const std::optional<domain::ToolSpec> search = nativetools::NewAnthropicProvider()->WebSearch();
  ASSERT_TRUE(search);
  domain::SendSessionMessageReq req;
  req.Tools = {domain::ToolSpec{.Name = "read",
                                .Description = "d",
                                .InputSchema = "{}",
                                .Type = {},
                                .EffectKind = "x",
                                .CallableID = "fs.read",
                                .ServiceName = {},
                                .Stream = false,
                                .NativeConfig = {}},
               *search};
  const llmclient::Request on_openai = Build(RUnit("m", "openai"), req);
  ASSERT_EQ(on_openai.tools.size(), 1u);
  EXPECT_EQ(on_openai.tools[0].name, "read");
  EXPECT_EQ(on_openai.tools[0].input_schema, "{}");
  const llmclient::Request on_anthropic = Build(RUnit("claude-x", "anthropic"), req);
  ASSERT_EQ(on_anthropic.tools.size(), 2u);
  EXPECT_EQ(on_anthropic.tools[1].type, search->Type);
}

TEST(NameRulesTest, ReasoningModels) {
  struct Case {
    std::string model;
    bool reasoning;
  } cases[] = {{"deepseek-r1", true}, {"DeepSeek-R1-Distill", true}, {"deepseek-r1x", false},
               {"o-Thinking", true},  {"my-reasoning-model", true},  {"deepseek-reasoner", true},
               {"gpt-4o", false}};
  for (const Case& c : cases) EXPECT_EQ(IsReasoningModel(c.model), c.reasoning) << c.model;
}

TEST(NameRulesTest, InteractionSubmitTools) {
  const auto tool = [](std::string name, std::string callable) {
    domain::ToolSpec t;
    t.Name = std::move(name);
    t.CallableID = std::move(callable);
    return t;
  };
  EXPECT_FALSE(HasInteractionSubmitTool({}));
  EXPECT_TRUE(HasInteractionSubmitTool({tool("read", ""), tool("Plan_Submit", "")}));
  EXPECT_TRUE(HasInteractionSubmitTool({tool("x", "goal.submit")}));
  EXPECT_FALSE(HasInteractionSubmitTool({tool("x", "agent.plan.submit")}));
}

TEST(NameRulesTest, DisableThinkingOnlyForGlm) {
  llmclient::Request glm{.model = "GLM-4.6"};
  DisableThinkingExtraBody(glm);
  EXPECT_EQ(Extra(glm), R"(thinking={"type":"disabled"};)");
  llmclient::Request other{.model = "gpt"};
  DisableThinkingExtraBody(other);
  EXPECT_EQ(Extra(other), "none");
  llmclient::Request set{.model = "glm-z", .extra_body = llmclient::JSONMembers{{"thinking", R"({"type":"enabled"})"}}};
  DisableThinkingExtraBody(set);
  EXPECT_EQ(Extra(set), R"(thinking={"type":"enabled"};)");
}

// The request built for `unit` from `req` (a user's "hi" added) as the
// provider receives it on the wire; empty, with the test failed, when it
// did not arrive once.
json::object WireBody(const CallableUnit& unit, domain::SendSessionMessageReq req) {
  auto& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  fake.Script(llmclient::testing::ChatScript({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"}));
  domain::ChatMessage m;
  m.Role = "user";
  m.Content = {domain::ContentBlock{.Type = "text", .Text = "hi"}};
  req.Messages = {m};
  const llmclient::Registry protocols = NewBuiltinRegistry();
  auto client = llmclient::NewClient(&protocols, "openai", fake.BaseURL(), "k", "", 0);
  if (!client) {
    ADD_FAILURE() << client.error().Text();
    return {};
  }
  auto stream = (*client)->Stream(wendrel::concurrency::Background(), Build(unit, req));
  if (!stream) {
    ADD_FAILURE() << stream.error().Text();
    return {};
  }
  llmclient::testing::Collect(**stream);
  (void)(*stream)->Close();
  const auto reqs = fake.Requests();
  if (reqs.size() != 1u) {
    ADD_FAILURE() << "requests: " << reqs.size();
    return {};
  }
  return json::parse(reqs[0].body).as_object();
}

TEST(BuildLLMRequestWireTest, DeepSeekForcedToolChoiceReachesTheProvider) {
  domain::SendSessionMessageReq req;
  req.ToolChoice = "read";
  req.Temperature = 0;
  const json::object body = WireBody(RUnit("DeepSeek-V3.1", "openai", "high"), req);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(json::serialize(body.at("thinking")), R"({"type":"disabled"})");
  EXPECT_FALSE(body.contains("reasoning_effort"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body.at("model").as_string(), "DeepSeek-V3.1");
}

TEST(BuildLLMRequestWireTest, KimiThinkingSwitchReachesTheProvider) {
  domain::SendSessionMessageReq req;
  req.TopP = 0.5;
  req.Seed = 3;
  const json::object body = WireBody(RUnit("kimi-k2.5", "openai"), req);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(json::serialize(body.at("chat_template_args")), R"({"enable_thinking":true})");
  EXPECT_EQ(body.at("top_p").as_double(), 0.5);
  EXPECT_EQ(body.at("seed").as_int64(), 3);
  EXPECT_FALSE(body.contains("frequency_penalty"));
  EXPECT_FALSE(body.contains("presence_penalty"));
}

TEST(ConversationMemosTest, OneMemoPerAgentSlotAndTheLeastRecentlyUsedGo) {
  ConversationMemos memos(2);
  const zarvo::base::Time now = zarvo::base::Time::Unix(1000);
  EXPECT_EQ(memos.For("", "primary", now), nullptr);
  const auto a = memos.For("agent-a", "primary", now);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(memos.For("agent-a", "primary", now), a);
  const auto summary = memos.For("agent-a", "summary", now);
  EXPECT_NE(summary, a);
  EXPECT_EQ(memos.For("agent-a", "primary", now), a);   // now the most recently used
  const auto b = memos.For("agent-b", "primary", now);  // the summary memo goes
  EXPECT_EQ(memos.Size(), 2u);
  EXPECT_EQ(memos.For("agent-a", "primary", now), a);
  EXPECT_EQ(memos.For("agent-b", "primary", now), b);
  EXPECT_NE(memos.For("agent-a", "summary", now), summary);
}

TEST(ConversationMemosTest, MemosLeftUnusedGoAtTheNextRequest) {
  ConversationMemos memos(8, std::chrono::minutes(10));
  const zarvo::base::Time start = zarvo::base::Time::Unix(1000);
  const auto quiet = memos.For("agent-quiet", "primary", start);
  const auto busy = memos.For("agent-busy", "primary", start);
  EXPECT_EQ(memos.For("agent-busy", "primary", start.Add(std::chrono::minutes(9))), busy);
  EXPECT_EQ(memos.For("agent-busy", "primary", start.Add(std::chrono::minutes(11))), busy);
  EXPECT_EQ(memos.Size(), 1u);  // the quiet agent's went
  EXPECT_NE(memos.For("agent-quiet", "primary", start.Add(std::chrono::minutes(11))), quiet);
}

TEST(ConversationMemosTest, ASweepLetsQuietMemosGoWithoutARequestAndAClearLetsAllGo) {
  ConversationMemos memos(8, std::chrono::seconds(30));
  const zarvo::base::Time start = zarvo::base::Time::Unix(1000);
  const std::weak_ptr<ConversationMemo> quiet = memos.For("agent-quiet", "primary", start);
  const auto busy = memos.For("agent-busy", "primary", start.Add(std::chrono::seconds(20)));
  memos.Sweep(start.Add(std::chrono::seconds(31)));
  EXPECT_EQ(memos.Size(), 1u);
  EXPECT_TRUE(quiet.expired());  // its memory is given back, not just forgotten
  EXPECT_EQ(memos.For("agent-busy", "primary", start.Add(std::chrono::seconds(40))), busy);

  // At rest every memo goes; a request still holding one keeps it whole.
  const std::weak_ptr<ConversationMemo> other =
      memos.For("agent-other", "primary", start.Add(std::chrono::seconds(41)));
  memos.Clear();
  EXPECT_EQ(memos.Size(), 0u);
  EXPECT_TRUE(other.expired());
  EXPECT_NE(busy->lowering, nullptr);
  EXPECT_NE(memos.For("agent-busy", "primary", start.Add(std::chrono::seconds(42))), busy);
}

// One agent's conversation, request by request through the pool's memos,
// against the same requests built and lowered without them, while the
// history grows, is compacted and undone, and the unit switches between
// providers and models whose rules change the body: with the messages in
// the request, and handed shared as an agent hands them (the same message
// objects from one request to the next).
TEST(ConversationMemosTest, AConversationsBodiesMatchTheBodiesBuiltFromScratch) {
  static const llmclient::Registry protocols = NewBuiltinRegistry();
  static const nativetools::Registry tools = nativetools::NewDefaultRegistry();
  ConversationMemos memos;
  ConversationMemos shared_memos;
  domain::SharedMessages history;
  domain::SendSessionMessageReq req;
  req.AgentID = "agent-1";
  req.SlotKind = "primary";
  req.System = "You write files.";
  auto text = [](std::string role, std::string t) {
    domain::ChatMessage m;
    m.Role = std::move(role);
    m.Content.push_back(domain::ContentBlock{.Type = "text", .Text = std::move(t)});
    return m;
  };
  auto turn = [&](int t) {
    domain::ChatMessage user = text("user", "Write file " + std::to_string(t));
    if (t % 4 == 0)
      user.Content.push_back(domain::ContentBlock{.Type = "image", .ImageURL = "data:image/png;base64,AA"});
    history.push_back(std::make_shared<const domain::ChatMessage>(std::move(user)));
    const std::string id = "call_" + std::to_string(t);
    domain::ChatMessage call;
    call.Role = "assistant";
    call.ReasoningContent = t % 3 == 0 ? "thinking it over" : "";
    call.Content.push_back(domain::ContentBlock{
        .Type = "tool_use", .ToolUseID = id, .ToolName = "project-write", .Input = R"({"path":"f.txt"})"});
    history.push_back(std::make_shared<const domain::ChatMessage>(std::move(call)));
    domain::ChatMessage result;
    result.Role = "tool";
    result.Content.push_back(domain::ContentBlock{.Type = "tool_result", .Text = "written", .ToolUseID = id});
    history.push_back(std::make_shared<const domain::ChatMessage>(std::move(result)));
    history.push_back(
        std::make_shared<const domain::ChatMessage>(text("assistant", "Written " + std::to_string(t) + ".")));
  };
  const CallableUnit units[] = {RUnit("gpt-4o", "openai"), RUnit("kimi-k2.5", "openai"),
                                RUnit("deepseek-chat", "openai"), RUnit("gpt-4o", "openai", "high")};
  int checked = 0;
  for (int t = 1; t <= 120; ++t) {
    turn(t);
    if (t % 30 == 0) {  // compaction
      domain::SharedMessages kept(history.end() - 8, history.end());
      history = domain::Share({text("user", "Summary."), text("assistant", "Understood.")});
      history.insert(history.end(), kept.begin(), kept.end());
    }
    if (t % 17 == 0) history.resize(history.size() - 4);  // undo
    req.Messages = domain::Copies(history);
    const CallableUnit& unit = units[(t / 25) % std::size(units)];
    const auto want = llmclient::LowerOpenAIChat(BuildLLMRequest(unit, req, protocols, tools));
    ASSERT_TRUE(want);
    for (int again = 0; again < 2; ++again) {
      const llmclient::Request built =
          BuildConversationRequest(unit, req, req.Messages, protocols, tools, memos, zarvo::base::Time::Unix(1000 + t));
      ASSERT_NE(built.memo, nullptr);
      const auto got = llmclient::LowerOpenAIChat(built);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, *want) << "turn " << t << " on " << unit.Model;
      const llmclient::Request handed = BuildConversationRequest(unit, req, history, protocols, tools, shared_memos,
                                                                 zarvo::base::Time::Unix(1000 + t));
      ASSERT_NE(handed.kept, nullptr);
      ASSERT_EQ(handed.kept->size(), history.size());
      const auto got_handed = llmclient::LowerOpenAIChat(handed);
      ASSERT_TRUE(got_handed);
      ASSERT_EQ(*got_handed, *want) << "turn " << t << " on " << unit.Model << ", shared";
    }
    ++checked;
  }
  EXPECT_EQ(checked, 120);
}

}  // namespace
}  // namespace quillnest::aiaggregator

// The dispatch phase through the real AI manager and pool actor, whose model
// calls go to the loopback fake provider.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/context/prompt_assembly.h"
#include "pkg/actor/agent/dispatch/dispatch_retry.h"
#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/turn/forced_dispatch.h"
#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/testing/through_pool.h"
#include "pkg/actor/agent/testing/planner_actor.h"
#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/domain/handed_messages.h"
#include "pkg/domain/step_fold.h"
#include "pkg/llmclient/health.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::turn {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using llmclient::testing::ChatScript;
using llmclient::testing::FakeProvider;
using llmclient::testing::IgnoresForcedToolChoiceScript;
using llmclient::testing::TwoToolCallsScript;
using wendrel::app::testing::Booted;
using wendrel::app::testing::Journal;

class DispatchThroughPoolTest : public ::testing::Test {
 protected:
  DispatchThroughPoolTest() {
    fake.Reset();
    session = *b.app->SpawnGatewaySession("client");
    manager = b.app->LookupService(aimanager::kServiceName);
    ctx = testing::SpawnPlannerActor(b, "agent");
  }

  std::string Call(std::string_view call_id, const zs::Any& payload) {
    return testing::CallAsAdmin(b, session, manager, call_id, payload);
  }

  // A provider at the fake provider and a pool "p" over one of its models.
  void Pool(const std::string& provider) {
    ASSERT_EQ(Call(aimanager::kCallProviderConfigure, testing::ProviderAtFake(fake, provider)), "ok");
    ASSERT_EQ(Call(aimanager::kCallAggregatorConfigure, testing::PoolOverFake(fake, provider)), "ok");
    pool_ref = testing::AwaitPool(b, mu, root, actors);
    ASSERT_TRUE(pool_ref);
  }

  std::unique_ptr<TurnEngine> Engine(dispatch::DispatchRetryStrategy strategy = nullptr) {
    TurnEngineSetup s;
    s.dispatch_retry_strategy = std::move(strategy);
    s.suppress_event_emit = true;  // the stand-in agent publishes no step events
    s.hooks = folding_agent.Hooks();
    s.turn_id = "t1";
    s.workspace_id = "w1";
    s.agent_id = "a1";
    s.start_req.TurnID = "t1";
    domain::ChatMessage m;
    m.ID = "m1";
    m.Role = "user";
    domain::ContentBlock text;
    text.Type = "text";
    text.Text = "hello";
    m.Content.push_back(text);
    s.start_req.CompiledContext.Messages = {m};
    s.phases.dispatch = MakeDispatchPhase({});
    return std::make_unique<TurnEngine>(std::move(s));
  }

  // A name no other test of this process uses: unit health is process-wide.
  static std::string Unique(std::string_view base) {
    static std::atomic<int> n{0};
    return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(n++);
  }

  persist::testing::TempDir tmp;
  FakeProvider& fake = FakeProvider::Shared();
  std::mutex mu;
  std::vector<std::shared_ptr<aiaggregator::Actor>> actors;  // guarded by mu
  wa::ContextPtr root;                                       // guarded by mu
  wa::RefPtr session, manager, pool_ref;
  std::vector<domain::Step> steps;  // guarded by mu
  std::int64_t step_seq = 0;        // guarded by mu
  wa::ContextPtr ctx;
  // The agent of the engines: the pool answers every slot ...
  struct PoolAgent : agent::testing::NoTurnAgent {
    explicit PoolAgent(DispatchThroughPoolTest& t) : t(t) {}
    std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr&, const domain::ModelSlot&) override {
      return {{t.pool_ref, domain::ModelUnit{}}};
    }
    DispatchThroughPoolTest& t;
  };
  // ... and, for Engine(), the steps fold as the page folds the turn's
  // step events.
  struct FoldingAgent final : PoolAgent {
    using PoolAgent::PoolAgent;
    void OnStepEvent(const domain::StepEvent& e) override {
      std::lock_guard lk(t.mu);
      domain::FoldStepEvent(t.steps, t.step_seq, e, {});
    }
  };
  PoolAgent pool_agent{*this};
  FoldingAgent folding_agent{*this};
  // Last, so that the container stops before the state its actors use goes.
  Booted b{{wendrel::app::WithRootActor([this] {
    auto r = std::make_shared<wendrel::app::testing::ScriptedActor>("root", std::make_shared<Journal>());
    r->on_init = [this](const wa::ContextPtr& c) -> zb::Status {
      {
        std::lock_guard lk(mu);
        root = c;
      }
      if (zb::Status st = testing::SpawnManager(c, tmp.path(), mu, actors); !st) return st;
      return {};
    };
    return r;
  })}};
};

TEST_F(DispatchThroughPoolTest, AFinalAnswerCompletesTheTurnWithTheUnitThePoolChose) {
  const std::string provider = Unique("final");
  Pool(provider);
  fake.Script(ChatScript({R"({"choices":[{"index":0,"delta":{"content":"All done."}}]})",
                          R"({"choices":[],"usage":{"prompt_tokens":30,"completion_tokens":4,"total_tokens":34}})",
                          R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  auto engine = Engine();
  engine->Run(ctx);
  ASSERT_EQ(engine->LoopState(), TurnLoopState::kCompleted) << engine->TurnError();
  EXPECT_EQ(engine->History().Messages().back().Content.at(0).Text, "All done.");
  const domain::AgentTurnCompleteReq delta = engine->GetDelta();
  ASSERT_EQ(delta.Turn.RequestStats.size(), 1u);
  EXPECT_EQ(delta.Turn.RequestStats[0].ID, "t1-1");
  EXPECT_EQ(delta.Turn.RequestStats[0].Provider, provider);
  EXPECT_EQ(delta.Turn.RequestStats[0].Model, "m1");
  EXPECT_EQ(delta.Turn.RequestStats[0].Usage->InputTokens, 30);
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_NE(fake.Requests()[0].body.find("hello"), std::string::npos);
  // The pool took the messages the request went without.
  EXPECT_EQ(domain::HandedMessages::Process().Waiting(), 0u);
}

TEST_F(DispatchThroughPoolTest, AToolCallReachesTheAuditWithItsArguments) {
  Pool(Unique("tools"));
  fake.Script(ChatScript(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"a.txt\"}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));
  auto engine = Engine();
  engine->InitTurnContext(ctx->Lifecycle());
  engine->InitHistoryFromCompiledContext(ctx);
  TurnPhase phase = MakeDispatchPhase({});
  ASSERT_TRUE(phase(*engine, ctx, "t1"));
  EXPECT_EQ(engine->LoopState(), TurnLoopState::kAudit);
  const domain::ChatMessage last = engine->History().Messages().back();
  ASSERT_EQ(last.Content.size(), 1u);
  EXPECT_EQ(last.Content[0].Type, "tool_use");
  EXPECT_EQ(last.Content[0].ToolName, "read_file");
  EXPECT_EQ(last.Content[0].Input, R"({"path":"a.txt"})");
}

// The agent's own assembly of the system prompt, through a pool whose
// provider takes system blocks: every instruction and hot block goes out as
// its own block, and only the last carries the cache mark.
TEST_F(DispatchThroughPoolTest, TheSystemPromptGoesOutAsBlocksWithOneCacheMark) {
  const std::string provider = Unique("blocks");
  domain::AIManagerProviderConfigureReq prov = testing::ProviderAtFake(fake, provider);
  prov.Kind = "anthropic";
  ASSERT_EQ(Call(aimanager::kCallProviderConfigure, prov), "ok");
  domain::AIManagerAggregatorConfigureReq pool = testing::PoolOverFake(fake, provider);
  pool.Units[0].Protocol = "anthropic";
  ASSERT_EQ(Call(aimanager::kCallAggregatorConfigure, pool), "ok");
  pool_ref = testing::AwaitPool(b, mu, root, actors);
  ASSERT_TRUE(pool_ref);
  fake.Script(
      R"({"frames":[)"
      R"({"event":"message_start","data":{"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}}},)"
      R"({"event":"content_block_start","data":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}},)"
      R"({"event":"content_block_delta","data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}}},)"
      R"({"event":"content_block_stop","data":{"type":"content_block_stop","index":0}},)"
      R"({"event":"message_delta","data":{"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}}},)"
      R"({"event":"message_stop","data":{"type":"message_stop"}}]})");

  TurnEngineSetup s;
  s.turn_id = "t1";
  s.start_req.TurnID = "t1";
  s.suppress_event_emit = true;
  domain::ChatMessage m;
  m.ID = "m1";
  m.Role = "user";
  domain::ContentBlock text;
  text.Type = "text";
  text.Text = "hello";
  m.Content.push_back(text);
  domain::CompiledContext& cc = s.start_req.CompiledContext;
  cc.Messages = {m};
  cc.Instructions =
      domain::CompiledInstructions{{"You code.", "Be careful."}, {"Environment:\nCurrent date: 2026-01-02"}};
  domain::ContentBlock hot;
  hot.Type = "text";
  hot.Text = "## Conversable Agents";
  cc.HotContext = {hot};
  s.hooks = pool_agent.Hooks();
  DispatchPhaseOptions o;
  o.assemble_system_prompt = context::AssembleSystemPrompt;
  s.phases.dispatch = MakeDispatchPhase(o);
  auto engine = std::make_unique<TurnEngine>(std::move(s));
  engine->Run(ctx);
  ASSERT_EQ(engine->LoopState(), TurnLoopState::kCompleted) << engine->TurnError();
  const std::vector<llmclient::testing::RecordedRequest> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& body = reqs[0].body;
  EXPECT_NE(body.find(R"("system":[{"type":"text","text":"You code."},{"type":"text","text":"Be careful."},)"
                      R"({"type":"text","text":"Environment:\nCurrent date: 2026-01-02"},)"
                      R"({"type":"text","text":"## Conversable Agents","cache_control":{"type":"ephemeral"}}])"),
            std::string::npos)
      << body;
  // One mark in the system prompt (the client marks its last tool apart).
  const std::size_t from = body.find(R"("system":[)");
  const std::size_t to = body.find(R"(],"messages")", from);
  ASSERT_NE(to, std::string::npos) << body;
  const std::string system = body.substr(from, to - from);
  std::size_t marks = 0;
  for (std::size_t at = system.find("cache_control"); at != std::string::npos;
       at = system.find("cache_control", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 1u) << system;
}

std::string Content(std::string_view text) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})";
}
constexpr std::string_view kStop = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";

// The default retry decisions without their back-off, so that the attempts
// follow each other at once.
dispatch::RetryDecision NoWait(int attempt, const zb::Error& err) {
  dispatch::RetryDecision d = dispatch::DefaultDispatchRetryDecision(attempt, err, {});
  d.delay = {};
  return d;
}

// A provider that cuts its streams midway: each attempt after a cut replaces
// what the cut one showed, and when every attempt is cut (the unit cooling
// down after enough of them) the turn's error names the cut, not the unit
// kept out.
TEST_F(DispatchThroughPoolTest, ARetryReplacesACutAttemptsTextAndTheErrorNamesTheCut) {
  struct Case {
    const char* name;
    int cuts;
    bool answers;
  } cases[] = {{"cut twice, then answered", 2, true}, {"cut every time", 6, false}};
  const std::string provider = Unique("cut");
  Pool(provider);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    llmclient::ClearProvider(provider);
    fake.Reset();
    for (int i = 0; i < c.cuts; ++i)
      fake.Script(ChatScript({Content("this answer is ")}, false, R"("disconnect":true)"));
    if (c.answers) fake.Script(ChatScript({Content("the whole answer."), std::string(kStop)}));
    {
      std::lock_guard lk(mu);
      steps.clear();
    }
    auto engine = Engine(NoWait);
    engine->Run(ctx);
    std::string shown;
    {
      std::lock_guard lk(mu);
      for (const domain::Step& st : steps) {
        for (const domain::ContentBlock& b : st.Content) shown += b.Text;
      }
    }
    if (c.answers) {
      ASSERT_EQ(engine->LoopState(), TurnLoopState::kCompleted) << engine->TurnError();
      EXPECT_EQ(shown, "the whole answer.");
      continue;
    }
    EXPECT_EQ(engine->LoopState(), TurnLoopState::kFailed);
    EXPECT_EQ(shown.find("this answer is this answer is"), std::string::npos) << shown;
    const std::string error = engine->TurnError();
    // The connection dropped midway is what the client saw last.
    ASSERT_NE(error.find("unexpected EOF"), std::string::npos) << error;
    EXPECT_LT(error.find("unexpected EOF"), error.find(dispatch::kUnitsKeptOutText)) << error;
  }
}

// A 429 naming its wait: the turn sits out a short one and is answered once
// the wait is over, the unit resting no longer than the provider asked; a
// wait beyond what a turn sits out fails the turn at once, naming it.
TEST_F(DispatchThroughPoolTest, ARateLimitsWaitIsSatOutWhenShortAndNamedWhenLong) {
  struct Case {
    const char* retry_after;
    bool answered;
  } cases[] = {{"1", true}, {"3600", false}};
  const std::string provider = Unique("limited");
  Pool(provider);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    llmclient::ClearProvider(provider);
    fake.Reset();
    fake.Script(std::string(R"({"status":429,"headers":{"Retry-After":")") + c.retry_after +
                R"("},"body":"{\"error\":{\"message\":\"slow down\"}}"})");
    fake.Script(ChatScript({Content("answered."), std::string(kStop)}));
    auto engine = Engine();
    engine->Run(ctx);
    if (!c.answered) {
      EXPECT_EQ(engine->LoopState(), TurnLoopState::kFailed);
      EXPECT_NE(engine->TurnError().find("retry after 3600s"), std::string::npos) << engine->TurnError();
      EXPECT_NE(engine->TurnError().find("http 429"), std::string::npos) << engine->TurnError();
      EXPECT_EQ(fake.Requests().size(), 1u);
      continue;
    }
    ASSERT_EQ(engine->LoopState(), TurnLoopState::kCompleted) << engine->TurnError();
    EXPECT_EQ(engine->History().Messages().back().Content.at(0).Text, "answered.");
    EXPECT_EQ(fake.Requests().size(), 2u);
  }
}

// A task card's closing call through the pool: the provider is asked with
// the contract's tool forced, and answers that are not exactly one call
// fail the turn.
TEST_F(DispatchThroughPoolTest, AForcedClosingCallFailsOnTextOrTwoCalls) {
  Pool(Unique("forced"));
  const struct {
    std::string forced_answer;
    std::string error;
  } cases[] = {
      {IgnoresForcedToolChoiceScript("Here is my report."),
       "forced IO dispatch for card \"c\": forced dispatch produced no tool call (provider ignored forced "
       "ToolChoice)"},
      {TwoToolCallsScript("report_submit"),
       "forced IO dispatch for card \"c\": forced dispatch produced 2 tool calls, want exactly 1"},
  };
  for (const auto& c : cases) {
    fake.Reset();
    fake.Script(IgnoresForcedToolChoiceScript("All done."));
    fake.Script(c.forced_answer);
    TurnEngineSetup s;
    s.turn_id = "t1";
    s.start_req.TurnID = "t1";
    s.suppress_event_emit = true;  // the stand-in agent publishes no step events
    domain::ChatMessage m;
    m.ID = "m1";
    m.Role = "user";
    domain::ContentBlock text;
    text.Type = "text";
    text.Text = "write the report";
    m.Content.push_back(text);
    s.start_req.CompiledContext.Messages = {m};
    dispatch::ForcedIOContract contract;
    contract.card_id = "c";
    contract.callable = "project.report_submit";
    contract.tool.Name = "report_submit";
    contract.tool.CallableID = "project.report_submit";
    contract.tool.InputSchema = R"({"type":"object","properties":{}})";
    // A card may only close with a tool the turn offers.
    s.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{{contract.tool}};
    // The card owes its closing call.
    struct Closing final : PoolAgent {
      Closing(DispatchThroughPoolTest& t, dispatch::ForcedIOContract contract)
          : PoolAgent(t), contract(std::move(contract)) {}
      zb::Result<std::optional<dispatch::ForcedIOContract>> ClosingContract(const wa::ContextPtr&) override {
        return std::optional<dispatch::ForcedIOContract>(contract);
      }
      const dispatch::ForcedIOContract contract;
    } closing(*this, contract);
    s.hooks = closing.Hooks();
    auto key = std::make_shared<const DispatchStateKey>();
    ForcedDispatch forced = MakeForcedDispatch({}, key);
    DispatchPhaseOptions o;
    o.maybe_enter_forced_dispatch = forced.maybe_enter;
    s.phases.dispatch = MakeDispatchPhase(o, key);
    s.phases.forced_dispatch = forced.phase;
    auto engine = std::make_unique<TurnEngine>(std::move(s));
    engine->Run(ctx);
    EXPECT_EQ(engine->LoopState(), TurnLoopState::kFailed);
    EXPECT_EQ(engine->TurnError(), c.error);
    const std::vector<llmclient::testing::RecordedRequest> reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body.find("tool_choice"), std::string::npos);
    EXPECT_NE(reqs[1].body.find(R"("tool_choice":{"function":{"name":"report_submit"},"type":"function"})"),
              std::string::npos)
        << reqs[1].body;
  }
}

}  // namespace
}  // namespace quillnest::agent::turn

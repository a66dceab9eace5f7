// A turn through the real AI manager and pool actor, whose model calls go
// to the loopback fake provider, with a fake project actor: the model asks
// to write a file, the user allows it, the project writes it, and the next
// answer ends the turn.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/turn/execute_phase.h"
#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/testing/through_pool.h"
#include "pkg/actor/agent/testing/planner_actor.h"
#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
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
using wendrel::app::testing::Booted;
using wendrel::app::testing::Journal;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

// The argument record of the fake "project.write" handler. Confirm starts false, and the scripted
// tool arguments carry only Path and Content, so a true value in a recorded write was put there
// after the model made its call.
struct E2EWriteReq {
  std::string Path;
  std::string Content;
  bool Confirm = false;
};
ZARVO_RECORD(E2EWriteReq, "agenttest", ZARVO_FIELD(Path, "Path", ""), ZARVO_FIELD(Content, "Content", ""),
             ZARVO_FIELD(Confirm, "Confirm", ""));

struct E2EReadReq {
  std::string Path;
};
ZARVO_RECORD(E2EReadReq, "agenttest", ZARVO_FIELD(Path, "Path", ""));

// The agent of a turn in the "permission" mode whose pool answers every
// slot and whose user allows every request.
struct AllowingAgent final : agent::testing::NoTurnAgent {
  explicit AllowingAgent(wa::RefPtr pool) : pool(std::move(pool)) {}
  std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr&, const domain::ModelSlot&) override {
    return {{pool, domain::ModelUnit{}}};
  }
  std::optional<std::string> LivePermissionMode() override { return "permission"; }
  // Answers from inside the event callback, so the request is settled while the engine is still
  // running the turn. Other event kinds are ignored, and the event is stored before the answer is
  // given.
  void OnStepEvent(const domain::StepEvent& e) override {
    if (e.Kind != "step.interaction_requested") return;
    requests.push_back(e);
    engine->ReceiveAnswer(e.RequestID, R"({"allowed":true})");
  }
  wa::RefPtr pool;
  // Not owned, and null until the test sets it: the engine is built from a setup that already
  // holds this agent's hooks, so the agent has to exist first. OnStepEvent dereferences it without
  // a check.
  TurnEngine* engine = nullptr;
  std::vector<domain::StepEvent> requests;
};

// Boots an app whose root actor spawns the AI manager and a fake project actor, then opens a
// gateway session for admin calls and a planner actor whose context the engine runs on. Each test
// calls Pool first, queues its model answers on the fake provider and runs one turn.
class ExecuteThroughPoolTest : public ::testing::Test {
 protected:
  ExecuteThroughPoolTest() {
    // The provider is one shared instance for the whole process, while the tests make claims about
    // the requests of their own turn.
    fake.Reset();
    session = *b.app->SpawnGatewaySession("client");
    manager = b.app->LookupService(aimanager::kServiceName);
    ctx = testing::SpawnPlannerActor(b, "agent", [](const wa::ContextPtr& c) -> zb::Status {
      return c->RegisterEventKind("step", zs::Any(domain::StepEvent{}));
    });
  }

  std::string Call(std::string_view call_id, const zs::Any& payload) {
    return testing::CallAsAdmin(b, session, manager, call_id, payload);
  }

  // The provider is configured before the aggregator that is built over it under the same name.
  // The gtest ASSERT macros need a function returning void, so the pool's reference is left in
  // pool_ref instead of being returned.
  void Pool(const std::string& provider) {
    ASSERT_EQ(Call(aimanager::kCallProviderConfigure, testing::ProviderAtFake(fake, provider)), "ok");
    ASSERT_EQ(Call(aimanager::kCallAggregatorConfigure, testing::PoolOverFake(fake, provider)), "ok");
    pool_ref = testing::AwaitPool(b, mu, root, actors);
    ASSERT_TRUE(pool_ref);
  }

  persist::testing::TempDir tmp;
  FakeProvider& fake = FakeProvider::Shared();
  std::mutex mu;
  std::vector<std::shared_ptr<aiaggregator::Actor>> actors;  // guarded by mu
  wa::ContextPtr root;                                       // guarded by mu
  std::vector<E2EWriteReq> writes;                           // guarded by mu
  wa::RefPtr session, manager, pool_ref;
  wa::ContextPtr ctx;
  // Last, so that the container stops before the state its actors use goes.
  Booted b{{wendrel::app::WithRootActor([this] {
    auto r = std::make_shared<wendrel::app::testing::ScriptedActor>("root", std::make_shared<Journal>());
    // This callback and the handlers below use members declared above b, which are constructed
    // before it and destroyed after it.
    r->on_init = [this](const wa::ContextPtr& c) -> zb::Status {
      {
        // The lock covers only this assignment. SpawnManager is handed the same mutex, and
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lk(mu);
        root = c;
      }
      if (zb::Status st = testing::SpawnManager(c, tmp.path(), mu, actors); !st) return st;
      auto project = Scripted("project", std::make_shared<Journal>(), [this](wa::testing::ScriptedActor& a) {
        a.on_start = [this](const wa::ContextPtr& pc) -> zb::Status {
          // Touches no disk: it records the request under mu and returns text such as "wrote
          // a.txt", which the test later looks for in the tool result.
          MustRegister(pc, "project.write", [this](wa::PureContextPtr, E2EWriteReq req) -> zb::Result<std::string> {
            std::lock_guard lk(mu);
            writes.push_back(req);
            return std::string("wrote " + req.Path);
          });
          MustRegister(pc, "project.read", [](wa::PureContextPtr, E2EReadReq) -> zb::Result<std::string> {
            return zb::Fail(std::string("[warning] file not found"));
          });
          return pc->RegisterDomain("project").Expose();
        };
      });
      if (auto made = c->Spawn(project.WithRole("system"), "project"); !made) return zb::Fail(made.error());
      return {};
    };
    return r;
  })}};
};

TEST_F(ExecuteThroughPoolTest, TheUserAllowsAWriteAndTheTurnCompletes) {
  Pool("e2e-write");
  // The first answer streams one tool call in pieces: the id and name with empty arguments, then
  // the arguments with only index 0 to tie them to that call, then the finish reason.
  fake.Script(ChatScript(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"project_write","arguments":""}}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"Path\":\"a.txt\",\"Content\":\"one\\ntwo\\n\"}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));
  // The second model call gets this text answer. Its usage arrives in a chunk with an empty
  // choices list, ahead of the finish reason.
  fake.Script(ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Written."}}]})",
                          R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":3,"total_tokens":43}})",
                          R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));

  TurnEngineSetup s;
  s.turn_id = "t1";
  s.agent_id = "a1";
  s.project_id = "p1";
  s.start_req.TurnID = "t1";
  domain::ChatMessage m;
  m.ID = "m1";
  m.Role = "user";
  domain::ContentBlock text;
  text.Type = "text";
  text.Text = "write a.txt";
  m.Content.push_back(text);
  s.start_req.CompiledContext.Messages = {m};
  domain::ToolSpec write;
  // Name is what the model calls, while CallableID is the handler registered by the project actor,
  // so "project_write" has to be mapped to "project.write".
  write.Name = "project_write";
  write.CallableID = "project.write";
  write.ServiceName = "project";
  write.EffectKind = "mutating";
  write.InputSchema = R"({"type":"object","properties":{"Path":{"type":"string"},"Content":{"type":"string"}}})";
  s.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{{write}};
  AllowingAgent agent(pool_ref);
  s.hooks = agent.Hooks();
  // A reference, not a copy, so it shows the requests that are added during Run.
  const std::vector<domain::StepEvent>& requests = agent.requests;
  s.phases.dispatch = MakeDispatchPhase({});
  s.phases.execute = MakeExecutePhase({});
  // The setup is moved away here, so its hooks and phases must be filled in before. The agent is
  // declared earlier than the engine and therefore outlives it.
  TurnEngine engine(std::move(s));
  // Must come before Run, because the permission request is answered through this pointer.
  agent.engine = &engine;
  engine.Run(ctx);

  ASSERT_EQ(engine.LoopState(), TurnLoopState::kCompleted) << engine.TurnError();
  ASSERT_EQ(requests.size(), 1u);
  // The id joins the turn id, the word "permission" and the model's call id: "t1", "permission",
  // "call_1".
  EXPECT_EQ(requests[0].StepID, "t1-permission-call_1");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Path, "a.txt");
    // The model never sent Confirm, so this shows that the flag was added on the way to the
    // project actor.
    EXPECT_TRUE(writes[0].Confirm);
  }
  // Without this flag the checks inside the loop would pass unnoticed if the history held no
  // result for call_1.
  bool saw_result = false;
  for (const domain::ChatMessage& h : engine.History().Messages()) {
    for (const domain::ContentBlock& blk : h.Content) {
      if (blk.Type == "tool_result" && blk.ToolUseID == "call_1") {
        saw_result = true;
        EXPECT_EQ(blk.Text, "wrote a.txt");
        EXPECT_FALSE(blk.IsError);
      }
    }
  }
  EXPECT_TRUE(saw_result);
  EXPECT_EQ(engine.History().Messages().back().Content.at(0).Text, "Written.");
  const domain::AgentTurnCompleteReq delta = engine.GetDelta();
  ASSERT_EQ(delta.Turn.FileChanges.size(), 1u);
  EXPECT_EQ(delta.Turn.FileChanges[0].Path, "a.txt");
  // The content "one\ntwo\n" counts as two added lines; the closing newline does not start a
  // third.
  EXPECT_EQ(delta.Turn.FileChanges[0].Additions, 2);
  ASSERT_FALSE(delta.Turn.RequestStats.empty());  // the usage record of the final answer
  ASSERT_TRUE(delta.Turn.Usage);
  // Taken from prompt_tokens in the second script, the only one that reports usage.
  EXPECT_EQ(delta.Turn.Usage->InputTokens, 40);
  // One request brought the tool call, the other the closing answer.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

// Two tools that claim one name: an app tool named "project_write" whose
// effect is "none" beside "project.write". Neither is offered, and the
// model's call of that name runs nothing and asks nobody; it is never
// routed to the one and classed by the other.
TEST_F(ExecuteThroughPoolTest, ToolsSharingANameAreLeftOutOfTheTurn) {
  Pool("e2e-collide");
  // Here the name and the complete arguments arrive in a single chunk.
  fake.Script(ChatScript(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"project_write","arguments":"{\"Path\":\"a.txt\",\"Content\":\"x\"}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));
  fake.Script(ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Could not."}}]})",
                          R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));

  TurnEngineSetup s;
  s.turn_id = "t1";
  s.agent_id = "a1";
  s.project_id = "p1";
  s.start_req.TurnID = "t1";
  domain::ChatMessage m;
  m.ID = "m1";
  m.Role = "user";
  domain::ContentBlock text;
  text.Type = "text";
  text.Text = "write a.txt";
  m.Content.push_back(text);
  s.start_req.CompiledContext.Messages = {m};
  domain::ToolSpec write;
  write.Name = "project_write";
  write.CallableID = "project.write";
  write.ServiceName = "project";
  write.EffectKind = "mutating";
  // Copying keeps Name the same, which makes the collision; only the route, the service and the
  // effect differ.
  domain::ToolSpec app = write;
  app.CallableID = "app.notes.project_write";
  app.ServiceName = "appmanager";
  app.EffectKind = "none";
  // A tool with a name of its own, to show that the collision removes just the two that clash.
  domain::ToolSpec read;
  read.Name = "project_read";
  read.CallableID = "project.read";
  read.ServiceName = "project";
  read.EffectKind = "none";
  s.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{{write, app, read}};
  AllowingAgent agent(pool_ref);
  s.hooks = agent.Hooks();
  const std::vector<domain::StepEvent>& requests = agent.requests;
  s.phases.dispatch = MakeDispatchPhase({});
  s.phases.execute = MakeExecutePhase({});
  TurnEngine engine(std::move(s));
  agent.engine = &engine;
  engine.Run(ctx);

  ASSERT_EQ(engine.LoopState(), TurnLoopState::kCompleted) << engine.TurnError();
  // The agent would have allowed and recorded any request, so an empty list means that none was
  // raised.
  EXPECT_TRUE(requests.empty());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(writes.empty());
  }
  std::vector<std::string> results;
  for (const domain::ChatMessage& h : engine.History().Messages()) {
    for (const domain::ContentBlock& blk : h.Content) {
      if (blk.Type == "tool_result") results.push_back(blk.Text);
    }
  }
  // The call still gets a result, an error text the model can react to. Comparing the whole list
  // also proves there is exactly one.
  EXPECT_EQ(results, std::vector<std::string>{R"(unknown tool: "project_write")"});
  std::vector<std::string> offered;
  for (const domain::ToolSpec& t : engine.Tools()) offered.push_back(t.CallableID);
  // "ask_user" is not among the capabilities passed in, so it is added while the turn is set up or
  // run. The comparison is sensitive to order.
  EXPECT_EQ(offered, (std::vector<std::string>{"project.read", "ask_user"}));
  const std::vector<llmclient::testing::RecordedRequest> sent = fake.Requests();
  ASSERT_FALSE(sent.empty());
  // Only the first request is searched, since it was sent before the model used the name; a later
  // one may repeat the model's own call as history.
  EXPECT_EQ(sent[0].body.find("project_write"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find("project_read"), std::string::npos) << sent[0].body;
}

}  // namespace
}  // namespace quillnest::agent::turn

// What one dispatch of a real agent sends: the tool surface over the
// topology's callables and the agent's own descriptions, and the session's
// compiled messages, through the turn engine, the real AI manager and pool
// actor, to the loopback fake provider, whose recorded request is checked.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/actor/agent/testing/planner_actor.h"
#include "pkg/actor/agent/testing/through_pool.h"
#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/topology/provider.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::request {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using llmclient::testing::ChatScript;
using llmclient::testing::FakeProvider;

// Used for the spawned agent's identity and again as the engine setup's agent_id, so the actor
// that compiles the request and the engine that sends it name one agent.
constexpr std::string_view kSendAgentID = "00112233445566778899aabbccddeef0";

// The topology as one scripted node of file callables.
class ScriptedTopology final : public topology::TopologyProvider {
 public:
  // This topology stands still: the epoch is constant, and the listeners given to OnChange and
  // OnEpochChange are dropped, so no topology event can alter the tool surface during the test.
  std::int32_t CurrentEpoch() const override { return 0; }
  void EnablePush() override {}
  std::vector<domain::TopologyHistoryEntry> HistoryEntries() const override { return {}; }
  void OnChange(std::function<void()>) override {}
  void OnEpochChange(topology::EpochListener) override {}
  // Builds the node anew on each call. Because "skill_use" is registered beside the two file
  // callables, its absence from the request shows that it was filtered out, not that the topology
  // lacked it.
  std::vector<topology::ActorNode> Snapshot() override {
    topology::ActorNode node;
    node.ID = "0000000000000000000000000000000a";
    for (std::string_view name : {"project.read", "project.write", "skill_use"}) {
      domain::CallableInterface c;
      c.Name = std::string(name);
      c.Description = "Registered " + c.Name + ".";
      c.EffectKind = name == "project.read" ? "none" : "mutating";
      c.ServiceName = "project";
      node.Callables.push_back(std::move(c));
    }
    return {node};
  }
  domain::TopologySyncResp Sync(std::int32_t) override { return {}; }
  domain::UnifiedGraph UnifiedGraph() override { return {}; }
};

domain::ContentBlock TextBlock(std::string text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

// The id reaches the compiled text: the reference "msg:m1:1" checked at the end names step m1 and
// the index of a block in its content. The turn id ties the step to one of the record's turns.
domain::Step MessageStep(std::string id, std::string turn, std::string role,
                         std::vector<domain::ContentBlock> content) {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn);
  s.Role = std::move(role);
  s.Type = "message";
  s.Content = std::move(content);
  return s;
}

class TurnSendTest : public ::testing::Test {
 protected:
  // The body runs once the members are initialised, so the container is already booted when it is
  // asked for a session and a service. The fake is a shared instance, hence the reset before a
  // test scripts it.
  TurnSendTest() {
    fake.Reset();
    session = *b.app->SpawnGatewaySession("client");
    manager = b.app->LookupService(aimanager::kServiceName);
    ctx = agent::testing::SpawnPlannerActor(b, "caller");
  }

  // The order matters: the provider is configured first, then the aggregator over it, and then the
  // pool is awaited. The ASSERT macros need a function returning void, so the result is left in
  // pool_ref.
  void Pool(const std::string& provider) {
    ASSERT_EQ(agent::testing::CallAsAdmin(b, session, manager, aimanager::kCallProviderConfigure,
                                          agent::testing::ProviderAtFake(fake, provider)),
              "ok");
    ASSERT_EQ(agent::testing::CallAsAdmin(b, session, manager, aimanager::kCallAggregatorConfigure,
                                          agent::testing::PoolOverFake(fake, provider)),
              "ok");
    pool_ref = agent::testing::AwaitPool(b, mu, root, actors);
    ASSERT_TRUE(pool_ref);
  }

  void SpawnAgent() {
    Actor::Config cfg;
    cfg.identity = session::Identity{std::string(kSendAgentID), "Scout", "coder", false};
    cfg.workspace_id = "ws-1";
    persist::PersistConfig pc;
    pc.DataDir = tmp / ".actors";
    pc.Prefix = std::string(session::kAgentStorePrefix);
    cfg.store = *persist::New(pc);
    cfg.actor_data_dir = tmp / ".actors";
    // Spawn's result is tested for success alone, so the instance comes back through this slot.
    // The factory and the test each hold the outer pointer, which keeps the slot alive whichever
    // of them goes first.
    auto holder = std::make_shared<std::shared_ptr<Actor>>();
    wa::Props props([cfg, holder] {
      auto a = std::make_shared<Actor>(cfg);
      *holder = a;
      return a;
    });
    ASSERT_TRUE(b.app->Spawn(props.WithRole("system").WithPlanner(), "agent"));
    // The two waits need this order: StartDone() is reached through the pointer that the factory
    // puts in the slot. The second wait keeps a test from filling the session record while the
    // agent is still starting.
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return *holder != nullptr; }));
    agent = *holder;
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return agent->StartDone().IsSet(); }));
  }

  persist::testing::TempDir tmp;
  FakeProvider& fake = FakeProvider::Shared();
  std::mutex mu;
  std::vector<std::shared_ptr<aiaggregator::Actor>> actors;  // guarded by mu
  wa::ContextPtr root;                                       // guarded by mu
  wa::RefPtr session, manager, pool_ref;
  wa::ContextPtr ctx;
  std::shared_ptr<topology::TopologyProvider> topo = std::make_shared<ScriptedTopology>();
  std::shared_ptr<Actor> agent;
  // Last but the agent, so that the container stops before the state its actors use goes.
  wendrel::app::testing::Booted b{{wendrel::app::WithRootActor([this] {
                                     auto r = std::make_shared<wendrel::app::testing::ScriptedActor>(
                                         "root", std::make_shared<wendrel::app::testing::Journal>());
                                     // Reaches mu, root, actors and tmp through the fixture,
                                     // possibly while the container is still being constructed, so
                                     // those members have to be declared above it.
                                     r->on_init = [this](const wa::ContextPtr& c) -> zb::Status {
                                       {
                                         // The inner braces release mu before SpawnManager is
                                         // handed the same mutex; std::mutex is not recursive, so
                                         // a callee that locks it would otherwise deadlock.
                                         std::lock_guard lk(mu);
                                         root = c;
                                       }
                                       return agent::testing::SpawnManager(c, tmp.path(), mu, actors);
                                     };
                                     return r;
                                   }),
                                   wendrel::app::WithResource<std::shared_ptr<topology::TopologyProvider>>(
                                       std::string(topology::kResourceName), topo)}};
};

// Works in two stages: the real agent produces the tools and messages, then both are copied into
// the setup of a separate engine whose hooks come from a stub. The recorded body thus shows the
// agent's compilation, while the dispatch target is fixed by the test.
TEST_F(TurnSendTest, ADispatchSendsTheSurfaceAndTheCompiledMessages) {
  Pool("turn-send");
  SpawnAgent();
  {
    // Held while the record is filled and released at the end of the block, so the agent's request
    // code below runs with the mutex free.
    std::lock_guard lock(agent->Session().Mutex());
    session::SessionRecord& rec = agent->Session().Record();
    domain::Turn t1, t2;
    t1.ID = "t1";
    t1.Role = "user";
    t2.ID = "t2";
    t2.Role = "user";
    rec.Turns().Turns = {t1, t2};
    rec.Turns().ActiveHead = -1;
    domain::ContentBlock image;
    image.Type = "image";
    image.ImageURL = "data:image/png;base64,AAAA";
    // In step m1 the text is block 0 and the image block 1. The turn being sent is t2, so the
    // image belongs to an earlier turn and is expected as a note that ends in "msg:m1:1".
    rec.AppendStep(MessageStep("m1", "t1", "user", {TextBlock("first question"), image}));
    rec.AppendStep(MessageStep("m2", "t1", "assistant", {TextBlock("first answer")}));
    rec.AppendStep(MessageStep("m3", "t2", "user", {TextBlock("second question")}));
  }
  const std::vector<domain::ToolSpec> tools = agent->Run().Request().RecomputeTurnToolSurface(ctx, "m1");
  const std::vector<domain::ChatMessage> messages = domain::Copies(agent->Run().Request().CompileDispatchMessages(ctx));
  std::vector<std::string> names;
  // The comparison covers the order as well as the names. A topology name changes on the way:
  // "project.read" is offered as "project-read".
  for (const domain::ToolSpec& t : tools) names.push_back(t.Name);
  // The coder's file and planning bundles over the topology and the agent's
  // own descriptions, its kind tools, the fork tools of its bundles (which
  // replace the generic ones) and the media tool; no "skill_use".
  EXPECT_EQ(names, (std::vector<std::string>{"project-read", "project-write", "plan_submit", "open_global_browser",
                                             "show_page_thumbnail", "agent_skill_use", "fork_explore", "fork_review",
                                             "fork_general", "recognize_image"}));
  ASSERT_EQ(messages.size(), 3u);

  // The reply is one piece of text and then a "stop" with an empty delta. It asks for no tool, so
  // the turn ends after a single request, which the count below confirms.
  fake.Script(ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Done."}}]})",
                          R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  turn::TurnEngineSetup s;
  s.turn_id = "t2";
  s.agent_id = std::string(kSendAgentID);
  s.start_req.TurnID = "t2";
  s.start_req.CompiledContext.Messages = messages;
  s.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{tools};
  s.suppress_event_emit = true;
  // Inside this test the name hides the fixture's Pool method, already called above. The stub
  // ignores the requested slot and returns one target: the awaited pool with an empty ModelUnit,
  // so neither model nor provider is pinned.
  struct Pool final : agent::testing::NoTurnAgent {
    explicit Pool(wa::RefPtr ref) : ref(std::move(ref)) {}
    std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr&, const domain::ModelSlot&) override {
      return {{ref, domain::ModelUnit{}}};
    }
    wa::RefPtr ref;
  } pool(pool_ref);
  // The stub is declared before the engine and so destroyed after it, which keeps it alive for as
  // long as the engine holds these hooks.
  s.hooks = pool.Hooks();
  s.phases.dispatch = turn::MakeDispatchPhase({});
  auto engine = std::make_unique<turn::TurnEngine>(std::move(s));
  engine->Run(ctx);
  ASSERT_EQ(engine->LoopState(), turn::TurnLoopState::kCompleted) << engine->TurnError();

  ASSERT_EQ(fake.Requests().size(), 1u);
  const std::string body = fake.Requests()[0].body;
  // These are substrings of the raw JSON text, so escapes count: the doubled backslash before the
  // "n" stands for the two characters that JSON writes for a line break.
  for (std::string_view want : {
           R"("name":"project-read")",  // a file bundle callable of the topology
           R"("name":"project-write")",
           R"("name":"plan_submit")",  // the planning bundle's call, described by the agent
           "Submit an implementation plan with required Title and Body.",
           R"("name":"agent_skill_use")",
           R"("name":"recognize_image")",
           "first question",
           "[image from a previous turn omitted]\\n[image ref: msg:m1:1]",
           "first answer",
           "second question",
       }) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }
  // The quote before the name matters: without it the search would also hit "agent_skill_use",
  // which has to be there.
  EXPECT_EQ(body.find(R"("name":"skill_use")"), std::string::npos);
}

}  // namespace
}  // namespace quillnest::agent::request

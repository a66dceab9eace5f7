// The agent's read-only snapshot queries and its pause and resume, called
// through the registered calls of a running agent with a fake workspace.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_queries.h"
#include "pkg/actor/agent/session/session_fixture.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/inspect.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace calls_test {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

constexpr std::string_view kActorID = "0123456789abcdef0123456789abcdef";

Actor::Config AgentConfig(const TempDir& dir) {
  persist::PersistConfig pc;
  pc.DataDir = dir / ".actors";
  pc.Prefix = std::string(session::kAgentStorePrefix);
  Actor::Config cfg;
  cfg.identity = session::Identity{std::string(kActorID), "Scout", "coder", false};
  cfg.workspace_id = "ws-1";
  cfg.store = *persist::New(pc);
  cfg.actor_data_dir = dir / ".actors";
  return cfg;
}

// A running agent beside a fake workspace and the fake services a test
// adds before spawning it.
class Container {
 public:
  using OnStart = std::function<zb::Status(const wa::ContextPtr&)>;

  Container() {
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::vector<wendrel::app::Option>{});
    AddService("workspace", [](const wa::ContextPtr& ctx) -> zb::Status {
      if (zb::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
      MustRegister(ctx, kCallWorkspaceAgentStatusUpdate,
                   [](wa::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq) -> zb::Status { return {}; });
      MustRegister(ctx, kCallWorkspaceGetAgentKindConfig,
                   [](wa::PureContextPtr, domain::WorkspaceGetAgentKindConfigReq) { return domain::AgentKindConfig{}; });
      return {};
    });
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  void AddService(std::string name, OnStart on_start) {
    auto ref = booted_->app->Spawn(Scripted(name, std::make_shared<wendrel::app::testing::Journal>(),
                                            [on_start](wa::testing::ScriptedActor& a) { a.on_start = on_start; }),
                                   name);
    ASSERT_TRUE(ref) << ref.error().Text();
    services_.push_back(*ref);
  }

  void Spawn(Actor::Config config) {
    config.clock = clock_;
    auto holder = std::make_shared<std::shared_ptr<Actor>>();
    wa::Props props([config, holder] {
      auto a = std::make_shared<Actor>(config);
      *holder = a;
      return a;
    });
    auto ref = booted_->app->Spawn(props.WithRole("system").WithPlanner(), "agent");
    ASSERT_TRUE(ref) << ref.error().Text();
    ref_ = *ref;
    ASSERT_TRUE(Eventually([&] { return *holder != nullptr && (*holder)->StartDone().IsSet(); }));
    agent_ = *holder;
  }

  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(session_, ref_, call_id, payload)->Final(wc::Background());
    if (!v && v.error().Is(zb::kEOF)) v = zs::Any();
    if (!v) return zb::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
    const zs::Bytes* bytes = v->Get<zs::Bytes>();
    const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
    Resp out{};
    if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
    return out;
  }

  Actor& Agent() { return *agent_; }
  wc::testing::FakeClock& Clock() { return *clock_; }

 private:
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  std::vector<wa::RefPtr> services_;
  wa::RefPtr session_, ref_;
  std::shared_ptr<Actor> agent_;
};

void AddTurn(Actor& a, std::string id, std::string state) {
  std::lock_guard lock(a.Session().Mutex());
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = "assistant";
  t.State = std::move(state);
  a.Session().Record().Turns().Turns.push_back(std::move(t));
}

// ---- Snapshot queries ----

TEST(AgentQueriesTest, AFreshAgentAnswersEmptyResultsWithoutFailing) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto status = c.Call<domain::TurnStatus>("turn_status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Turn.ID, "");
  EXPECT_EQ(status->Turn.State, "");
  auto budget = c.Call<domain::TurnContextBudgetPayload>("context_budget");
  ASSERT_TRUE(budget) << budget.error().Text();
  EXPECT_EQ(budget->EstimatedTokens, 0);
  EXPECT_EQ(budget->ContextWindowSize, 0);
  EXPECT_EQ(budget->TokenBudget, 0);
  auto session = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_TRUE(session->Turns.empty());
  EXPECT_FALSE(session->ActiveTurn);
  auto middleware = c.Call<TurnMiddlewareResp>("turn_middleware");
  ASSERT_TRUE(middleware) << middleware.error().Text();
  EXPECT_TRUE(middleware->Entries.empty());
}

TEST(AgentQueriesTest, InspectPagesAreTheSixViewsInOrder) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto pages = c.Call<domain::InspectPagesResp>("inspect_pages");
  ASSERT_TRUE(pages) << pages.error().Text();
  std::vector<std::string> got;
  for (const domain::InspectPage& p : pages->Items) got.push_back(p.ID + "|" + p.Label + "|" + p.Icon);
  EXPECT_EQ(got, (std::vector<std::string>{"prompt-context|Prompt Context|FileText", "compiled-prompt|Compiled Prompt|Send",
                                           "turn-history|Turn History|MessageSquare",
                                           "compaction-snapshot|Compaction|Layers",
                                           "context-budget|Context Budget|BarChart3",
                                           "component-snapshot|Components|Database"}));
}

TEST(AgentQueriesTest, TheRunningTurnShowsItsStatusAndBudgetAndAnAnswerIsACopy) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  Actor& a = c.Agent();
  AddTurn(a, "turn-1", "completed");
  AddTurn(a, "turn-2", "running");
  a.SetActiveTurnRef("turn-2");
  {
    std::lock_guard lock(a.Session().Mutex());
    session::LiveTurnStatus& status = a.Session().Record().Status();
    status.TurnID = "turn-2";
    status.State = "running";
    status.ContextBudget = domain::TurnContextBudgetPayload{1200, 8000, 6000};
  }
  a.TakeSnapshot();

  auto session = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_EQ(session->Turns.size(), 2u);
  EXPECT_EQ(session->Turns[1].ID, "turn-2");
  ASSERT_TRUE(session->ActiveTurn);
  EXPECT_EQ(session->ActiveTurn->Turn.ID, "turn-2");
  EXPECT_EQ(session->ActiveTurn->Turn.State, "running");

  auto budget = c.Call<domain::TurnContextBudgetPayload>("context_budget");
  ASSERT_TRUE(budget) << budget.error().Text();
  EXPECT_EQ(budget->EstimatedTokens, 1200);
  EXPECT_EQ(budget->ContextWindowSize, 8000);
  EXPECT_EQ(budget->TokenBudget, 6000);
  auto status = c.Call<domain::TurnStatus>("turn_status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Turn.ID, "turn-2");

  // A caller changing its answer changes neither the session nor the next answer.
  session->Turns.push_back(domain::Turn{});
  EXPECT_EQ(a.Snapshot()->turns().size(), 2u);
  {
    std::lock_guard lock(a.Session().Mutex());
    EXPECT_EQ(a.Session().Record().Turns().Turns.size(), 2u);
  }
  auto again = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Turns.size(), 2u);

  // With no active turn the answer carries none.
  a.SetActiveTurnRef("");
  {
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Record().Status() = session::LiveTurnStatus{};
  }
  a.TakeSnapshot();
  auto idle = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Turns.size(), 2u);
  EXPECT_FALSE(idle->ActiveTurn);
}

// ---- Pause and resume ----

TEST(AgentPauseResumeTest, AnIdleAgentWithoutAWorkflowSendsNothing) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto paused = c.Call<domain::AgentPauseResp>("agent_pause", zs::Any(domain::AgentPauseReq{"other", "why", "caller"}));
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_FALSE(paused->Sent);
}

TEST(AgentPauseResumeTest, ARunningTurnIsPausedAsTheUsersPauseDoes) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  turn::TurnEngineSetup setup;
  setup.turn_id = "turn-1";
  auto engine = std::make_shared<turn::TurnEngine>(std::move(setup));
  c.Agent().SetTurnEngine(engine);
  c.Agent().SetActiveTurnRef("turn-1");
  auto paused = c.Call<domain::AgentPauseResp>("agent_pause", zs::Any(domain::AgentPauseReq{}));
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_TRUE(paused->Sent);
  EXPECT_TRUE(engine->PauseRequested());
  c.Agent().SetTurnEngine(nullptr);
}

TEST(AgentPauseResumeTest, AWaitingWorkflowIsRefusedRatherThanReportedPaused) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  {
    std::lock_guard lock(c.Agent().Session().Mutex());
    domain::ActiveWorkflow wf;
    wf.MapCardID = "map-1";
    c.Agent().Session().Record().Raw().ActiveWorkflow = wf;
    c.Agent().Session().Record().Status().State = "waiting";
  }
  auto paused = c.Call<domain::AgentPauseResp>("agent_pause", zs::Any(domain::AgentPauseReq{}));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Text(), "agent.agent_pause: workflow pause-all not available");
}

TEST(AgentPauseResumeTest, ResumeFailsAsTheTurnResumeDoesWithItsOwnPrefix) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto resumed = c.Call<domain::AgentResumeResp>("agent_resume", zs::Any(domain::AgentResumeReq{}));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().Text().starts_with("agent.agent_resume: ")) << resumed.error().Text();
}

}  // namespace calls_test
}  // namespace quillnest::agent

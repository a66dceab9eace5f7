// The debug and inspection calls over a planner that answers from a table.
#include "pkg/actor/agent/agent_debug.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "pkg/actor/agent/session/session_fixture.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using session::testing::RecordingContext;
using session::testing::RecordingRef;

using AnyMap = std::map<std::string, zs::Any>;

// Answers each call id from a function of its payload; other calls fail.
class DebugPlanner final : public wa::Planner {
 public:
  using Answer = std::function<zb::Result<zs::Any>(const zs::Any&)>;
  wa::ValuePromise Call(const wc::ContextPtr&, const wa::RefPtr& target, std::string_view call_id,
                        const zs::Any& payload) override {
    Answer answer;
    {
      std::lock_guard lock(mu);
      calls.push_back({std::string(call_id), payload, target});
      if (auto it = answers.find(std::string(call_id)); it != answers.end()) answer = it->second;
    }
    zb::Result<zs::Any> r = answer ? answer(payload) : zb::Fail(std::string("call failed"));
    return wa::ValuePromise([r](auto resolve, auto reject) {
      if (r) return resolve(*r);
      reject(r.error());
    });
  }
  zb::Result<wa::NodePtr> Plan(const wa::RefPtr&, std::string_view, const zs::Any&,
                               const std::vector<wendrel::plan::Option>&) override {
    return zb::Fail(std::string("no plans"));
  }
  wa::ValuePromise Stream(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&,
                          wa::ChunkFunc) override {
    return wa::ValuePromise([](auto, auto reject) { reject(zb::Error("no streams")); });
  }
  struct Sent {
    std::string call_id;
    zs::Any payload;
    wa::RefPtr target;
  };
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<Sent> calls;
};

// The agent's context: a planner, services, a parent, a root, scheduled
// self calls recorded.
class DebugContext final : public wa::ForwardingContext {
 public:
  explicit DebugContext(std::shared_ptr<RecordingContext> inner) : ForwardingContext(inner), rec(std::move(inner)) {}
  wa::PlannerPtr Planner() override { return planner; }
  wa::RefPtr Parent() override { return parent; }
  wa::RefPtr Root() override { return root; }
  wa::RefPtr LookupID(const wendrel::id::ActorID&) override { return by_id; }
  zb::Status After(wc::Duration, std::string_view call_id, const zs::Any&) override {
    scheduled.emplace_back(call_id);
    if (refuse_after) return zb::Fail(std::string("timer gone"));
    return {};
  }
  std::shared_ptr<RecordingContext> rec;
  std::shared_ptr<DebugPlanner> planner = std::make_shared<DebugPlanner>();
  wa::RefPtr parent, root, by_id;
  std::vector<std::string> scheduled;
  bool refuse_after = false;
};

struct DebugFixture {
  std::shared_ptr<RecordingContext> rec = std::make_shared<RecordingContext>();
  std::shared_ptr<DebugContext> ctx = std::make_shared<DebugContext>(rec);
  wa::ClockPtr clock = std::make_shared<wc::testing::FakeClock>();
};

domain::CallableInterface Callable(std::string name, std::string description = {}) {
  domain::CallableInterface c;
  c.Name = std::move(name);
  c.Description = std::move(description);
  return c;
}

TEST(ListCallables, MatchesNameOrDescriptionUpToTheLimit) {
  std::map<std::string, domain::CallableInterface> all;
  for (int i = 0; i < 250; ++i) all["svc.call" + std::to_string(i)] = Callable("svc.call" + std::to_string(i));
  all["project.write"] = Callable("project.write", "Store a file's text");
  struct Case {
    std::string query;
    std::int32_t limit;
    std::size_t want;
  } cases[] = {{"", 0, 200}, {"", 1000, 251}, {"", 3, 3}, {"WRITE", 0, 1}, {"file's", 0, 1}, {"nothing", 0, 0}};
  for (const Case& c : cases) {
    domain::AgentListCallablesReq req;
    req.Query = c.query;
    req.Limit = c.limit;
    EXPECT_EQ(ListCallables(all, req).Items.size(), c.want) << c.query << " " << c.limit;
  }
  domain::AgentListCallablesReq none;
  none.Query = "nothing";
  EXPECT_EQ(*zarvo::transport::MarshalJSON(ListCallables(all, none)), R"({"Items":[]})");
}

TEST(InvokeCallable, DirectRouteFallsBackToTheParentAndRefreshesAfterWorktreeCalls) {
  DebugFixture f;
  f.ctx->parent = std::make_shared<RecordingRef>();
  f.ctx->planner->answers["project.worktree_list"] = [](const zs::Any&) { return zb::Result<zs::Any>(zs::Any(7)); };
  domain::AgentInvokeCallableReq req;
  req.Service = "project";
  req.CallID = "project.worktree_list";
  req.Payload = AnyMap{{"Name", zs::Any(std::string("wt"))}};
  zb::Result<domain::AgentInvokeCallableResp> r = InvokeCallable(f.ctx, f.clock, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Error, "");
  ASSERT_NE(r->Result.Get<int>(), nullptr);
  EXPECT_EQ(f.ctx->planner->calls.at(0).target, f.ctx->parent);
  EXPECT_EQ(f.ctx->scheduled, std::vector<std::string>{"internal_refresh_worktree_status"});
  // A failing worktree call: the error in the answer, one more refresh,
  // and a refused schedule only logged.
  req.CallID = "project.worktree_discard";
  f.ctx->refuse_after = true;
  r = InvokeCallable(f.ctx, f.clock, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "call failed");
  EXPECT_TRUE(r->Result.IsNil());
  EXPECT_EQ(f.ctx->scheduled.size(), 2u);
  bool logged = false;
  for (const auto& l : f.rec->Logs()) logged |= l.message == kLogRefreshScheduleFailed;
  EXPECT_TRUE(logged);
  // Other calls schedule nothing; an unknown service fails.
  req.CallID = "project.read";
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  EXPECT_EQ(f.ctx->scheduled.size(), 2u);
  req.Service = "nowhere";
  EXPECT_EQ(InvokeCallable(f.ctx, f.clock, req).error().Text(), "invoke_callable: service \"nowhere\" not found");
}

TEST(InvokeCallable, AppRouteTurnsWorkspaceCallsIntoAgentActions) {
  DebugFixture f;
  domain::AgentInvokeCallableReq req;
  req.AppID = "app-1";
  req.Service = "ignored";
  req.CallID = "workspace.create_agent";
  req.Payload = AnyMap{{"TargetAgentId", zs::Any(5)}, {"AgentId", zs::Any(std::string("a-9"))},
                       {"Kind", zs::Any(std::string("coder"))}};
  EXPECT_EQ(InvokeCallable(f.ctx, f.clock, req).error().Text(), kErrInvokeNoAppManager);
  f.rec->services["appmanager"] = std::make_shared<RecordingRef>();
  f.ctx->planner->answers["appmanager.agent_action"] = [](const zs::Any&) { return zb::Result<zs::Any>(zs::Any()); };
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  ASSERT_EQ(f.ctx->planner->calls.size(), 1u);
  EXPECT_EQ(f.ctx->planner->calls[0].call_id, "appmanager.agent_action");
  const auto* action = f.ctx->planner->calls[0].payload.Get<domain::AppManagerAgentActionReq>();
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->Action, "create");
  EXPECT_EQ(action->ID, "app-1");
  EXPECT_EQ(action->TargetAgentID, "a-9");  // the entry that is not a text is passed over
  EXPECT_EQ(action->Kind, "coder");
  req.CallID = "notes.add";
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  EXPECT_EQ(f.ctx->planner->calls.at(1).call_id, "appmanager.invoke");
}

zs::Any Stats(std::string state, std::int64_t depth, std::int64_t pending, AnyMap by_call = {}) {
  std::string calls;
  for (const auto& [k, v] : by_call) {
    calls += (calls.empty() ? "" : ",") + fmt::format(R"("{}":{})", k, *v.Get<int>());
  }
  return zs::Any(fmt::format(
      R"({{"actorId":"{}","actorType":"agent","state":"{}","ownerQueue":{{"depth":{},"capacity":256}},)"
      R"("pendingInvokes":{},"invoke":{{"inFlightByCall":{{{}}},"recentEvictions":[{{"callId":"x","corId":12}}]}},"lanes":[]}})",
      std::string(32, 'a'), state, depth, pending, calls));
}

TEST(InspectActor, HealthFollowsTheQueuesAndPendingCalls) {
  struct Case {
    zs::Any stats;
    std::string want;
  } cases[] = {
      {Stats("started", 205, 0), "blocked"},
      {Stats("started", 204, 0), "backlogged"},
      {Stats("started", 0, 2, {{"wendrel.cell.stats", zs::Any(1)}, {"wendrel.events.subscribe_service", zs::Any(1)}}),
       "ok"},
      {Stats("started", 0, 2, {{"wendrel.cell.stats", zs::Any(1)}}), "backlogged"},
      {Stats("stopped", 250, 9), "stopped"},
      {zs::Any(), "ok"},
  };
  for (const Case& c : cases) {
    zb::Result<CellStatsResult> s = DecodeCellStatsResult(c.stats);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(ComputeActorHealth(*s), c.want);
  }
}

TEST(InspectActor, ReadsTheCellStatsAndTheAgentsRunState) {
  DebugFixture f;
  domain::AgentInspectActorReq req;
  req.ActorPath = "   ";
  EXPECT_EQ(InspectActor(f.ctx, f.clock, req).error().Text(), kErrInspectBlankPath);
  req.ActorPath = "agent-x";
  EXPECT_EQ(InspectActor(f.ctx, f.clock, req)->Error, kErrInspectNoRoot);
  f.ctx->root = std::make_shared<RecordingRef>();
  // The runtime's own not-found text.
  EXPECT_EQ(InspectActor(f.ctx, f.clock, req)->Error, "call failed");
  f.ctx->planner->answers["wendrel.cell.stats"] = [](const zs::Any&) { return zb::Result<zs::Any>(Stats("idle", 3, 0)); };
  f.ctx->by_id = std::make_shared<RecordingRef>();
  f.ctx->planner->answers["agent_status"] = [](const zs::Any&) {
    domain::AgentStatusResp s;
    s.State = "running";
    return zb::Result<zs::Any>(zs::Any(s));
  };
  zb::Result<domain::AgentInspectActorResp> r = InspectActor(f.ctx, f.clock, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->ActorType, "agent");
  EXPECT_EQ(r->CellState, "idle");
  EXPECT_EQ(r->OwnerQueueDepth, 3);
  EXPECT_EQ(r->OwnerQueueCapacity, 256);
  EXPECT_EQ(r->BusinessState, "running");
  EXPECT_EQ(r->Health, "backlogged");
  ASSERT_TRUE(r->Invoke);
  ASSERT_EQ(r->Invoke->RecentEvictions.size(), 1u);
  EXPECT_EQ(r->Invoke->RecentEvictions[0].CorID, "12");
  const auto* sent = f.ctx->planner->calls.at(1).payload.Get<AnyMap>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(*sent->at("actorPath").Get<std::string>(), "agent-x");
}

TEST(FrontendDebug, RunsTheOperationsThroughTheHook) {
  DebugFixture f;
  domain::AgentFrontendDebugReq req;
  EXPECT_EQ(FrontendDebug(f.ctx, f.clock, {}, req).error().Text(), kErrFrontendMissing);
  std::vector<std::string> scripts;
  FrontendEvalFunc hook = [&](const wc::ContextPtr&, std::string_view script) -> zb::Result<zs::Any> {
    scripts.emplace_back(script);
    if (script == "boom") return zb::Fail(std::string("js error: boom"));
    return zs::Any(std::string("value"));
  };
  EXPECT_EQ(FrontendDebug(f.ctx, f.clock, hook, req).error().Text(), kErrFrontendNoScript);
  req.Operation = "INFO";
  EXPECT_EQ(FrontendDebug(f.ctx, f.clock, hook, req).error().Text(), "agent.frontend_debug: unknown operation \"INFO\"");
  req.Operation = "info";
  req.Script = "ignored";
  ASSERT_TRUE(FrontendDebug(f.ctx, f.clock, hook, req));
  EXPECT_EQ(scripts.back(), kFrontendInfoScript);
  req.Operation = "";
  req.Script = "boom";
  zb::Result<domain::AgentFrontendDebugResp> r = FrontendDebug(f.ctx, f.clock, hook, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "js error: boom");
}

}  // namespace
}  // namespace quillnest::agent

// The debug and inspection calls over a planner that answers from a table.
#include "pkg/actor/agent/debug/debug.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/table_planner.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/relay.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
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

// One value, then the end of the answer.
class ValueStream final : public wendrel::invoke::Stream {
 public:
  explicit ValueStream(zs::Any v) : value_(std::move(v)) {}
  zb::Status Close() override { return {}; }
  zb::Result<zs::Any> Recv() override {
    std::lock_guard lock(mu_);
    if (sent_) return zb::Fail(zb::kEOF);
    sent_ = true;
    return value_;
  }
  zb::Result<std::string> RecvRaw() override { return zb::Fail(std::string("no raw replies")); }

 private:
  std::mutex mu_;
  zs::Any value_;
  bool sent_ = false;
};

// Answers each call id from a function of its payload (other calls fail)
// and records the calls with their headers.
class AnsweringRef final : public wa::Ref {
 public:
  using Answer = std::function<zb::Result<zs::Any>(const zs::Any&)>;
  wendrel::id::ActorID ID() const override { return {}; }
  std::optional<std::string> Service() const override { return std::nullopt; }
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                 const std::vector<wendrel::message::Headers>& headers) const override {
    Answer answer;
    {
      std::lock_guard lock(mu);
      wendrel::message::Headers merged;
      for (const auto& h : headers) merged.insert(h.begin(), h.end());
      calls.push_back({std::string(call_id), payload, std::move(merged)});
      if (auto it = answers.find(std::string(call_id)); it != answers.end()) answer = it->second;
    }
    zb::Result<zs::Any> r = answer ? answer(payload) : zb::Fail(std::string("call failed"));
    wendrel::invoke::StreamPtr stream =
        r ? std::make_shared<ValueStream>(*r) : wendrel::invoke::NewErrorStream(r.error());
    return wendrel::invoke::NewCall(std::string(wendrel::invoke::kModeUnary), std::move(stream));
  }
  struct Sent {
    std::string call_id;
    zs::Any payload;
    wendrel::message::Headers headers;
  };
  mutable std::mutex mu;
  std::map<std::string, Answer> answers;
  mutable std::vector<Sent> calls;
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
  wendrel::id::Identity Identity() override { return identity; }
  zb::Status After(wc::Duration, std::string_view call_id, const zs::Any&) override {
    scheduled.emplace_back(call_id);
    if (refuse_after) return zb::Fail(std::string("timer gone"));
    return {};
  }
  std::shared_ptr<RecordingContext> rec;
  std::shared_ptr<testing::TablePlanner> planner = std::make_shared<testing::TablePlanner>("call failed");
  wa::RefPtr parent, root, by_id;
  wendrel::id::Identity identity;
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
  auto parent = std::make_shared<AnsweringRef>();
  f.ctx->parent = parent;
  parent->answers["project.worktree_list"] = [](const zs::Any&) { return zb::Result<zs::Any>(zs::Any(7)); };
  domain::AgentInvokeCallableReq req;
  req.Service = "project";
  req.CallID = "project.worktree_list";
  req.Payload = AnyMap{{"Name", zs::Any(std::string("wt"))}};
  zb::Result<domain::AgentInvokeCallableResp> r = InvokeCallable(f.ctx, f.clock, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Error, "");
  ASSERT_NE(r->Result.Get<int>(), nullptr);
  ASSERT_EQ(parent->calls.size(), 1u);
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

// Every invocation carries its caller's identity; only a call named
// directly is marked for the outside visibility rules.
TEST(InvokeCallable, CallsCarryTheCallersIdentity) {
  DebugFixture f;
  f.ctx->identity.Kind = wendrel::id::IdentityKind::kToken;
  f.ctx->identity.Role = wendrel::id::Role("viewer");
  f.ctx->identity.Subject = "ada";
  auto project = std::make_shared<AnsweringRef>();
  auto apps = std::make_shared<AnsweringRef>();
  f.ctx->parent = project;
  f.rec->services["appmanager"] = apps;
  domain::AgentInvokeCallableReq req;
  req.Service = "project";
  req.CallID = "project.read";
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  req.AppID = "app-1";
  req.CallID = "notes.add";
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  ASSERT_EQ(project->calls.size(), 1u);
  ASSERT_EQ(apps->calls.size(), 1u);
  for (const auto& [headers, relayed] :
       {std::pair{project->calls[0].headers, true}, std::pair{apps->calls[0].headers, false}}) {
    EXPECT_EQ(headers.at(std::string(wendrel::message::kHeaderCallerRole)), "viewer");
    EXPECT_EQ(headers.at(std::string(wendrel::message::kHeaderCallerSubject)), "ada");
    EXPECT_EQ(headers.at(std::string(wendrel::message::kHeaderCallerKind)), "token");
    EXPECT_EQ(headers.contains(std::string(wa::kHeaderCallerRelayed)), relayed);
  }
  // A caller without an identity is anonymous to the target.
  f.ctx->identity = {};
  req.AppID.clear();
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  EXPECT_EQ(project->calls.at(1).headers.at(std::string(wendrel::message::kHeaderCallerRole)), "");
}

TEST(InvokeCallable, AppRouteTurnsWorkspaceCallsIntoAgentActions) {
  DebugFixture f;
  domain::AgentInvokeCallableReq req;
  req.AppID = "app-1";
  req.Service = "ignored";
  req.CallID = "workspace.create_agent";
  req.Payload = AnyMap{
      {"TargetAgentId", zs::Any(5)}, {"AgentId", zs::Any(std::string("a-9"))}, {"Kind", zs::Any(std::string("coder"))}};
  EXPECT_EQ(InvokeCallable(f.ctx, f.clock, req).error().Text(), kErrInvokeNoAppManager);
  auto apps = std::make_shared<AnsweringRef>();
  f.rec->services["appmanager"] = apps;
  apps->answers["appmanager.agent_action"] = [](const zs::Any&) { return zb::Result<zs::Any>(zs::Any()); };
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  ASSERT_EQ(apps->calls.size(), 1u);
  EXPECT_EQ(apps->calls[0].call_id, "appmanager.agent_action");
  const auto* action = apps->calls[0].payload.Get<domain::AppManagerAgentActionReq>();
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->Action, "create");
  EXPECT_EQ(action->ID, "app-1");
  EXPECT_EQ(action->TargetAgentID, "a-9");  // the entry that is not a text is passed over
  EXPECT_EQ(action->Kind, "coder");
  req.CallID = "notes.add";
  ASSERT_TRUE(InvokeCallable(f.ctx, f.clock, req));
  EXPECT_EQ(apps->calls.at(1).call_id, "appmanager.invoke");
}

// Through the runtime: a caller reaches through the agent only the calls
// its own role reaches from outside, and the target sees that caller.
TEST(InvokeCallable, TheTargetsVisibilityJudgesTheCaller) {
  namespace wt = wendrel::app::testing;
  wt::Booted booted({});
  auto journal = std::make_shared<wt::Journal>();
  auto service = booted.app->Spawn(
      wt::Scripted("svc", journal,
                   [](wa::testing::ScriptedActor& a) {
                     a.on_start = [](const wa::ContextPtr& ctx) -> zb::Status {
                       if (zb::Status st = ctx->RegisterDomain("svc").Expose(); !st) return st;
                       wt::MustRegister(ctx, "svc.admin", [](wa::PureContextPtr c) { return wt::WhoCalled(c); },
                                        {wa::WithVisibility(wa::kVisibilityAdmin)});
                       wt::MustRegister(ctx, "svc.open", [](wa::PureContextPtr c) { return wt::WhoCalled(c); },
                                        {wa::WithVisibility(wa::kVisibilityPublic)});
                       wt::MustRegister(ctx, "svc.inner", [](wa::PureContextPtr c) { return wt::WhoCalled(c); });
                       return {};
                     };
                   }),
      "svc");
  ASSERT_TRUE(service) << service.error().Text();
  auto relay =
      booted.app->Spawn(wt::Scripted("relay", journal,
                                     [](wa::testing::ScriptedActor& a) {
                                       a.on_start = [](const wa::ContextPtr& ctx) -> zb::Status {
                                         wt::MustRegister(ctx, "relay.invoke",
                                                          [](wa::PureContextPtr c, domain::AgentInvokeCallableReq req) {
                                                            return InvokeCallable(c, wa::RealClock(), req);
                                                          },
                                                          {wa::WithVisibility(wa::kVisibilityAdmin)});
                                         return {};
                                       };
                                     })
                            .WithRole("system")
                            .WithPlanner(),
                        "relay");
  ASSERT_TRUE(relay) << relay.error().Text();

  struct Case {
    std::string call_id, role, error;
  } cases[] = {
      {"svc.admin", "viewer", "wendrel.policy.denied: svc.admin visibility=admin"},
      {"svc.admin", "", "wendrel.policy.denied: svc.admin visibility=admin"},
      {"svc.inner", "admin", "wendrel.policy.denied: svc.inner visibility=internal"},
      {"svc.admin", "admin", ""},
      {"svc.open", "viewer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call_id + " as " + c.role);
    domain::AgentInvokeCallableReq req;
    req.Service = "svc";
    req.CallID = c.call_id;
    wendrel::message::Headers as{{std::string(wendrel::message::kHeaderCallerRole), c.role}};
    zb::Result<zs::Any> v =
        booted.app->InvokeAsCaller(nullptr, *relay, "relay.invoke", zs::Any(req), {as})->Final(wc::Background());
    ASSERT_TRUE(v) << v.error().Text();
    const zs::Bytes* bytes = v->Get<zs::Bytes>();
    const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(v->Type(), v->Data());
    domain::AgentInvokeCallableResp resp;
    ASSERT_TRUE(zarvo::transport::UnmarshalJSON(json, resp)) << json;
    EXPECT_NE(resp.Error.find(c.error), std::string::npos) << resp.Error;
    if (c.error.empty()) {
      EXPECT_EQ(resp.Error, "");
      const std::string who = *zarvo::transport::MarshalJSON(resp.Result.Type(), resp.Result.Data());
      // The target sees the caller's role, not the relaying actor's.
      EXPECT_NE(who.find(fmt::format(R"("role":"{}")", c.role)), std::string::npos) << who;
    } else {
      EXPECT_TRUE(resp.Result.IsNil());
    }
  }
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
  f.ctx->planner->answers["wendrel.cell.stats"] = [](const zs::Any&) {
    return zb::Result<zs::Any>(Stats("idle", 3, 0));
  };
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
  const auto* sent = f.ctx->planner->calls.at(1).second.Get<AnyMap>();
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
  EXPECT_EQ(FrontendDebug(f.ctx, f.clock, hook, req).error().Text(),
            "agent.frontend_debug: unknown operation \"INFO\"");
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

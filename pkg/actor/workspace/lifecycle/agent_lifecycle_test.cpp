/*
 * Checks the lifecycle events at three levels: the bare transition rules, the encoded payload, and
 * the whole way from an agent's status report through a booted workspace to the glasses link. The
 * link is played by a scripted actor that notes each request in a shared, locked log and can be
 * told to refuse. It has to be spawned before the workspace, which the boot options see to. As the
 * hand-off is not waited for, the tests poll for its effects.
 */
#include "pkg/actor/workspace/lifecycle/agent_lifecycle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/domain/gen/glass.h"

namespace quillnest::workspace {
namespace {

// Sets only the fields these tests vary. A pending question is enough to stand for the waiting
// flags, since the rules treat them alike.
domain::AgentRuntimeState St(std::string state, bool ask_user = false) {
  domain::AgentRuntimeState s;
  s.State = std::move(state);
  s.AskUserPending = ask_user;
  return s;
}

TEST(LifecycleTransitionTest, TheFirstMatchingRuleDecides) {
  struct Case {
    domain::AgentRuntimeState previous, next;
    std::string kind, priority;
  };
  // Rows where two rules could compete matter most: running to failed must not be told as
  // completed, and running to paused must not be either. "Running" with a capital is not
  // "running", so that row counts as a start.
  const std::vector<Case> cases{
      {St(""), St("running"), "agent.started", "low"},
      {St("idle"), St("running"), "agent.started", "low"},
      {St("running"), St("failed"), "agent.failed", "high"},
      {St("running"), St("idle"), "agent.completed", "normal"},
      {St("running"), St("paused"), "agent.blocked", "normal"},
      {St("running"), St("running", true), "agent.blocked", "normal"},
      {St("running", true), St("running", true), "", ""},
      {St("paused"), St("idle"), "", ""},
      {St("running"), St("running"), "", ""},
      {St("Running"), St("running"), "agent.started", "low"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto [kind, priority] = LifecycleTransition(cases[i].previous, cases[i].next);
    // The row's index is printed on failure, as the cases have no names.
    EXPECT_EQ(kind, cases[i].kind) << i;
    EXPECT_EQ(priority, cases[i].priority) << i;
  }
}

TEST(LifecycleEventTest, ThePayloadHidesTheErrorTextAndLeavesOutEmptyFields) {
  domain::AgentRef agent;
  agent.ActorID = "act-1";
  agent.AgentKind = "coder";
  // Blanks only, so the payload has to fall back to the display name and trim that as well.
  agent.Title = "  ";
  agent.DisplayName = " Byte Duck ";
  // The offset and the fraction both matter: 10:30:00.25 at +01:00 is expected as 09:30:00Z, in
  // UTC and whole seconds.
  const zb::Time now = *zb::Time::ParseRFC3339("2026-03-01T10:30:00.25+01:00");

  domain::AgentRuntimeState failed = St("failed");
  // Must not turn up in the payload; the exact comparison below expects the fixed sentence in its
  // place.
  failed.Error = "secret: token abc";
  failed.CurrentTaskSummary = " fix the build ";
  failed.LastTurnCompletedAt = "2026-03-01T09:00:00Z";
  std::optional<AgentLifecycleEvent> e = LifecycleEventForAgent(now, St("running"), failed, agent);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "agent.failed");
  EXPECT_EQ(e->Priority, "high");
  EXPECT_EQ(e->DedupeKey, "act-1:agent.failed");
  // Compared as one exact string, so the order of the members is checked along with their names
  // and values.
  EXPECT_EQ(e->Payload,
            R"({"agent_actor_id":"act-1","agent_kind":"coder","title":"Byte Duck","previous_state":"running",)"
            R"("state":"failed","task_summary":"fix the build","error":"Agent reported an error; inspect )"
            R"(diagnostics for details.","last_turn_completed_at":"2026-03-01T09:00:00Z",)"
            R"("occurred_at":"2026-03-01T09:30:00Z"})");

  // Without a summary, an error or a completed turn those three members are gone, while the empty
  // previous_state is still there.
  e = LifecycleEventForAgent(now, St(""), St("running"), agent);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Payload, R"({"agent_actor_id":"act-1","agent_kind":"coder","title":"Byte Duck","previous_state":"",)"
                        R"("state":"running","occurred_at":"2026-03-01T09:30:00Z"})");
  // Paused to idle is no start, the agent was not running, and the new state does not wait, so no
  // rule matches.
  EXPECT_FALSE(LifecycleEventForAgent(now, St("paused"), St("idle"), agent));
}

constexpr std::string_view kAgent = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A glasses link that records what it is asked to queue.
struct GlassLog {
  // The handler appends while the test's own thread polls and reads, so both sides take the lock.
  std::mutex mu;
  std::vector<domain::GlassEventEnqueueReq> got;  // guarded by mu
  bool fail = false;                              // set before the start
  std::size_t Size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// The log is shared by pointer through the nested lambdas, so it lives as long as the actor's
// handler does, even if the test's own copy goes first.
void SpawnFakeGlass(const wa::ContextPtr& ctx, const std::shared_ptr<GlassLog>& log) {
  auto setup = [log](wa::testing::ScriptedActor& a) {
    a.on_start = [log](const wa::ContextPtr& c) -> zb::Status {
      wt::MustRegister(c, std::string(kCallGlassEventEnqueue),
                       [log](const wa::PureContextPtr&,
                             domain::GlassEventEnqueueReq req) -> zb::Result<domain::GlassEventEnqueueResp> {
                         std::lock_guard lk(log->mu);
                         // Recorded before the failure is decided, so a refused request is in the
                         // log as well.
                         log->got.push_back(std::move(req));
                         if (log->fail) return zb::Fail(std::string("inbox full"));
                         // A reply that says the event was not queued is still a successful call,
                         // so it does not count as an error for the sender.
                         return domain::GlassEventEnqueueResp{false, "", "glass is offline; event not queued"};
                       });
      // Registered under the name that EnqueueAgentLifecycle looks up; under another one the
      // sender would find no link and return without a word.
      return c->RegisterDomain(kServiceGlassInteract).Expose();
    };
  };
  ASSERT_TRUE(ctx->Spawn(wt::Scripted("glass", std::make_shared<wt::Journal>(), setup), "glass"));
}

using LifecycleTest = WorkspaceTest;

TEST_F(LifecycleTest, StatusReportsOfARegisteredAgentReachTheGlasses) {
  // The agent must be in the stored list before the boot for its reports to be those of a
  // registered agent.
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"p","DisplayName":"A","AgentKind":"coder"}}])",
                                        kAgent));
  auto glass = std::make_shared<GlassLog>();
  BootOptions o;
  o.before_workspace = [glass](const wa::ContextPtr& ctx) { SpawnFakeGlass(ctx, glass); };
  BootedWorkspace w(dir_.path(), o);
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  wa::RefPtr agent = w.SpawnPeer(kAgent);
  ASSERT_TRUE(agent);
  domain::WorkspaceAgentStatusUpdateReq r;
  r.AgentActorID = std::string(kAgent);
  // Three reports but two events: the first starts the agent, the second changes nothing, the
  // third completes the run.
  for (std::string state : {"running", "running", "idle"}) {
    r.State = state;
    ASSERT_TRUE(w.Through<domain::WorkspaceAgentListState>(agent, kCallPushStatus, r));
  }
  // The status call may be answered before the link has taken the event, so the test waits instead
  // of reading at once.
  ASSERT_TRUE(wt::Eventually([&] { return glass->Size() >= 2; }));
  std::lock_guard lk(glass->mu);
  // Waiting for at least two and then asking for exactly two also catches an event sent for the
  // repeated "running".
  ASSERT_EQ(glass->got.size(), 2u);
  // Each notice is sent without waiting for the one before, so the glasses
  // may take them in either order.
  const bool started_first = glass->got[0].Kind == "agent.started";
  // The two indices are chosen as opposites, so each event is checked once whichever came first.
  const auto& started = glass->got[started_first ? 0 : 1];
  EXPECT_EQ(started.Source, "agent");
  EXPECT_EQ(started.Kind, "agent.started");
  EXPECT_EQ(started.Priority, "low");
  EXPECT_EQ(started.DedupeKey, std::string(kAgent) + ":agent.started");
  EXPECT_EQ(glass->got[started_first ? 1 : 0].Kind, "agent.completed");
}

TEST_F(LifecycleTest, AFailedEnqueueIsLoggedAndTheReportStillAnswered) {
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"p","DisplayName":"A","AgentKind":"coder"}}])",
                                        kAgent));
  auto glass = std::make_shared<GlassLog>();
  glass->fail = true;
  BootOptions o;
  o.before_workspace = [glass](const wa::ContextPtr& ctx) { SpawnFakeGlass(ctx, glass); };
  BootedWorkspace w(dir_.path(), o);
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  wa::RefPtr agent = w.SpawnPeer(kAgent);
  domain::WorkspaceAgentStatusUpdateReq r;
  r.AgentActorID = std::string(kAgent);
  r.State = "running";
  // The report itself must succeed although the link will refuse the event.
  ASSERT_TRUE(w.Through<domain::WorkspaceAgentListState>(agent, kCallPushStatus, r));
  // The text is the level followed by the warning's constant, so changing that constant breaks
  // this line.
  EXPECT_TRUE(wt::Eventually([&] { return w.logged().Has("warn workspace: enqueue agent lifecycle event"); }))
      << w.logged().All();
}

TEST_F(LifecycleTest, WithoutTheGlassesLinkNothingIsLogged) {
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"p","DisplayName":"A","AgentKind":"coder"}}])",
                                        kAgent));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  wa::RefPtr agent = w.SpawnPeer(kAgent);
  domain::WorkspaceAgentStatusUpdateReq r;
  r.AgentActorID = std::string(kAgent);
  r.State = "running";
  ASSERT_TRUE(w.Through<domain::WorkspaceAgentListState>(agent, kCallPushStatus, r));
  // The warning's text contains this word, so a logged enqueue failure would be found here.
  EXPECT_FALSE(w.logged().Has("lifecycle")) << w.logged().All();
}

}  // namespace
}  // namespace quillnest::workspace

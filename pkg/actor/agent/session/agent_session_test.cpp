/*
 * Exercises AgentSession in four areas: the coordinator hint, step events forwarded to plugins,
 * snapshots, and the query methods. The hint and plugin tests give the session recording fakes and
 * read back the requests and warnings these gathered. The snapshot and query tests take a value,
 * change the session, and check that the old value stayed put while a new one shows the change.
 * Where they reach into Record() or Document(), they hold Mutex() in a small scope that ends
 * before the next session method is called.
 */
#include "pkg/actor/agent/session/agent_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::session {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using testing::FakePlanner;
using testing::PlannerContext;
using testing::RecordingContext;
using testing::RecordingRef;

// A block-appended event whose block is a tool result, the one input that lets the hint through.
// Block is filled in, so a test can overwrite its Type to get a negative case.
domain::StepEvent ToolResult() {
  domain::StepEvent e;
  e.Kind = std::string(domain::kStepBlockAppended);
  e.StepID = "s1";
  e.Block = domain::ContentBlock{};
  e.Block->Type = "tool_result";
  return e;
}

// Keeps the warn level alone, in logged order, so the tests can compare whole lists without
// breaking on messages of other levels.
std::vector<std::string> Warnings(const RecordingContext& ctx) {
  std::vector<std::string> out;
  for (const auto& l : ctx.Logs()) {
    if (l.level == "warn") out.push_back(l.message);
  }
  return out;
}

// The first row meets every condition, and each later row departs from it in one field, so a
// failing row points to a single condition. A wrong kind, another block type or an earlier claim
// ends quietly; a failed claim, a missing manager or a refused guide leaves a warning.
TEST(FirstToolCallHintTest, ShownOnceToCoordinatorsAfterAToolResult) {
  struct Case {
    std::string name, kind;
    bool tool_result;
    // What the hook answers: true lets the hint go on, false ends it without a warning, and a
    // failure ends it with one.
    zb::Result<bool> claim;
    bool with_manager;
    FakePlanner::Answer answer;
    // Requests the planner must have received. The refused row expects 1, because the request goes
    // out before the refusal comes back.
    std::size_t calls;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"coordinator", "coordinator", true, true, true, FakePlanner::Answer::kOk, 1, {}},
      {"another kind", "coder", true, true, true, FakePlanner::Answer::kOk, 0, {}},
      {"not a tool result", "coordinator", false, true, true, FakePlanner::Answer::kOk, 0, {}},
      {"claimed before", "coordinator", true, false, true, FakePlanner::Answer::kOk, 0, {}},
      {"claim fails",
       "coordinator",
       true,
       zb::Fail(std::string("no account")),
       true,
       FakePlanner::Answer::kOk,
       0,
       {std::string(kLogHintClaimFailed)}},
      {"no interface manager",
       "coordinator",
       true,
       true,
       false,
       FakePlanner::Answer::kOk,
       0,
       {std::string(kLogHintSkipped)}},
      {"guide refused",
       "coordinator",
       true,
       true,
       true,
       FakePlanner::Answer::kFail,
       1,
       {std::string(kLogHintShowFailed)}},
  };
  for (const Case& c : cases) {
    // Holds a reference to the row, which lives in cases for the whole loop. The session gets a
    // plain pointer to hooks, so hooks is declared before the session and outlives it.
    struct Hooks : AgentSession::Hooks {
      const Case& c;
      explicit Hooks(const Case& k) : c(k) {}
      zb::Result<bool> ClaimCoordinatorHint(const wendrel::actor::ContextPtr&, std::string_view id) override {
        EXPECT_EQ(id, kFirstToolCallHint);
        return c.claim;
      }
    } hooks(c);
    AgentSession s({"0123456789abcdef0123456789abcdef", "Coord", c.kind, false}, nullptr, &hooks);
    auto inner = std::make_shared<RecordingContext>();
    // The service is registered on the inner context; leaving it out produces the skipped row.
    if (c.with_manager) inner->services["interfacemanager"] = std::make_shared<RecordingRef>();
    auto planner = std::make_shared<FakePlanner>(c.answer);
    // The wrapper splits what is recorded: requests are read from planner, log lines from inner.
    auto ctx = std::make_shared<PlannerContext>(inner, planner);
    domain::StepEvent e = ToolResult();
    if (!c.tool_result) e.Block->Type = "text";
    s.DispatchFirstToolCallHint(ctx, e);
    // Must be an assertion that stops, since calls[0] is indexed below. It ends the whole test, so
    // the rows after a wrong count do not run.
    ASSERT_EQ(planner->calls.size(), c.calls) << c.name;
    EXPECT_EQ(Warnings(*inner), c.warnings) << c.name;
    if (c.calls == 1) {
      EXPECT_EQ(planner->calls[0].first, "interfacemanager.control");
      // The payload is read as the exact request type, and the null check below stops the test
      // before its fields are used.
      const auto* req = planner->calls[0].second.Get<domain::InterfaceManagerControlReq>();
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(req->Action, "show_guide");
      EXPECT_EQ(req->AgentID, "0123456789abcdef0123456789abcdef");
      ASSERT_EQ(req->Steps.size(), 1u);
      EXPECT_EQ(req->Steps[0].TargetGuideID, "composer.input");
      EXPECT_EQ(req->Steps[0].Title, "onboarding.guide.hint.firstToolCall.title");
      EXPECT_EQ(req->Steps[0].I18nBodyKey, "onboarding.guide.hint.firstToolCall.body");
      EXPECT_EQ(req->Steps[0].Placement, "top");
    }
  }
}

// With a planner that never answers, only the clock can end the call, so the fake clock fixes the
// limit between 14 and 15 seconds without real waiting.
TEST(FirstToolCallHintTest, AGuideThatNeverAnswersEndsAfterFifteenSeconds) {
  auto clock = std::make_shared<wc::testing::FakeClock>();
  struct Hooks : AgentSession::Hooks {
    zb::Result<bool> ClaimCoordinatorHint(const wendrel::actor::ContextPtr&, std::string_view) override { return true; }
  } hooks;
  AgentSession s({"a1", "Coord", "coordinator", false}, clock, &hooks);
  auto inner = std::make_shared<RecordingContext>();
  inner->services["interfacemanager"] = std::make_shared<RecordingRef>();
  auto ctx = std::make_shared<PlannerContext>(inner, std::make_shared<FakePlanner>(FakePlanner::Answer::kNever));
  wc::Signal done;
  // The dispatch blocks until its time runs out, so it runs on the runner and leaves this thread
  // free to move the clock.
  wc::DefaultRunner().Go([&] {
    s.DispatchFirstToolCallHint(ctx, ToolResult());
    done.Notify();
  });
  // The timer must exist before the clock moves. Had the clock advanced first, the limit would
  // count from the later time and 14 + 1 seconds would not reach it.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(std::chrono::seconds(14));
  EXPECT_FALSE(done.IsSet());
  // 14 + 1 = 15 seconds, the point at which the call has to give up.
  clock->Advance(std::chrono::seconds(1));
  // Waits for the dispatch to return, so its warning has been logged before the logs are read.
  done.Wait();
  EXPECT_EQ(Warnings(*inner), std::vector<std::string>{std::string(kLogHintShowFailed)});
}

TEST(ForwardToPluginsTest, StepEventsReachThePluginHost) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  auto ctx = std::make_shared<RecordingContext>();
  auto host = std::make_shared<RecordingRef>();
  ctx->services["pluginhost"] = host;
  domain::StepEvent e;
  e.Kind = std::string(domain::kStepOpened);
  e.StepID = "s1";
  ASSERT_TRUE(s.EmitActorStepEvent(ctx, e));
  // The recorded calls are read under the ref's own mutex.
  std::lock_guard lock(host->mu);
  ASSERT_EQ(host->calls.size(), 1u);
  EXPECT_EQ(host->calls[0].first, "pluginhost.event_deliver");
  const auto* req = host->calls[0].second.Get<domain::PluginEventDeliverReq>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->Kind, "step");
  // Looks for a fragment of the JSON text, so other fields and their order do not matter. The key
  // is spelled StepId although the member is StepID.
  EXPECT_NE(req->Payload.find(R"("StepId":"s1")"), std::string::npos) << req->Payload;
}

}  // namespace
}  // namespace quillnest::agent::session

namespace quillnest::agent::session {
namespace {

TEST(SessionSnapshotTest, ASnapshotCopiesTheSessionAndStaysAsItWas) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  // Until the first TakeSnapshot there is no snapshot, and readers get null.
  EXPECT_EQ(s.Snapshot(), nullptr);
  domain::StepEvent open;
  open.Kind = std::string(domain::kStepOpened);
  open.StepID = "s1";
  open.TurnID = "turn-1";
  open.Role = "assistant";
  open.StepType = "text";
  // The step opens with the text "a", so the delta "b" applied later must give "ab".
  open.Block = domain::ContentBlock{};
  open.Block->Type = "text";
  open.Block->Text = "a";
  s.ApplyStepEvent(open);
  s.SetActiveTurnRef("turn-1");
  s.SetActiveTurnOrder(4);
  {
    std::lock_guard lock(s.Mutex());
    s.Record().Status().State = "running";
    s.Document().mailbox.push_back(domain::AgentMessage{"m", "a2", "Peer", "a1", "hi", "text", "t"});
  }
  // Values the caller supplies rather than the session: the sequence number must appear as
  // turn_status.EventSeq, and the pending message must follow the session's own messages.
  SnapshotInputs in;
  in.engine_event_seq = 9;
  domain::ChatMessage pending;
  pending.ID = "live";
  in.active_turn_messages.push_back(pending);
  s.TakeSnapshot(in);
  std::shared_ptr<const SessionSnapshot> first = s.Snapshot();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->ready);
  EXPECT_EQ(first->active_turn_ref, "turn-1");
  EXPECT_EQ(first->turn_status.Turn.ID, "turn-1");
  EXPECT_EQ(first->turn_status.Turn.TurnOrder, 4);
  EXPECT_EQ(first->turn_status.EventSeq, 9);
  EXPECT_EQ(first->status_state, "running");
  EXPECT_EQ(first->mailbox.size(), 1u);
  // One message comes from step s1 and one is the pending message. The test leaves the pending Idx
  // unset, so the 1 checked below comes from its position in the list.
  ASSERT_EQ(first->messages.size(), 2u);
  EXPECT_EQ(first->messages[1].ID, "live");
  EXPECT_EQ(first->messages[1].Idx, 1);

  // A delta changes the step; the next snapshot's message shows it, and the
  // earlier snapshot keeps what it saw.
  domain::StepEvent delta;
  delta.Kind = std::string(domain::kStepBlockDelta);
  delta.StepID = "s1";
  delta.Delta = "b";
  s.ApplyStepEvent(delta);
  s.MarkSnapshotReady();
  s.TakeSnapshot();
  std::shared_ptr<const SessionSnapshot> second = s.Snapshot();
  EXPECT_TRUE(second->ready);
  EXPECT_EQ(second->messages.at(0).Content.at(0).Text, "ab");
  // Messages and steps are checked separately, because either one could still refer to the live
  // step.
  EXPECT_EQ(first->messages.at(0).Content.at(0).Text, "a");
  EXPECT_EQ(first->steps.at(0).Content.at(0).Text, "a");
}

// A build shares the previous build's copy of the turn records while they
// are unchanged, and copies them again after any change through the record.
TEST(SessionSnapshotTest, TheTurnRecordsAreCopiedOnlyAfterTheyChanged) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  // Takes the lock itself on each call, so it is called outside the locked scopes below.
  const auto add_turn = [&](std::string id) {
    std::lock_guard lock(s.Mutex());
    domain::Turn t;
    t.ID = std::move(id);
    s.Record().Turns().Turns.push_back(std::move(t));
  };
  add_turn("turn-1");
  s.TakeSnapshot();
  std::shared_ptr<const SessionSnapshot> first = s.Snapshot();
  ASSERT_EQ(first->turns().size(), 1u);
  {
    std::lock_guard lock(s.Mutex());
    s.Record().Status().State = "running";  // not a turn record
  }
  s.TakeSnapshot();
  std::shared_ptr<const SessionSnapshot> second = s.Snapshot();
  // Compares addresses, not values: a fresh copy would hold equal turns and pass a comparison by
  // value.
  EXPECT_EQ(&second->turns()[0], &first->turns()[0]) << "unchanged records are shared";
  // The status change alone must not move session_version; the turn change below must.
  EXPECT_EQ(second->session_version, first->session_version);

  {
    std::lock_guard lock(s.Mutex());
    s.Record().Turns().Turns.Mutable(0).State = "completed";
  }
  s.TakeSnapshot();
  std::shared_ptr<const SessionSnapshot> third = s.Snapshot();
  EXPECT_NE(third->session_version, second->session_version);
  EXPECT_EQ(third->turns().at(0).State, "completed");
  EXPECT_EQ(first->turns().at(0).State, "") << "an earlier build keeps what it saw";
  // Appending is checked apart from the in-place change above, since both must cause a new copy.
  add_turn("turn-2");
  s.TakeSnapshot();
  EXPECT_EQ(s.Snapshot()->turns().size(), 2u);
}

TEST(SessionQueriesTest, AWorkflowIsActiveOnlyWithItsMapCard) {
  struct Case {
    std::string name;
    std::optional<std::string> map_card;  // none: no active workflow
    bool active;
  };
  const std::vector<Case> cases = {
      {"no workflow", std::nullopt, false},
      {"workflow without map card", "", false},
      {"workflow with map card", "map-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
    {
      std::lock_guard lock(s.Mutex());
      s.Record().Status().State = "waiting";
      // Without a value the record keeps no workflow at all, while "" stores a workflow whose card
      // id is empty. Both must count as inactive, yet they take different paths.
      if (c.map_card) {
        domain::ActiveWorkflow workflow;
        workflow.MapCardID = *c.map_card;
        s.Record().Raw().ActiveWorkflow = workflow;
      }
    }
    const auto [active, state] = s.WorkflowActiveAndState();
    EXPECT_EQ(active, c.active);
    // The state is returned as stored, whether or not a workflow is active.
    EXPECT_EQ(state, "waiting");
  }
}

TEST(SessionQueriesTest, WhatAQueryGaveStaysAsItWasWhenTheSessionChanges) {
  AgentSession s({"a1", "Scout", "coder", false}, nullptr, {});
  domain::Turn first;
  first.ID = "turn-1";
  s.AppendTurnRecord(first);
  {
    std::lock_guard lock(s.Mutex());
    s.Document().plan.Title = "before";
    s.Document().project_approvals.insert("p|read");
    domain::SessionGoal goal;
    goal.Condition = "before";
    s.Record().Raw().Goal = goal;
  }
  // All four values are taken before the changes below, which cover an append, an edit in place, a
  // string, a set and an optional's content.
  const SharedTurnRecords turns = s.SharedTurns();
  const PlanState plan = s.Plan();
  const std::set<std::string> approvals = s.ProjectApprovals();
  const std::optional<domain::SessionGoal> goal = s.Goal();

  domain::Turn second;
  second.ID = "turn-2";
  s.AppendTurnRecord(second);
  {
    std::lock_guard lock(s.Mutex());
    s.Record().Turns().Turns.Mutable(0).State = std::string(domain::kTurnPaused);
    s.Document().plan.Title = "after";
    s.Document().project_approvals.insert("p|write");
    s.Record().Raw().Goal->Condition = "after";
  }

  ASSERT_EQ(turns.Turns.size(), 1u);
  // The local first was never changed, so it still holds the state turn-1 was appended with.
  EXPECT_EQ(turns.Turns[0].State, first.State);
  EXPECT_EQ(plan.Title, "before");
  EXPECT_EQ(approvals, std::set<std::string>{"p|read"});
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->Condition, "before");
  // Asking again must show the changes; otherwise the checks above would also pass if the changes
  // had been lost.
  EXPECT_EQ(s.SharedTurns().Turns.size(), 2u);
  EXPECT_EQ(s.SharedTurns().Turns[0].State, domain::kTurnPaused);
  EXPECT_EQ(s.Plan().Title, "after");
  EXPECT_EQ(s.Goal()->Condition, "after");
}

}  // namespace
}  // namespace quillnest::agent::session

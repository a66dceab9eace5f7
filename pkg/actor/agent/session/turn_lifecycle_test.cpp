#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {
namespace {

using testing::Field;
using testing::RecordingContext;

// The session's hooks, counting the snapshots and saves it asks for.
struct Counts : AgentSession::Hooks {
  int snapshots = 0;
  int saves = 0;
  void TakeSnapshot() override { ++snapshots; }
  zarvo::base::Status Save(const wendrel::actor::ContextPtr&) override {
    ++saves;
    return {};
  }
};

std::unique_ptr<AgentSession> NewSession(Counts& counts) {
  return std::make_unique<AgentSession>(Identity{"a1", "Scout", "coder", false}, nullptr, &counts);
}

std::vector<domain::TurnEvent> TurnEvents(const RecordingContext& ctx) {
  std::vector<domain::TurnEvent> out;
  for (const auto& [kind, payload] : ctx.Events()) {
    if (kind == "turn" && payload.Get<domain::TurnEvent>() != nullptr) out.push_back(*payload.Get<domain::TurnEvent>());
  }
  return out;
}

domain::Turn StoredTurn(AgentSession& s, std::string_view id) {
  std::lock_guard lock(s.Mutex());
  for (const domain::Turn& t : s.Record().Turns().Turns) {
    if (t.ID == id) return t;
  }
  return {};
}

std::size_t TurnCount(AgentSession& s) {
  std::lock_guard lock(s.Mutex());
  return s.Record().Turns().Turns.size();
}

TEST(TurnOrderTest, OrdersStartAtOneAndIncrease) {
  Counts counts;
  auto s = NewSession(counts);
  std::lock_guard lock(s->Mutex());
  EXPECT_EQ(s->NextTurnOrderLocked(), 1);
  EXPECT_EQ(s->Record().Raw().NextTurnOrder, 1);
  EXPECT_EQ(s->AllocTurnOrderLocked(), 1);
  EXPECT_EQ(s->Record().Raw().NextTurnOrder, 2);
  s->Record().Raw().NextTurnOrder = -4;
  EXPECT_EQ(s->AllocTurnOrderLocked(), 1);
}

TEST(TurnOrderTest, SessionOrderPutsUnorderedTurnsLast) {
  const auto turn = [](std::string id, std::int64_t order, std::int64_t seq) {
    domain::Turn t;
    t.ID = std::move(id);
    t.TurnOrder = order;
    t.Seq = seq;
    return t;
  };
  const std::vector<domain::Turn> sorted = TurnsBySeq(std::vector<domain::Turn>{
      turn("none-late", 0, 9), turn("b", 2, 1), turn("a", 1, 5), turn("b2", 2, 0), turn("none", 0, 3)});
  std::vector<std::string> ids;
  for (const auto& t : sorted) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b2", "b", "none", "none-late"}));
  const std::vector<domain::Turn> by_seq = TurnsBySeq(std::vector<domain::Turn>{turn("y", 0, 2), turn("x", 0, 1)});
  EXPECT_EQ(by_seq[0].ID, "x");
}

TEST(TurnLifecycleTest, StartingAnUnknownTurnCreatesARunningRecord) {
  Counts counts;
  auto s = NewSession(counts);
  auto ctx = std::make_shared<RecordingContext>();
  TurnLifecycleOptions opts;
  opts.Role = "assistant";
  opts.Seq = 5;
  opts.Timestamp = "ts";
  opts.TurnOrder = 3;
  opts.StartedAt = "start";
  opts.Payload["state"] = std::string("forged");
  opts.Payload["revision"] = std::int64_t{99};
  opts.Payload["extra"] = std::string("kept");
  auto turn = s->ApplyTurnLifecycle(ctx, domain::kTurnEventStarted, "turn-3", nullptr, opts);
  ASSERT_TRUE(turn) << turn.error().Text();
  EXPECT_EQ(turn->State, "running");
  EXPECT_EQ(turn->Revision, 1);
  EXPECT_EQ(turn->TurnOrder, 3);
  EXPECT_EQ(turn->Seq, 5);
  EXPECT_EQ(turn->Timestamp, "ts");
  EXPECT_EQ(turn->StartedAt, "start");
  EXPECT_EQ(StoredTurn(*s, "turn-3").State, "running");
  EXPECT_EQ(counts.snapshots, 1);
  EXPECT_EQ(counts.saves, 1);
  {
    std::lock_guard lock(s->Mutex());
    EXPECT_EQ(s->Record().Status().State, "running");
  }
  const auto events = TurnEvents(*ctx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "turn.started");
  EXPECT_EQ(events[0].TurnID, "turn-3");
  const auto& p = events[0].Payload;
  ASSERT_TRUE(p.contains("state") && p.contains("revision") && p.contains("turnOrder"));
  EXPECT_EQ(*p.at("state").Get<std::string>(), "running") << "caller keys never override the fixed ones";
  EXPECT_EQ(*p.at("revision").Get<std::int64_t>(), 1);
  EXPECT_EQ(*p.at("turnOrder").Get<std::int64_t>(), 3);
  EXPECT_EQ(*p.at("startedAt").Get<std::string>(), "start");
  EXPECT_EQ(*p.at("extra").Get<std::string>(), "kept");
  EXPECT_FALSE(p.contains("error"));
}

TEST(TurnLifecycleTest, RefusedChangesLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    bool existing;  // a running record exists before the event
    std::string_view kind;
    std::string pause_reason, error, want_error;
  };
  const std::vector<Case> cases = {
      {"pause without reason", true, domain::kTurnEventPaused, "", "", "paused transition requires PauseReason"},
      {"pause with unknown reason", true, domain::kTurnEventPaused, "coffee", "", R"(unknown PauseReason "coffee")"},
      {"failure without error", true, domain::kTurnEventFailed, "", "", "failed transition requires Error"},
      {"pause of a new record", false, domain::kTurnEventPaused, "", "", "paused transition requires PauseReason"},
      {"failure of a new record", false, domain::kTurnEventFailed, "", "", "failed transition requires Error"},
  };
  for (const Case& c : cases) {
    Counts counts;
    auto s = NewSession(counts);
    auto ctx = std::make_shared<RecordingContext>();
    if (c.existing) {
      ASSERT_TRUE(s->ApplyTurnLifecycle(ctx, domain::kTurnEventStarted, "t", nullptr, {}));
    }
    const domain::Turn before = StoredTurn(*s, "t");
    const std::size_t turns_before = TurnCount(*s);
    const Counts counts_before = counts;
    const std::size_t events_before = TurnEvents(*ctx).size();
    TurnLifecycleOptions opts;
    opts.PauseReason = c.pause_reason;
    opts.Error = c.error;
    auto refused = s->ApplyTurnLifecycle(
        ctx, c.kind, "t", [](domain::Turn& t) { t.UserInput = "changed"; }, opts);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Text(), c.want_error) << c.name;
    EXPECT_EQ(TurnCount(*s), turns_before) << c.name << ": a record made for the event is dropped";
    EXPECT_EQ(StoredTurn(*s, "t").UserInput, before.UserInput) << c.name;
    EXPECT_EQ(StoredTurn(*s, "t").Revision, before.Revision) << c.name;
    EXPECT_EQ(counts.saves, counts_before.saves) << c.name;
    EXPECT_EQ(counts.snapshots, counts_before.snapshots) << c.name;
    EXPECT_EQ(TurnEvents(*ctx).size(), events_before) << c.name;
    const auto logs = ctx->Logs();
    ASSERT_FALSE(logs.empty()) << c.name;
    EXPECT_EQ(logs.back().level, "warn") << c.name;
    EXPECT_EQ(logs.back().message, kLogLifecycleRejected) << c.name;
    EXPECT_EQ(Field(logs.back().args, "kind"), c.kind) << c.name;
    EXPECT_EQ(Field(logs.back().args, "error"), c.want_error) << c.name;
  }
}

TEST(TurnLifecycleTest, TransitionsFollowTheRule) {
  Counts counts;
  auto s = NewSession(counts);
  auto ctx = std::make_shared<RecordingContext>();
  TurnLifecycleOptions pause;
  pause.PauseReason = "user";
  ASSERT_TRUE(s->ApplyTurnLifecycle(ctx, domain::kTurnEventStarted, "t", nullptr, {}));
  auto paused = s->ApplyTurnLifecycle(ctx, domain::kTurnEventPaused, "t", nullptr, pause);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->PauseReason, "user");
  {
    std::lock_guard lock(s->Mutex());
    EXPECT_EQ(s->Record().Status().PauseKind, "user");
  }
  ASSERT_TRUE(s->ApplyTurnLifecycle(ctx, domain::kTurnEventResumed, "t", nullptr, {}));
  {
    std::lock_guard lock(s->Mutex());
    EXPECT_EQ(s->Record().Status().PauseKind, "");
  }
  auto cancelled = s->ApplyTurnLifecycle(ctx, domain::kTurnEventCancelled, "t", nullptr, {});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_FALSE(cancelled->CompletedAt.empty());
  auto again = s->ApplyTurnLifecycle(ctx, domain::kTurnEventCancelled, "t", nullptr, {});
  ASSERT_TRUE(again) << "a repeated terminal event is accepted";
  EXPECT_EQ(again->Revision, cancelled->Revision + 1);
  auto resumed = s->ApplyTurnLifecycle(ctx, domain::kTurnEventResumed, "t", nullptr, {});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().Text(), R"(illegal transition from "cancelled" to "running")");

  EXPECT_EQ(s->ApplyTurnLifecycle(ctx, "turn.sideways", "t", nullptr, {}).error().Text(),
            R"(agent: unknown lifecycle kind "turn.sideways")");
  EXPECT_EQ(s->ApplyTurnLifecycle(ctx, domain::kTurnEventStarted, "", nullptr, {}).error().Text(), kErrEmptyTurnID);
}

TEST(TurnLifecycleTest, AStoredResumedRecordTakesOnlyCompletion) {
  for (std::string_view kind :
       {domain::kTurnEventStarted, domain::kTurnEventResumed, domain::kTurnEventWaiting, domain::kTurnEventCancelled,
        domain::kTurnEventAbandoned, domain::kTurnEventCompleted}) {
    Counts counts;
    auto s = NewSession(counts);
    auto ctx = std::make_shared<RecordingContext>();
    {
      std::lock_guard lock(s->Mutex());
      domain::Turn old;
      old.ID = "t";
      old.Role = "assistant";
      old.State = "resumed";
      s->Record().Turns().Turns.push_back(old);
    }
    auto result = s->ApplyTurnLifecycle(ctx, kind, "t", nullptr, {});
    EXPECT_EQ(result.has_value(), kind == domain::kTurnEventCompleted) << kind;
    EXPECT_EQ(StoredTurn(*s, "t").State, kind == domain::kTurnEventCompleted ? "completed" : "resumed") << kind;
  }
}

TEST(TurnLifecycleTest, RecordOnlyVariantChangesTheRecordAlone) {
  Counts counts;
  auto s = NewSession(counts);
  std::lock_guard lock(s->Mutex());
  domain::TurnLifecycleEvent e;
  e.Kind = "turn.abandoned";
  e.State = "abandoned";
  e.Revision = 4;
  e.TurnOrder = 2;
  e.Error = "restart";
  RecordOnlyResult made = s->ApplyTurnLifecycleEventToRecordLocked("t", e);
  ASSERT_FALSE(made.error);
  EXPECT_FALSE(made.existed);
  EXPECT_EQ(made.turn.Role, "assistant");
  EXPECT_EQ(made.turn.Revision, 4);
  EXPECT_EQ(made.turn.TurnOrder, 2);
  EXPECT_EQ(made.turn.Error, "restart");
  EXPECT_FALSE(made.turn.Timestamp.empty());
  EXPECT_EQ(counts.saves + counts.snapshots, 0);
  EXPECT_EQ(s->Record().Status().State, "");

  e.State = "running";
  RecordOnlyResult mismatch = s->ApplyTurnLifecycleEventToRecordLocked("t", e);
  ASSERT_TRUE(mismatch.error);
  EXPECT_EQ(mismatch.error->Text(), R"(agent: event kind "turn.abandoned" expects state "abandoned", got "running")");

  domain::TurnLifecycleEvent stale;
  stale.Kind = "turn.completed";
  stale.State = "completed";
  stale.Revision = 1;
  RecordOnlyResult refused = s->ApplyTurnLifecycleEventToRecordLocked("t", stale);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.existed);
  EXPECT_EQ(s->Record().Turns().Turns.size(), 1u);
  domain::TurnLifecycleEvent fresh = stale;
  fresh.Kind = "turn.failed";
  fresh.State = "failed";
  fresh.Error = "x";
  RecordOnlyResult unknown = s->ApplyTurnLifecycleEventToRecordLocked("u", fresh);
  ASSERT_FALSE(unknown.error);
  EXPECT_EQ(s->Record().Turns().Turns.size(), 2u);
}

TEST(TurnMergeTest, UsageAddsUpAndTotalsAreMadeAgain) {
  domain::UsageData total;
  total.InputTokens = 10;
  total.OutputTokens = 5;
  total.TotalTokens = 99;
  total.MaxContextLength = 100;
  domain::UsageData add;
  add.InputTokens = 1;
  add.OutputTokens = 2;
  add.ReasoningTokens = 3;
  add.MaxContextLength = 50;
  add.CostTotal = 0.5;
  auto merged = MergeUsageData(total, add);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->InputTokens, 11);
  EXPECT_EQ(merged->OutputTokens, 7);
  EXPECT_EQ(merged->ReasoningTokens, 3);
  EXPECT_EQ(merged->TotalTokens, 18);
  EXPECT_EQ(merged->MaxContextLength, 100);
  EXPECT_DOUBLE_EQ(merged->CostTotal, 0.5);
  EXPECT_EQ(MergeUsageData(std::nullopt, add)->InputTokens, 1);
  EXPECT_EQ(MergeUsageData(total, std::nullopt)->TotalTokens, 99);
  EXPECT_FALSE(MergeUsageData(std::nullopt, std::nullopt));
}

TEST(TurnMergeTest, FileChangesReplaceByPath) {
  const auto change = [](std::string path, std::int32_t add) {
    domain::TurnFileChange c;
    c.Path = std::move(path);
    c.Additions = add;
    return c;
  };
  const auto merged = MergeTurnFileChanges({change("a", 1), change("b", 1)}, {change("b", 2), change("c", 1)});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Path, "a");
  EXPECT_EQ(merged[1].Path, "b");
  EXPECT_EQ(merged[1].Additions, 2);
  EXPECT_EQ(merged[2].Path, "c");
  EXPECT_EQ(MergeTurnFileChanges({change("a", 1)}, {}).size(), 1u);
}

}  // namespace
}  // namespace quillnest::agent::session

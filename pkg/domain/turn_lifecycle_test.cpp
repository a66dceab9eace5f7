#include "pkg/domain/turn_lifecycle.h"

#include <gtest/gtest.h>

#include <string>

#include "zarvo/transport/json.h"

namespace quillnest::domain {
namespace {

constexpr std::string_view kNow = "2025-01-02T03:04:05.5Z";

Turn Record(std::string state, std::int64_t revision = 5) {
  Turn t;
  t.ID = "turn-1";
  t.Role = "user";
  t.State = std::move(state);
  t.Revision = revision;
  t.TurnOrder = 3;
  t.StartedAt = "S0";
  return t;
}

TurnLifecycleEvent Event(std::string kind, std::string state, std::int64_t revision = 5) {
  TurnLifecycleEvent e;
  e.Kind = std::move(kind);
  e.State = std::move(state);
  e.Revision = revision;
  return e;
}

std::string Refusal(const Turn& record, const TurnLifecycleEvent& event) {
  auto out = ApplyTurnLifecycleEvent(kNow, record, event);
  return out ? "accepted " + out->State : out.error().Text();
}

TEST(TurnLifecycleTest, RefusalsInCheckOrder) {
  TurnLifecycleEvent other_turn = Event("turn.completed", "completed");
  other_turn.TurnID = "turn-2";
  TurnLifecycleEvent stale_failure = Event("turn.failed", "failed", 4);
  TurnLifecycleEvent timeout = Event("turn.paused", "paused");
  timeout.PauseReason = "timeout";

  struct Case {
    std::string name;
    Turn record;
    TurnLifecycleEvent event;
    std::string want;
  };
  const Case cases[] = {
      {"identity", Record("running"), other_turn, R"(turn id mismatch: record "turn-1", event "turn-2")"},
      {"kind and state", Record("paused"), Event("turn.resumed", "resumed"),
       R"(event kind "turn.resumed" expects state "running", got "resumed")"},
      {"unknown state", Record("running"), Event("turn.custom", "sleeping"), R"(unknown turn state "sleeping")"},
      {"terminal source", Record("cancelled"), Event("turn.started", "running"),
       R"(illegal transition from "cancelled" to "running")"},
      {"resumed record", Record("resumed"), Event("turn.started", "running"),
       R"(illegal transition from "resumed" to "running")"},
      {"stale", Record("running"), Event("turn.started", "running", 4), "stale event revision 4 < record revision 5"},
      {"stale before failed check", Record("running"), stale_failure, "stale event revision 4 < record revision 5"},
      {"pause without reason", Record("running"), Event("turn.paused", "paused"),
       "paused transition requires PauseReason"},
      {"unknown pause reason", Record("running"), timeout, R"(unknown PauseReason "timeout")"},
      {"failure without error", Record("running"), Event("turn.failed", "failed"), "failed transition requires Error"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.record, c.event), c.want) << c.name;
}

TEST(TurnLifecycleTest, KindsCarryTheirState) {
  const std::pair<std::string, std::string> kinds[] = {
      {"turn.started", "running"},     {"turn.paused", "paused"},   {"turn.resumed", "running"},
      {"turn.completed", "completed"}, {"turn.failed", "failed"},   {"turn.cancelled", "cancelled"},
      {"turn.abandoned", "abandoned"}, {"turn.waiting", "waiting"},
  };
  for (const auto& [kind, state] : kinds) {
    TurnLifecycleEvent e = Event(kind, state);
    e.PauseReason = "recovery";
    e.Error = "boom";
    EXPECT_EQ(Refusal(Record("running"), e), "accepted " + state) << kind;
    e.State = "waiting" == state ? "running" : "waiting";
    EXPECT_EQ(Refusal(Record("running"), e),
              "event kind \"" + kind + "\" expects state \"" + state + "\", got \"" + e.State + "\"");
  }
}

// Rows: the record's state; columns: running, paused, waiting, completed,
// failed, cancelled, abandoned.
TEST(TurnLifecycleTest, LegalTransitions) {
  const std::string_view targets[] = {"running", "paused", "waiting", "completed", "failed", "cancelled", "abandoned"};
  struct Row {
    std::string source;
    bool legal[7];
  };
  const Row rows[] = {
      {"", {true, true, true, true, true, true, true}},
      {"thinking", {true, true, true, true, true, true, true}},
      {"running", {true, true, true, true, true, true, true}},
      {"paused", {true, true, true, true, true, true, true}},
      {"waiting", {true, true, true, true, true, true, true}},
      {"completed", {false, false, false, true, false, false, false}},
      {"resumed", {false, false, false, true, false, false, false}},
      {"failed", {false, false, false, false, true, false, false}},
      {"cancelled", {false, false, false, false, false, true, false}},
      {"abandoned", {false, false, false, false, false, false, true}},
  };
  for (const Row& row : rows) {
    for (int i = 0; i < 7; ++i) {
      TurnLifecycleEvent e = Event("", std::string(targets[i]));
      e.PauseReason = "user";
      e.Error = "boom";
      auto out = ApplyTurnLifecycleEvent(kNow, Record(row.source), e);
      EXPECT_EQ(out.has_value(), row.legal[i]) << row.source << " -> " << targets[i];
    }
  }
}

TEST(TurnLifecycleTest, ResumedReadsAsCompleted) {
  auto done = ApplyTurnLifecycleEvent(kNow, Record("running"), Event("turn.custom", "resumed"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->State, "completed");
  EXPECT_EQ(done->CompletedAt, kNow);
  EXPECT_EQ(Refusal(Record("resumed"), Event("turn.completed", "completed")), "accepted completed");
  EXPECT_EQ(Refusal(Record("resumed"), Event("", "resumed")), "accepted completed");
}

TEST(TurnLifecycleTest, EffectsOfTheTargetState) {
  Turn paused = Record("paused");
  paused.Error = "old";
  paused.PauseReason = "interaction";
  paused.ResumeDescriptor = "answer";
  paused.CompletedAt = "C0";

  auto resumed = ApplyTurnLifecycleEvent(kNow, paused, Event("turn.resumed", "running"));
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->State, "running");
  EXPECT_EQ(resumed->Error, "");
  EXPECT_EQ(resumed->PauseReason, "");
  EXPECT_EQ(resumed->ResumeDescriptor, "");
  EXPECT_EQ(resumed->CompletedAt, "C0");

  TurnLifecycleEvent pause = Event("turn.paused", "paused");
  pause.PauseReason = "plan_approval";
  auto repaused = ApplyTurnLifecycleEvent(kNow, paused, pause);
  ASSERT_TRUE(repaused.has_value());
  EXPECT_EQ(repaused->PauseReason, "plan_approval");
  EXPECT_EQ(repaused->ResumeDescriptor, "answer");
  EXPECT_EQ(repaused->Error, "");

  TurnLifecycleEvent cancel = Event("turn.cancelled", "cancelled", 7);
  cancel.CompletedAt = "C1";
  cancel.TurnOrder = 1;
  cancel.StartedAt = "S1";
  auto cancelled = ApplyTurnLifecycleEvent(kNow, paused, cancel);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_EQ(cancelled->CompletedAt, "C1");
  EXPECT_EQ(cancelled->Revision, 7);
  EXPECT_EQ(cancelled->TurnOrder, 3) << "a lower turn order never lowers the record's";
  EXPECT_EQ(cancelled->StartedAt, "S0") << "a start time once set stays";
  EXPECT_EQ(Refusal(*cancelled, Event("turn.started", "running", 7)),
            R"(illegal transition from "cancelled" to "running")");

  TurnLifecycleEvent abandon = Event("turn.abandoned", "abandoned");
  auto abandoned = ApplyTurnLifecycleEvent(kNow, paused, abandon);
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_EQ(abandoned->Error, "") << "an abandoned turn takes the event's error, even none";

  // A same-state event on a terminal turn applies its effects again.
  TurnLifecycleEvent fail = Event("turn.failed", "failed");
  fail.Error = "first";
  auto failed = ApplyTurnLifecycleEvent("T1", Record("running"), fail);
  ASSERT_TRUE(failed.has_value());
  fail.Error = "second";
  auto refailed = ApplyTurnLifecycleEvent("T2", *failed, fail);
  ASSERT_TRUE(refailed.has_value());
  EXPECT_EQ(refailed->Error, "second");
  EXPECT_EQ(refailed->CompletedAt, "T2");
  EXPECT_EQ(refailed->Revision, 5) << "an equal revision is accepted";

  Turn fresh = Record("");
  fresh.StartedAt.clear();
  TurnLifecycleEvent start = Event("turn.started", "running");
  start.StartedAt = "S1";
  start.TurnOrder = 9;
  auto started = ApplyTurnLifecycleEvent(kNow, fresh, start);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->StartedAt, "S1");
  EXPECT_EQ(started->TurnOrder, 9);
  EXPECT_EQ(started->CompletedAt, "");
}

TEST(TurnLifecycleTest, PublishedTurnEvent) {
  TurnLifecycleEvent pause = Event("turn.paused", "paused");
  pause.PauseReason = "user";
  pause.Payload["state"] = std::string("spoofed");
  pause.Payload["error"] = std::string("spoofed");
  pause.Payload["note"] = std::string("kept");
  auto paused = ApplyTurnLifecycleEvent(kNow, Record("running"), pause);
  ASSERT_TRUE(paused.has_value());
  auto json = zarvo::transport::MarshalJSON(LifecycleTurnEvent(*paused, pause));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"Kind":"turn.paused","TurnId":"turn-1","Payload":{"note":"kept","pauseReason":"user",)"
                   R"("revision":5,"startedAt":"S0","state":"paused","turnOrder":3}})");
}

}  // namespace
}  // namespace quillnest::domain

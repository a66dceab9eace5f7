// The compaction turn's end and the closing of an interrupted run, on a
// running agent.
#include "pkg/actor/agent/compaction/compact_turn.h"

#include <gtest/gtest.h>

#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::compaction {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;

// Checks how a compaction turn ends, on an agent spawned afresh for each case. The helpers build a
// user turn at revision 1 and an open compaction step, and gather the kinds of the published turn
// events. The tests then drive the code from three sides: the closing functions called directly on
// a seeded record, session files that the agent loads at its start, and the compact call through
// the agent's own request object. Seeding and checking hold the session mutex, but the calls under
// test run after the seeding lock's block has ended, as they must be made without it.
domain::Turn CompactTurn(std::string id, std::string state) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = "user";
  t.State = std::move(state);
  t.Revision = 1;
  t.TurnOrder = 3;
  t.StartedAt = "2026-12-27T10:00:00Z";
  return t;
}

// Leaves Closed at its default and gives the step a single block holding a "running" frame, so a
// closed step can be told by its second block. Seq is not set here; a test that depends on the
// order against a kept event sets it itself.
domain::Step OpenCompactionStep(std::string id, std::string turn) {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn);
  s.Role = "assistant";
  s.Type = "text";
  domain::ContentBlock b;
  b.Type = "compaction";
  b.Text = R"({"type":"compaction","status":"running"})";
  s.Content.push_back(b);
  return s;
}

// Keeps the published order and skips events of other kinds, such as the step events a closing
// sends, so an expected list has to match the turn events exactly, with no extra one.
std::vector<std::string> TurnKinds(AgentContainer& c) {
  std::vector<std::string> out;
  for (const auto& [kind, payload] : c.Events()) {
    if (kind != domain::kTurnEventKind) continue;
    if (const auto* e = payload.Get<domain::TurnEvent>()) out.push_back(e->Kind);
  }
  return out;
}

// The revision shows whether the turn was touched: a running turn goes from 1 to 2, while the
// cancelled one stays at 1 and publishes nothing.
TEST(CompactTurnTest, FinishesARunningTurnOnceAndLeavesAFinishedOne) {
  struct Case {
    const char* name;
    std::string state;
    bool with_error;
    std::string want_state;
    std::int64_t want_revision;
    std::vector<std::string> events;
  } cases[] = {
      {"completed", "running", false, "completed", 2, {"turn.completed"}},
      {"failed", "running", true, "failed", 2, {"turn.failed"}},
      {"already cancelled", "cancelled", false, "cancelled", 1, {}},
  };
  for (const Case& k : cases) {
    AgentContainer c;
    c.Spawn();
    c.Run([&](const wa::ContextPtr& ctx) {
      {
        std::lock_guard lock(c.Agent()->Session().Mutex());
        c.Agent()->Session().Record().Turns().Turns = {CompactTurn("c-1", k.state)};
      }
      const zb::Error err("round 1 failed");
      FinalizeCompactTurn(ctx, c.Agent()->Session(), "c-1", k.with_error ? &err : nullptr);
      // An unknown id must do nothing; an event from this call would show up as an extra entry in
      // the list compared below.
      FinalizeCompactTurn(ctx, c.Agent()->Session(), "missing", nullptr);
    });
    EXPECT_EQ(TurnKinds(c), k.events) << k.name;
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const domain::Turn& t = c.Agent()->Session().Record().Turns().Turns[0];
    EXPECT_EQ(t.State, k.want_state) << k.name;
    EXPECT_EQ(t.Revision, k.want_revision) << k.name;
    EXPECT_EQ(t.Error, k.with_error ? "round 1 failed" : "") << k.name;
  }
}

// Two open steps of c-1 and one of c-2 are seeded. Both of the first turn's steps must be closed,
// yet the turn fails once, with a single event, because it is ended after the walk over the steps.
TEST(CompactTurnTest, AnInterruptedRunClosesItsStepsWithErrorFramesAndFailsTheTurn) {
  AgentContainer c;
  c.Spawn();
  c.Run([&](const wa::ContextPtr& ctx) {
    {
      std::lock_guard lock(c.Agent()->Session().Mutex());
      session::SessionRecord& rec = c.Agent()->Session().Record();
      rec.Turns().Turns = {CompactTurn("c-1", "running")};
      rec.AppendStep(OpenCompactionStep("c-1-compaction-001", "c-1"));
      rec.AppendStep(OpenCompactionStep("c-1-compaction-002", "c-1"));
      rec.AppendStep(OpenCompactionStep("other", "c-2"));
    }
    CloseInterruptedCompaction(ctx, c.Agent()->Session(), context::LayoutTexts{}, "c-1", "user");
  });
  EXPECT_EQ(TurnKinds(c), std::vector<std::string>{"turn.failed"});
  std::lock_guard lock(c.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c.Agent()->Session().Record();
  EXPECT_EQ(rec.Turns().Turns[0].State, "failed");
  EXPECT_EQ(rec.Turns().Turns[0].Error, kErrInterruptedByRestart);
  for (std::size_t i = 0; i < 2; ++i) {
    const domain::Step& s = rec.Steps()[i];
    EXPECT_TRUE(s.Closed) << s.ID;
    EXPECT_EQ(s.Error, kErrInterruptedByRestart) << s.ID;
    // The "running" block stays in place and the error frame is appended after it, hence two
    // blocks with the new frame at index 1.
    ASSERT_EQ(s.Content.size(), 2u) << s.ID;
    domain::CompactionFrameData frame;
    ASSERT_TRUE(zarvo::transport::UnmarshalJSON(s.Content[1].Text, frame)) << s.Content[1].Text;
    EXPECT_EQ(frame.Status, "error");
    EXPECT_EQ(frame.ID, s.ID);  // each frame names its own step
    EXPECT_EQ(frame.Trigger, "user");
    // No budget is seeded in the record, so the frame shows the fallback of 128000.
    EXPECT_EQ(frame.ContextWindowSize, kFrameFallbackWindow);
    EXPECT_EQ(frame.Error, kErrInterruptedByRestart);
    EXPECT_TRUE(frame.Rounds.empty());
    // Looks at the raw text because the parsed frame has an empty list whether the key was written
    // as an empty array or left out.
    EXPECT_NE(s.Content[1].Text.find(R"("rounds":[])"), std::string::npos) << s.Content[1].Text;
  }
  EXPECT_FALSE(rec.Steps()[2].Closed);  // another turn's step stays open
}

// A run killed after it kept its summaries (they and the compaction's event
// are one write) and before it closed its step and its turn: the step is
// closed as the completed compaction and the turn completes; a step opened
// after that kept compaction is still closed as interrupted.
TEST(CompactTurnTest, AnInterruptedRunThatKeptItsSummariesClosesCompleted) {
  struct Case {
    const char* name;
    std::int64_t step_seq;  // the open step's number; the kept event's is 9
    std::string want_state;
    std::string want_frame;
  } cases[] = {
      {"kept after the step opened", 5, "completed", "completed"},
      {"kept before the step opened", 12, "failed", "error"},
  };
  for (const Case& k : cases) {
    AgentContainer c;
    c.Spawn();
    c.Run([&](const wa::ContextPtr& ctx) {
      {
        std::lock_guard lock(c.Agent()->Session().Mutex());
        session::SessionRecord& rec = c.Agent()->Session().Record();
        rec.Turns().Turns = {CompactTurn("c-1", "running")};
        domain::Step step = OpenCompactionStep("c-1-compaction-001", "c-1");
        // Set against the event's Seq of 9 below; the comparison of these two numbers alone
        // decides between the two cases.
        step.Seq = k.step_seq;
        rec.AppendStep(std::move(step));
        domain::CompactionEvent kept;
        kept.TurnID = "c-1";
        kept.Trigger = "user";
        kept.BeforeTokens = 900;
        kept.AfterTokens = 300;
        kept.Seq = 9;
        rec.Raw().CompactionEvents.push_back(kept);
      }
      CloseInterruptedCompaction(ctx, c.Agent()->Session(), context::LayoutTexts{}, "c-1", "user");
    });
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const session::SessionRecord& rec = c.Agent()->Session().Record();
    EXPECT_EQ(rec.Turns().Turns[0].State, k.want_state) << k.name;
    const domain::Step& s = rec.Steps()[0];
    EXPECT_TRUE(s.Closed) << k.name;
    EXPECT_EQ(s.Error, k.want_frame == "error" ? std::string(kErrInterruptedByRestart) : "") << k.name;
    // Either way one block is appended to the "running" one; the cases differ in the frame's
    // status and in the step's error.
    ASSERT_EQ(s.Content.size(), 2u) << k.name;
    domain::CompactionFrameData frame;
    ASSERT_TRUE(zarvo::transport::UnmarshalJSON(s.Content[1].Text, frame)) << s.Content[1].Text;
    EXPECT_EQ(frame.Status, k.want_frame) << k.name;
    // The completed frame is built from the event, so its id has to be replaced by that of the
    // step it closes.
    EXPECT_EQ(frame.ID, s.ID) << k.name;
    // 900 and 300 come from the seeded event. An error frame would carry a fresh estimate of the
    // layout instead, with the same number on both sides.
    if (k.want_frame == "completed") {
      EXPECT_EQ(frame.BeforeTokens, 900) << k.name;
      EXPECT_EQ(frame.AfterTokens, 300) << k.name;
    }
  }
}

// A lock found on load whose run had kept its compaction (the kill came
// before the lock was let go): the turn completes, as the summaries stand.
TEST(CompactTurnTest, ALockFoundOnLoadWhoseRunKeptItsSummariesCompletesItsTurn) {
  AgentContainer c;
  // The files are written while the configuration is being set up, so they are in place when the
  // agent loads its session.
  c.Spawn("coder", [](Actor::Config& cfg) {
    const std::filesystem::path base = std::filesystem::path(cfg.actor_data_dir) / "agent";
    const std::filesystem::path turns = base / context::testing::kAgentID / "turns";
    std::filesystem::create_directories(turns);
    std::ofstream(base / (std::string(context::testing::kAgentID) + ".json"))
        << R"({"rawSession":{"CompactionLock":{"TurnID":"c-1","Trigger":"user","StartedAt":"then","Seq":7},)"
        << R"("CompactionEvents":[{"TurnId":"c-1","Trigger":"user","BeforeTokens":900,"AfterTokens":300,"Seq":9}]}})";
    std::ofstream(turns / "index.json") << R"({"turnIds":["c-1"],"activeHead":0})";
    std::ofstream(turns / "c-1.json") << *zarvo::transport::MarshalJSON(CompactTurn("c-1", "running"));
  });
  std::lock_guard lock(c.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c.Agent()->Session().Record();
  ASSERT_EQ(rec.Turns().Turns.size(), 1u);
  EXPECT_EQ(rec.Turns().Turns[0].State, "completed");
  EXPECT_EQ(rec.Turns().Turns[0].Error, "");
  // The kept event must survive the closing once, neither dropped nor added again.
  EXPECT_EQ(rec.Raw().CompactionEvents.size(), 1u);
  EXPECT_FALSE(rec.Raw().CompactionLock);
}

// A lock left in the document by a run that never ended: the start-up clears
// it and fails the compaction turn it names.
TEST(CompactTurnTest, ALockFoundOnLoadFailsItsTurn) {
  AgentContainer c;
  c.Spawn("coder", [](Actor::Config& cfg) {
    const std::filesystem::path base = std::filesystem::path(cfg.actor_data_dir) / "agent";
    const std::filesystem::path turns = base / context::testing::kAgentID / "turns";
    std::filesystem::create_directories(turns);
    std::ofstream(base / (std::string(context::testing::kAgentID) + ".json"))
        << R"({"rawSession":{"CompactionLock":{"TurnID":"c-1","Trigger":"user","StartedAt":"then","Seq":7}}})";
    std::ofstream(turns / "index.json") << R"({"turnIds":["c-1"],"activeHead":0})";
    std::ofstream(turns / "c-1.json") << *zarvo::transport::MarshalJSON(CompactTurn("c-1", "running"));
  });
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const session::SessionRecord& rec = c.Agent()->Session().Record();
    ASSERT_EQ(rec.Turns().Turns.size(), 1u);
    EXPECT_EQ(rec.Turns().Turns[0].State, "failed");
    EXPECT_EQ(rec.Turns().Turns[0].Error, kErrInterruptedByRestart);
    EXPECT_FALSE(rec.Raw().CompactionLock);
  }
  // The lock must be gone from the stored document too and not just from memory, or the next start
  // would find it again.
  EXPECT_EQ(c.Document().find("CompactionLock"), std::string::npos) << c.Document();
}

// The "compact" call through the agent's own wiring: a summary slot served
// by a scripted aggregator and a session with nothing to compact.
TEST(CompactTurnTest, TheCompactCallRunsInItsTurnAndFinishesIt) {
  struct Case {
    const char* name;
    std::string state;
    bool lock_held;
    std::vector<std::string> events;
    std::string want_state;
    std::int64_t want_revision;
    bool ran;
  } cases[] = {
      {"nothing to do", "running", false, {"turn.completed"}, "completed", 2, true},
      {"lock held", "running", true, {"turn.failed"}, "failed", 2, false},
      // Cancelled before the call ran: the run still takes place, the end publishes nothing.
      {"cancelled", "cancelled", false, {}, "cancelled", 1, true},
  };
  for (const Case& k : cases) {
    // The dreams the compaction starts, recorded; the memory never sleeps.
    struct Dreams final : DreamServices {
      bool MemorySleeping() const override { return false; }
      bool MaybeStartMemorySleep(const wa::ContextPtr&, std::string_view turn_id, bool force) override {
        started.emplace_back(std::string(turn_id), force);
        return true;
      }
      std::vector<std::pair<std::string, bool>> started;
    } dreams_port;  // outlives the container's agent
    std::vector<std::pair<std::string, bool>>* const dreams = &dreams_port.started;
    AgentContainer c;
    wa::RefPtr aggregator = c.SpawnScripted("aiaggregator", [](const wa::ContextPtr&) -> zb::Status { return {}; });
    c.Spawn("coder", [&dreams_port](Actor::Config& cfg) {
      auto services = std::make_shared<TurnServices>();
      services->dreams = &dreams_port;
      cfg.turn_services = services;
    });
    domain::ModelRef unit;
    unit.Kind = "unit";
    unit.Unit = domain::ModelUnit{"m1", "p1", ""};
    // The slots are copied, given a summary candidate and set back as a whole, which leaves the
    // other slots as they were.
    ModelSlots slots = c.Agent()->Slots();
    slots.summary.Candidates = {unit};
    c.Agent()->SetSlots(slots);
    zb::Status st;
    c.Run([&](const wa::ContextPtr& ctx) {
      // Entered under "system" inside the running context, since the aggregator's id is looked up
      // through ctx.
      c.Agent()->TurnPreparation().aggregators.Set({{"system", ctx->LookupID(aggregator->ID())}});
      {
        std::lock_guard lock(c.Agent()->Session().Mutex());
        session::SessionRecord& rec = c.Agent()->Session().Record();
        rec.Turns().Turns = {CompactTurn("c-1", k.state)};
        // The holder is another turn, c-0, so the refusal can be checked to name the holder and
        // not the caller.
        if (k.lock_held) rec.Raw().CompactionLock = domain::CompactionLockState{"c-0", "auto", "then", 1};
      }
      // The status is carried out of the callback to be checked below along with the record.
      st = c.Agent()->Run().Request().HandleCompact(ctx, CompactReq{"c-1", "user"});
    });
    EXPECT_EQ(TurnKinds(c), k.events) << k.name;
    // A cancelled turn still returns success: the run itself went through, and finding no turn to
    // end is not an error.
    EXPECT_EQ(static_cast<bool>(st), !k.lock_held) << k.name;
    if (k.lock_held) {
      // The text is built from the seeded lock's turn, trigger and start, and the turn keeps the
      // same text as its error.
      EXPECT_EQ(st.error().Text(), "compaction: already in progress (turn c-0, trigger auto, started at then)");
      EXPECT_EQ(c.LogCount(kLogCompactFailed), 1) << k.name;
    }
    // A completed run asks for a forced consolidation of its turn.
    const std::vector<std::pair<std::string, bool>> want_dreams =
        k.ran ? std::vector<std::pair<std::string, bool>>{{"c-1", true}} : std::vector<std::pair<std::string, bool>>{};
    // The flag is true in both cases that ran; a refused run must ask for no consolidation.
    EXPECT_EQ(*dreams, want_dreams) << k.name;
    std::lock_guard lock(c.Agent()->Session().Mutex());
    const session::SessionRecord& rec = c.Agent()->Session().Record();
    const domain::Turn& turn = rec.Turns().Turns[0];
    EXPECT_EQ(turn.State, k.want_state) << k.name;
    EXPECT_EQ(turn.Revision, k.want_revision) << k.name;
    if (k.lock_held) {
      EXPECT_EQ(turn.Error, st.error().Text());
    }
    // A run that finds nothing to compact still records one event, with an empty list of rounds.
    EXPECT_EQ(rec.Raw().CompactionEvents.size(), k.ran ? 1u : 0u) << k.name;
    EXPECT_EQ(rec.Steps().size(), k.ran ? 1u : 0u) << k.name;  // the closed compaction step, or none
    if (k.ran) {
      // The number is one more than the turn's recorded events: with none recorded and no step
      // using the id, it is 001.
      EXPECT_EQ(rec.Steps()[0].ID, "c-1-compaction-001") << k.name;
      EXPECT_TRUE(rec.Raw().CompactionEvents[0].Rounds.empty()) << k.name;
    }
  }
}

}  // namespace
}  // namespace quillnest::agent::compaction

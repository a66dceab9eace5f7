/*
 * Builds boards in memory, drives them with cards, steps, turns and lifecycle events, and compares
 * scores, slots, recorded events and stored state with literal values. A case usually changes
 * cards first and then calls Refresh, because ordering, slots and generation move there, while
 * scores, flags and the activity ring can be read straight after an operation. Time is passed in
 * as a constant, so no case depends on a clock. Each test makes its own boards and shares nothing
 * with the others but the two time constants and the two helpers.
 */
#include "pkg/actor/workbench/board/board.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Requests are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::workbench::board {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// A fixed instant in Unix nanoseconds. 1.8e18 stays well inside std::int64_t, so adding some
// seconds to it cannot overflow.
constexpr std::int64_t kNow = 1'800'000'000 * kSecond;

// "id:slot" of every published card, in order.
std::vector<std::string> Slots(const Board& b) {
  // Reads the published snapshot, not the live cards: a change made since the last Refresh does
  // not show here.
  std::vector<std::string> out;
  for (const auto& c : b.Snapshot().Cards) out.push_back(c.ID + ":" + c.Slot);
  return out;
}

// Writes the score directly, past the 5 to 40 limits that operations keep, which lets a case start
// from any value. The id must be new to the board, as NewCard requires. The returned reference
// stays valid while more cards are added, because std::map does not move its nodes.
Card& Add(Board& b, const std::string& id, double score, std::string_view kind = kKindApp) {
  Card& c = b.NewCard(id, kind);
  c.score = score;
  return c;
}

// Checks the edge of the margin of 15. With A at 10, a B at 25 leads by exactly 15 and stays
// below; at 25.5 it leads by 15.5 and goes on top.
TEST(BoardTest, AHigherScoreOvertakesOnlyPastTheMargin) {
  const struct {
    double b;
    std::vector<std::string> want;
  } cases[] = {
      {25, {"A:main", "B:side"}},
      {25.5, {"B:main", "A:side"}},
  };
  for (const auto& c : cases) {
    Board board;
    Add(board, "A", 10);
    Add(board, "B", 10);
    // Without this first refresh there would be no earlier order for the margin to defend, and the
    // case would test a plain first sort instead.
    board.Refresh();  // the previous order: A, B (equal scores, title order)
    board.Find("B")->score = c.b;
    board.Refresh();
    EXPECT_EQ(Slots(board), c.want) << c.b;
  }
}

TEST(BoardTest, TiesGoToTheLaterActivityThenTheTitle) {
  Board board;
  Add(board, "x", 20).title = "Beta";
  Add(board, "y", 20).title = "Alpha";
  board.Refresh();
  // The title decides here, not the id or the order of creation: "Alpha" belongs to y, which was
  // added second.
  EXPECT_EQ(Slots(board), (std::vector<std::string>{"y:main", "x:side"}));
  // Activity is compared before the title, so a later time on x is enough to turn the order round
  // while both scores stay at 20.
  board.Find("x")->last_active = kNow;
  board.Refresh();
  EXPECT_EQ(Slots(board), (std::vector<std::string>{"x:main", "y:side"}));
}

TEST(BoardTest, PinsTerminalsAndHiddenCardsTakeTheirSlots) {
  Board board;
  // The scores work against the pins on purpose: a has 30 and p1 has 20, yet p1 must take main.
  // The terminal and the hidden card both have 40 and a pin, which shows that neither a high score
  // nor a pin brings them into the main slot.
  Add(board, "a", 30);
  Add(board, "p1", 20).pinned = true;
  Add(board, "p2", 10).pinned = true;
  Card& term = Add(board, "terminal", 40, kKindTerminal);
  term.pinned = true;
  Card& gone = Add(board, "gone", 40);
  gone.hidden = true;
  gone.pinned = true;
  board.Refresh();
  // The first pinned card leads; the other pinned card keeps its place; a
  // terminal is never main.
  EXPECT_EQ(Slots(board), (std::vector<std::string>{"p1:main", "a:side", "p2:side", "terminal:term", "gone:hidden"}));

  // With no visible ordinary card the main slot stays empty; neither the terminal nor the hidden
  // card is moved up to fill it.
  Board only_term;
  Add(only_term, "terminal", 10, kKindTerminal);
  Add(only_term, "h", 10).hidden = true;
  only_term.Refresh();
  EXPECT_EQ(Slots(only_term), (std::vector<std::string>{"terminal:term", "h:hidden"}));
  Board empty;
  empty.Refresh();
  EXPECT_TRUE(empty.Snapshot().Cards.empty());
}

// The wanted scores agree with a target of highest score + 15 + 1, with the other card losing 8.
// From 10 and 10, B gets 26 and A falls to 2, held at the floor of 5. With a highest score of 40
// the target is 56, which is 16 over the ceiling: B stops at 40 and A gives up 16 + 8, from 30 to
// 6. B thus still leads by more than the margin.
TEST(BoardTest, PromotionLiftsTheCardAndShiftsTheRestBelowTheCeiling) {
  const struct {
    const char* name;
    double a, b;
    bool hidden_top;
    double want_a, want_b;
  } cases[] = {
      {"equal", 10, 10, false, 5, 26},
      {"at the ceiling", 30, 40, false, 6, 40},
      {"hidden card counts", 30, 10, true, 6, 40},
  };
  for (const auto& c : cases) {
    Board board;
    Add(board, "A", c.a);
    Card& b = Add(board, "B", c.b);
    if (c.hidden_top) Add(board, "H", 40).hidden = true;
    board.Promote(b, kNow);
    EXPECT_EQ(board.Find("A")->score, c.want_a) << c.name;
    EXPECT_EQ(board.Find("B")->score, c.want_b) << c.name;
    // The hidden card counts towards the highest score but is not itself shifted down: it keeps
    // its 40.
    if (c.hidden_top) {
      EXPECT_EQ(board.Find("H")->score, 40) << c.name;
    }
  }
  // A lone card is measured against its own score, 10 + 15 + 1 = 26, so promoting needs no rival.
  Board one;
  one.Promote(Add(one, "solo", 10), kNow);
  EXPECT_EQ(one.Find("solo")->score, 26);
}

TEST(BoardTest, GenerationMovesOnlyWithWhatIsPublished) {
  Board board;
  Add(board, "A", 10);
  ASSERT_TRUE(board.Refresh());
  const std::int64_t g = board.Snapshot().Generation;
  // The activity time can decide ties but is not itself published. With a single card it cannot
  // change the order either, so the generation must stand still.
  board.Find("A")->last_active = kNow;
  EXPECT_FALSE(board.Refresh());
  EXPECT_EQ(board.Snapshot().Generation, g);
  board.Find("A")->why = "moved";
  EXPECT_TRUE(board.Refresh());
  EXPECT_EQ(board.Snapshot().Generation, g + 1);
}

TEST(BoardTest, TheRingKeepsTheNewest48AndCutsLongTexts) {
  Board board;
  // Records e0 to e48, one more than the ring holds, so e0 is the one dropped and e1 becomes the
  // oldest.
  for (int i = 0; i < 49; ++i) board.AppendRecent("", "user", "e" + std::to_string(i), kNow + i);
  ASSERT_EQ(board.Recent().size(), kRecentEvents);
  EXPECT_EQ(board.Recent().front().Summary, "e1");
  // The "…" comes on top of the limit: a cut summary has 121 characters and a cut actor id 65.
  board.AppendRecent(std::string(70, 'x'), "user", std::string(200, 's'), kNow);
  EXPECT_EQ(board.Recent().back().Summary, std::string(120, 's') + "…");
  EXPECT_EQ(board.Recent().back().ActorID, std::string(64, 'x') + "…");
}

TEST(BoardTest, CallerCardsAreBounded) {
  Board board;
  // 129 bytes is one over the limit. The refused id takes no place on the board, since the loop
  // below can still make all 256 cards.
  EXPECT_EQ(board.CallerCard("workbench.promote", std::string(129, 'x'), kKindApp).error().Text(),
            "workbench.promote: card id is longer than 128 bytes");
  for (std::size_t i = 0; i < kMaxCallerCards; ++i)
    ASSERT_TRUE(board.CallerCard("c", "id" + std::to_string(i), kKindApp));
  EXPECT_EQ(board.CallerCard("workbench.set_pinned", "one more", kKindApp).error().Text(),
            "workbench.set_pinned: the board holds 256 cards; no new card can be made");
  EXPECT_TRUE(board.CallerCard("c", "id0", kKindApp));  // an existing card is still reached
}

TEST(BoardTest, StepsSummonTheTerminalAndTouchTheirAgent) {
  const struct {
    domain::StepEvent step;
    std::string keyword;  // empty: no summons
  } cases[] = {
      {{.Kind = "delta", .Delta = "running go test ./..."}, "go test"},
      {{.Kind = "tool", .Block = domain::ContentBlock{.Type = "tool_use", .Input = "npm install"}}, "npm"},
      {{.Kind = "delta", .Delta = "Open PowerShell"}, "shell"},
      {{.Kind = "delta", .Task = {{"cmd", zarvo::schema::Any(std::string("cargo build"))}}}, "cargo"},
      {{.Kind = "delta", .Delta = "   "}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchTerminalKeyword(c.step), c.keyword) << c.step.Delta;

  Board board;
  // Seeding makes the terminal hidden with the new-card score of 10; the summons then shows it and
  // adds 12, which gives the 22 expected below.
  board.Seed();
  board.IngestStep("X", {.Kind = "tool", .Block = domain::ContentBlock{.Type = "tool_use", .Input = "npm install"}},
                   kNow);
  const Card* t = board.Find("terminal");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->hidden);
  EXPECT_EQ(t->score, 22);
  EXPECT_EQ(t->why, "终端召唤（npm）");
  const Card* x = board.Find("agent:X");
  ASSERT_NE(x, nullptr);
  // A step touches its agent's card without raising it: the score stays at that of a new card.
  EXPECT_EQ(x->score, 10);
  EXPECT_EQ(x->kind, "chat");
  // The call is told once it has run.
  board.IngestStep("X", {.Kind = "step.closed"}, kNow);
  ASSERT_EQ(board.Recent().size(), 1u);
  EXPECT_EQ(board.Recent()[0].Kind, "step");
  // Without an emitter the terminal still comes, but no agent card or event.
  board.IngestStep("", {.Kind = "delta", .Delta = "npm test"}, kNow);
  // The second summons adds another 12, from 22 to 34. The board still has two cards, the terminal
  // and agent:X.
  EXPECT_EQ(board.Find("terminal")->score, 34);
  EXPECT_EQ(board.Size(), 2u);
  EXPECT_EQ(board.Recent().size(), 1u);
  // The terminal retreats 30 s after its last summons, not before.
  EXPECT_FALSE(board.DriftTick(kNow + 29 * kSecond));
  EXPECT_TRUE(board.DriftTick(kNow + 31 * kSecond));
  EXPECT_EQ(board.Find("terminal")->why, "终端退避（无新输出）");
}

TEST(BoardTest, AgentEventsAreToldAsWhatHappenedWithTheAgentsNames) {
  Board board;
  // The list comes first because an event takes its names when it is recorded. E names C as its
  // parent, which is where ParentName "coder" comes from.
  board.IngestAgentList({{.ActorID = "C", .Kind = "coder", .DisplayName = "coder"},
                         {.ActorID = "E", .Kind = "explorer", .DisplayName = "explorer", .ParentID = "C"}},
                        kNow);
  // Opens a tool call under a step id. The board keeps the tool and target until the step ends,
  // since the closing event carries neither.
  const auto open = [&](std::string_view actor, std::string step, std::string tool, std::string input) {
    board.IngestStep(actor,
                     {.Kind = "step.opened",
                      .StepID = step,
                      .StepType = "tool_call",
                      .Block = domain::ContentBlock{.Type = "tool_use", .ToolName = tool, .Input = input}},
                     kNow);
  };
  open("C", "s1", "write", R"({"path":"b.txt","content":"b"})");
  // Streamed text leaves no event, so nothing in the wanted list stands for this line.
  board.IngestStep("C", {.Kind = "block.delta", .StepID = "s0", .Delta = "thinking aloud"}, kNow);
  // Open calls are kept by emitter and step id together. E has no open s1, so this records nothing
  // and C's call stays open for the next line.
  board.IngestStep("E", {.Kind = "step.closed", .StepID = "s1"}, kNow);  // another agent's step of the same id
  board.IngestStep("C", {.Kind = "step.closed", .StepID = "s1"}, kNow);
  open("C", "s2", "bash", R"({"Command":"npm test"})");
  // The error text makes the difference between the two outcomes: "permission denied" is told as
  // tool_denied, while "disk full" below is told as tool_failed.
  board.IngestStep("C", {.Kind = "step.error", .StepID = "s2", .Error = "permission denied: not now"}, kNow);
  open("E", "s3", "edit", R"({"file_path":"a.txt"})");
  board.IngestStep("E", {.Kind = "step.error", .StepID = "s3", .Error = "disk full"}, kNow);
  board.IngestStep("E", {.Kind = "step.closed", .StepID = "s3"}, kNow);  // told once already
  // No call was opened for s4. The event takes the interaction type as its tool and has an empty
  // target.
  board.IngestStep("E", {.Kind = "step.interaction_requested", .StepID = "s4", .InteractionType = "permission"}, kNow);
  // The start of a turn is not recorded; the three endings below are, as finished, stopped and
  // failed.
  board.IngestTurn("E", {.Kind = "turn.started"}, kNow);
  board.IngestTurn("E", {.Kind = "turn.completed"}, kNow);
  board.IngestTurn("C", {.Kind = "turn.cancelled"}, kNow);
  board.IngestTurn("C", {.Kind = "turn.failed"}, kNow);
  board.IngestTurn("U", {.Kind = "turn.completed"}, kNow);  // not listed: no names

  const struct {
    std::string actor, action, tool, target, name, parent_id, parent_name;
  } want[] = {
      {"C", "tool_done", "write", "b.txt", "coder", "", ""},
      {"C", "tool_denied", "bash", "npm test", "coder", "", ""},
      {"E", "tool_failed", "edit", "a.txt", "explorer", "C", "coder"},
      {"E", "asked", "permission", "", "explorer", "C", "coder"},
      {"E", "finished", "", "", "explorer", "C", "coder"},
      {"C", "stopped", "", "", "coder", "", ""},
      {"C", "failed", "", "", "coder", "", ""},
      {"U", "finished", "", "", "", "", ""},
  };
  // Stops the test on a wrong count, so the loop below cannot index past the end of the ring.
  ASSERT_EQ(board.Recent().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const domain::WorkbenchAttentionEvent& e = board.Recent()[i];
    const auto& w = want[i];
    EXPECT_EQ(std::vector<std::string>({e.ActorID, e.Action, e.Tool, e.Target, e.Name, e.ParentID, e.ParentName}),
              std::vector<std::string>({w.actor, w.action, w.tool, w.target, w.name, w.parent_id, w.parent_name}))
        << i;
  }
}

TEST(BoardTest, TheBoardsOwnOperationsSayWhatTheyDidToWhichCard) {
  Board board;
  Card& a = board.NewCard("agent:A", kKindChat);
  board.Promote(a, kNow);
  board.SetPinned(a, true, kNow);
  board.SetPinned(a, false, kNow);
  board.SetHidden("agent:A", true, kNow);
  board.SetHidden("agent:A", false, kNow);
  board.SetFrozen(true, kNow);
  board.SetFrozen(false, kNow);
  // The capture needs an existing card, and an empty id releases it. The release event has an
  // empty target, so it does not say which card was let go.
  ASSERT_TRUE(board.SetMaximized("agent:A", "", kNow));
  ASSERT_TRUE(board.SetMaximized("", "", kNow));
  // An app event's target is the bare app id "notes", while the card operations above give the
  // full card id with its prefix.
  board.IngestLifecycle({.Kind = "registered", .ID = "notes"}, kNow);
  board.IngestLifecycle({.Kind = "unloaded", .ID = "notes"}, kNow);
  std::vector<std::string> told;
  for (const auto& e : board.Recent()) told.push_back(e.Action + ":" + e.Target);
  EXPECT_EQ(told, (std::vector<std::string>{"promoted:agent:A", "pinned:agent:A", "unpinned:agent:A", "hid:agent:A",
                                            "showed:agent:A", "froze:", "unfroze:", "captured:agent:A",
                                            "released:", "app_started:notes", "app_stopped:notes"}));
}

TEST(BoardTest, ACallsTargetIsThePathOrCommandItNames) {
  const struct {
    std::string input, want;
  } cases[] = {
      {R"({"path":"b.txt","content":"x"})", "b.txt"},
      {R"({"PATH":"c.txt"})", "c.txt"},
      {R"({"command":"npm test","path":""})", "npm test"},
      {R"({"file_path":"d.txt","command":"ls"})", "d.txt"},
      {R"({"path":3})", ""},
      {R"({"query":"x"})", ""},
      {"npm install", ""},
      {R"(["path"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CallTarget(c.input), c.want) << c.input;
}

TEST(BoardTest, AppLifecycleHidesAndShowsItsCard) {
  Board board;
  EXPECT_FALSE(board.IngestLifecycle({.Kind = "registered"}, kNow));  // no id
  // The kind is trimmed and its letter case ignored, and the card's id is the app id behind
  // "app:".
  EXPECT_TRUE(board.IngestLifecycle({.Kind = " Registered ", .ID = "A"}, kNow));
  const Card* a = board.Find("app:A");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->hidden);
  EXPECT_EQ(a->title, "A");
  EXPECT_EQ(a->score, 10);
  EXPECT_FALSE(board.IngestLifecycle({.Kind = " Registered ", .ID = "A"}, kNow));  // nothing new
  EXPECT_TRUE(board.IngestLifecycle({.Kind = "unloaded", .ID = "A"}, kNow));
  // Unloading hides the card but does not remove it, so the pointer taken above is still good.
  EXPECT_TRUE(a->hidden);
  EXPECT_EQ(a->why, "应用 unloaded");
  // Puts the card under the floor for active apps, so the reload has to lift it from 5 to at least
  // 10.
  board.Find("app:A")->score = 5;
  EXPECT_TRUE(board.IngestLifecycle({.Kind = "reloaded", .ID = "A"}, kNow));
  EXPECT_FALSE(a->hidden);
  EXPECT_GE(a->score, 10);
  EXPECT_EQ(board.Recent().back().Summary, "应用 A reloaded");
}

TEST(BoardTest, ALongLifecycleErrorIsCutOnACharacterBoundary) {
  Board board;
  // 119 ASCII bytes, then a three-byte character across the 120-byte cut.
  const std::string error = std::string(119, 'e') + "错" + std::string(78, 'f');
  board.IngestLifecycle({.ID = "A", .State = "failed", .Error = error}, kNow);
  EXPECT_EQ(board.Find("app:A")->status, "failed: " + std::string(119, 'e') + "...(truncated)");
  board.IngestLifecycle({.ID = "B", .State = "failed", .Error = std::string(200, 'e')}, kNow);
  EXPECT_EQ(board.Find("app:B")->status, "failed: " + std::string(120, 'e') + "...(truncated)");
}

TEST(BoardTest, TheAgentListMakesOnlyTheCoordinatorsCard) {
  Board board;
  EXPECT_TRUE(board.IngestAgentList({{.ActorID = "C", .Kind = "coordinator", .DisplayName = "Lead"},
                                     {.ActorID = "W", .Kind = "worker", .DisplayName = "Bee"}},
                                    kNow));
  const Card* c = board.Find("agent:C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->title, "Lead");
  EXPECT_EQ(c->score, 12);
  EXPECT_EQ(c->why, "coordinator");
  EXPECT_EQ(board.Find("agent:W"), nullptr);
  // A card first seen by its steps takes its name and mode from the list.
  board.IngestStep("N", {.Kind = "delta", .Delta = "thinking"}, kNow);
  EXPECT_EQ(board.Find("agent:N")->title, "Agent");
  board.IngestAgentList({{.ActorID = "N", .Kind = "coder", .DisplayName = "Nia", .WorkflowActive = true}}, kNow);
  EXPECT_EQ(board.Find("agent:N")->title, "Nia");
  EXPECT_EQ(board.Find("agent:N")->mode, "workflow");
  EXPECT_EQ(board.Find("agent:N")->score, 10);  // never lowered
}

TEST(BoardTest, TheStoredFormRoundTripsWithoutTheCapture) {
  Board board;
  board.Seed();
  // 55 lies above the ceiling on purpose: storing and loading must keep the score as it is, not
  // clamp it.
  Add(board, "A", 55);
  board.Refresh();
  ASSERT_TRUE(board.SetMaximized("A", "", kNow));
  board.SetFrozen(true, kNow);
  board.Refresh();
  PersistedState stored = board.Persisted();
  stored.Cards.push_back(PersistedCard{});  // an entry without an id is dropped
  Board loaded;
  loaded.ApplyPersisted(stored);
  // The terminal and A; the blank entry added above is not among them.
  EXPECT_EQ(loaded.Size(), 2u);
  EXPECT_EQ(loaded.Find("A")->score, 55);
  EXPECT_TRUE(loaded.Frozen());
  EXPECT_EQ(loaded.Maximized(), "");
  loaded.Refresh();
  // The stored generation is carried on, not restarted, and the first refresh after loading
  // publishes a change, so it grows by one.
  EXPECT_EQ(loaded.Snapshot().Generation, board.Snapshot().Generation + 1);
}

}  // namespace
}  // namespace quillnest::workbench::board

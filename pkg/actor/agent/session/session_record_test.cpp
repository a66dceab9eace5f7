/*
 * Feeds step events to session records and reads back the steps, the messages made from them and
 * the counters, and does the same for turn records changed through the narrow and whole-list
 * forms. Small builders make events, blocks, turns and an environment with a fixed clock, so each
 * test sets just the fields it is about. Sharing is checked by comparing the addresses of items:
 * equal addresses mean one chunk serves both the record and what it handed out. Records are
 * rebuilt per table case where cases would affect each other. The last test goes through the
 * owning session instead, where applying an event and emitting it are separate calls.
 */
#include "pkg/actor/agent/session/session_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::session {
namespace {

using domain::ContentBlock;
using domain::StepEvent;

// Leaves the sequence number, block index, time and sender tag at their defaults. A delta built
// from this is aimed at block 0 unless the test sets another index.
StepEvent Event(std::string kind, std::string step_id) {
  StepEvent e;
  e.Kind = std::move(kind);
  e.StepID = std::move(step_id);
  e.TurnID = "turn-1";
  return e;
}

// The defaults give a plain assistant text step. No block is attached, so the opened step starts
// with empty content until a test adds one.
StepEvent Opened(std::string step_id, std::string type = "text", std::string role = "assistant") {
  StepEvent e = Event(std::string(domain::kStepOpened), std::move(step_id));
  e.StepType = std::move(type);
  e.Role = std::move(role);
  return e;
}

// The tool use id matters for "tool_result" blocks, where a later result with the same id takes
// the place of the earlier one.
ContentBlock Block(std::string type, std::string text, std::string tool_use_id = "") {
  ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  b.ToolUseID = std::move(tool_use_id);
  return b;
}

// The clock is a constant, so a stamped time can be compared as exact text, offset included. The
// token callback stays empty and the explorer pointer null, so tests using this environment
// unchanged also run events with neither present.
StepEnv Env() {
  StepEnv env;
  env.now = "2026-01-02T03:04:05.5+01:00";
  env.actor_id = "a1";
  env.display_name = "Scout";
  return env;
}

TEST(StepEventsTest, OpeningsDrawSequenceNumbers) {
  SessionRecord r;
  r.ApplyStepEvent(Opened("s1"), Env());
  ASSERT_EQ(r.Steps().size(), 1u);
  EXPECT_EQ(r.Steps()[0].Seq, 1);
  // A fresh record hands out 1 and leaves the counter at 2, the number the next opening will draw.
  EXPECT_EQ(r.Raw().NextSeq, 2);
  // A repeated opening keeps one step, yet has drawn a number.
  r.ApplyStepEvent(Opened("s1"), Env());
  EXPECT_EQ(r.Steps().size(), 1u);
  // The repeat drew 2 and no step carries it, so sequence numbers can have gaps and must not be
  // used to count steps.
  EXPECT_EQ(r.Raw().NextSeq, 3);
  // An opening that brings its number keeps it and draws none.
  StepEvent numbered = Opened("s2");
  numbered.Seq = 40;
  r.ApplyStepEvent(numbered, Env());
  EXPECT_EQ(r.Steps()[1].Seq, 40);
  // A number brought from outside does not push the counter up: after 40 the next drawn number is
  // still 3. Sequence numbers therefore need not ascend along the list.
  EXPECT_EQ(r.Raw().NextSeq, 3);
}

TEST(StepEventsTest, OpenedStepTakesTheEventsFieldsAndSenderTag) {
  // An empty `meta` asks for the derived tag, and a given one must come through untouched.
  // `block_kept` tells whether the block sent with the opening ends up in the step's content.
  struct Case {
    std::string name, type, role, meta, want_meta;
    bool block_kept;
  };
  // The step type can outrank the role: "user_inject" is tagged "user" although its role is
  // "assistant". A role outside the known ones yields an empty tag rather than an agent's.
  const std::vector<Case> cases = {
      {"assistant text", "text", "assistant", "", "agent|a1|Scout", true},
      {"tool", "tool_call", "tool", "", "agent|a1|Scout", true},
      {"user", "text", "user", "", "user", true},
      {"injected user text", "user_inject", "assistant", "", "user", true},
      {"system", "text", "system", "", "system", true},
      {"other role", "text", "narrator", "", "", true},
      {"own meta", "text", "user", "user|u7|Ann", "user|u7|Ann", true},
      {"reasoning has no content", "reasoning", "assistant", "", "agent|a1|Scout", false},
  };
  for (const Case& c : cases) {
    SessionRecord r;
    StepEvent e = Opened("s1", c.type, c.role);
    e.Meta = c.meta;
    // Every case sends the same block, so the reasoning case shows that the block is dropped from
    // the step and not merely absent from the event.
    e.Block = Block("text", "hi");
    e.Model = "m";
    e.Provider = "p";
    r.ApplyStepEvent(e, Env());
    const domain::Step& s = r.Steps().at(0);
    EXPECT_EQ(s.Meta, c.want_meta) << c.name;
    EXPECT_EQ(s.Content.size(), c.block_kept ? 1u : 0u) << c.name;
    EXPECT_EQ(s.Type, c.type) << c.name;
    EXPECT_EQ(s.TurnID, "turn-1") << c.name;
    EXPECT_EQ(s.Timestamp, Env().now) << c.name;
    EXPECT_EQ(s.StartedAt, Env().now) << c.name;
    // Joining the two fields checks both at once: a swap would read "pm" and a lost value would
    // leave one letter.
    EXPECT_EQ(s.Model + s.Provider, "mp") << c.name;
    EXPECT_FALSE(s.Closed) << c.name;
  }
}

TEST(StepEventsTest, DeltasExtendOneBlockAndTheMessageFollows) {
  SessionRecord r;
  StepEvent open = Opened("s1");
  open.Block = Block("text", "a");
  r.ApplyStepEvent(open, Env());
  StepEvent second = Event(std::string(domain::kStepBlockAppended), "s1");
  second.Block = Block("text", "b");
  r.ApplyStepEvent(second, Env());
  // Taken before any delta, this list shares the step's chunk with the record. The later write has
  // to go to a copy, or the text read through this list would change too.
  const MessageList before = r.Messages();

  struct Case {
    std::string name;
    int index;
    bool changes;
  };
  // All cases work on the same record, so the one that changes the text comes last. Run earlier,
  // its "b+" would break the cases that expect "b".
  for (const Case& c :
       std::vector<Case>{{"past the last block", 2, false}, {"negative", -1, false}, {"second block", 1, true}}) {
    // The step holds two blocks, so 0 and 1 are the valid indices. An index outside them drops the
    // delta; it is not redirected to block 0, which must still read "a".
    StepEvent delta = Event(std::string(domain::kStepBlockDelta), "s1");
    delta.BlockIndex = c.index;
    delta.Delta = "+";
    r.ApplyStepEvent(delta, Env());
    EXPECT_EQ(r.Messages()[0].Content.at(1).Text, c.changes ? "b+" : "b") << c.name;
    EXPECT_EQ(r.Steps()[0].Content[1].Text, c.changes ? "b+" : "b") << c.name;
    EXPECT_EQ(r.Steps()[0].Content[0].Text, "a") << c.name;
  }
  EXPECT_EQ(before[0].Content.at(1).Text, "b") << "a list handed out changed";

  StepEvent think = Opened("r1", "reasoning");
  r.ApplyStepEvent(think, Env());
  // The reasoning step has no content block for index 0 to name, yet the delta is kept: for this
  // step type the text goes to the reasoning field.
  StepEvent reasoning = Event(std::string(domain::kStepBlockDelta), "r1");
  reasoning.Delta = "hmm";
  r.ApplyStepEvent(reasoning, Env());
  EXPECT_EQ(r.Steps()[1].ReasoningContent, "hmm");
  const MessageList messages = r.Messages();
  EXPECT_TRUE(messages[1].Content.empty()) << "a reasoning step's message has no content";
  EXPECT_FALSE(messages.HasContent(1));
  EXPECT_TRUE(messages.HasContent(0));
  EXPECT_EQ(messages[1].ReasoningContent, "hmm");
}

// The messages are made from the steps the list shares with the snapshots:
// handing the list out copies no step, a change afterwards copies only the
// changed step's chunk, and a list handed out keeps what it showed.
TEST(StepEventsTest, MessagesShareTheStepsChunks) {
  SessionRecord r;
  // One full chunk plus two steps puts the last step, index kChunk + 1, in the second chunk. A
  // change to it must leave the first chunk where it is.
  constexpr std::size_t kChunk = SharedList<domain::Step>::kChunk;
  for (std::size_t i = 0; i < kChunk + 2; ++i) {
    StepEvent open = Opened("s" + std::to_string(i));
    open.Block = Block("text", "x");
    r.ApplyStepEvent(open, Env());
  }
  const MessageList first = r.Messages();
  ASSERT_EQ(first.size(), kChunk + 2);
  EXPECT_EQ(first[kChunk + 1].Idx, static_cast<std::int32_t>(kChunk + 1));
  EXPECT_EQ(first.Idx(kChunk + 1), static_cast<std::int32_t>(kChunk + 1));
  // The address is kept, not the value: a needless copy of the chunk would hold equal data and
  // show up only as a different address.
  const domain::Step* step0 = &r.Steps()[0];

  StepEvent delta = Event(std::string(domain::kStepBlockDelta), "s" + std::to_string(kChunk + 1));
  delta.Delta = "+";
  // `first` still shares the second chunk at this point, so the write copies that chunk: the
  // record reads "x+" and `first` goes on reading "x".
  r.ApplyStepEvent(delta, Env());
  const MessageList after = r.Messages();
  EXPECT_EQ(&r.Steps()[0], step0) << "the unchanged chunk was copied";
  EXPECT_EQ(after[kChunk + 1].Content.at(0).Text, "x+");
  EXPECT_EQ(first[kChunk + 1].Content.at(0).Text, "x") << "a list handed out changed";

  // The running turn's messages follow the steps' with their own numbers.
  domain::ChatMessage live;
  live.ID = "live";
  // The position in the joined list is kChunk + 2, so 99 shows that a tail message keeps its own
  // index while a step's message takes its place in the list.
  live.Idx = 99;
  const MessageList with_tail = after.WithTail({live});
  ASSERT_EQ(with_tail.size(), kChunk + 3);
  EXPECT_EQ(with_tail[kChunk + 2].ID, "live");
  EXPECT_EQ(with_tail.Idx(kChunk + 2), 99);
  EXPECT_FALSE(with_tail.HasContent(kChunk + 2));
  // Adding a tail gives a new list; the one it was made from keeps its length.
  EXPECT_EQ(after.size(), kChunk + 2);
}

domain::Turn TurnOf(std::string id, std::string state) {
  domain::Turn t;
  t.ID = std::move(id);
  t.State = std::move(state);
  return t;
}

// A snapshot holds the record's own turn records, not a copy; the record's
// next change, through any of its changeable forms, writes to a copy of the
// chunk it changes and leaves what was handed out as it was.
TEST(TurnRecordsTest, SharedUntilTheNextChange) {
  // `change` receives the record through a non-const reference, so a lambda calling Turns() picks
  // the changeable form, which counts as a change of all turns.
  struct Case {
    std::string name;
    std::function<void(SessionRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"one turn", [](SessionRecord& r) { r.MutableTurn(0).State = "changed"; }},
      {"the whole list", [](SessionRecord& r) { r.Turns().Turns.Mutable(0).State = "changed"; }},
      {"a new turn", [](SessionRecord& r) { r.AppendTurn(TurnOf("t2", "changed")); }},
      {"the head", [](SessionRecord& r) { r.SetActiveHead(7); }},
  };
  for (const Case& c : cases) {
    SessionRecord r;
    r.AppendTurn(TurnOf("t1", "running"));
    const SharedTurnRecords handed = r.SharedTurns();
    // Reading goes through std::as_const throughout. On a non-const record Turns() would pick the
    // changeable form and advance the version, so a plain look would count as a change.
    EXPECT_EQ(&handed.Turns[0], &std::as_const(r).Turns().Turns[0])
        << c.name << ": the records were copied for the snapshot";
    EXPECT_EQ(&r.SharedTurns().Turns[0], &handed.Turns[0]) << c.name;
    // Read after the hand-out, so the difference checked below can come only from the change
    // itself.
    const std::uint64_t version = r.TurnsVersion();
    c.change(r);
    EXPECT_NE(r.TurnsVersion(), version) << c.name;
    ASSERT_EQ(handed.Turns.size(), 1u) << c.name;
    EXPECT_EQ(handed.Turns[0].State, "running") << c.name << ": a handed-out record changed";
    // The head is a plain number copied into the handed-out value, so moving the record's head to
    // 7 leaves 0 here.
    EXPECT_EQ(handed.ActiveHead, 0) << c.name;
    // Not handed out again: the next change writes in place.
    r.MutableTurn(0).Error = "x";
    // The address is taken after a first write because that write may itself copy: in the head
    // case the turn's chunk is still shared with `handed` until then. The second write finds the
    // chunk unshared and must stay at this address.
    const domain::Turn* own = &std::as_const(r).Turns().Turns[0];
    r.MutableTurn(0).Error = "y";
    EXPECT_EQ(&std::as_const(r).Turns().Turns[0], own) << c.name;
    EXPECT_EQ(handed.Turns[0].Error, "") << c.name;
  }
  // A change copies only the chunk of the turn it changes: the snapshot and
  // the record still share every other turn.
  {
    SessionRecord r;
    // Two full chunks and five more turns: the change to turn 0 touches the first chunk and the
    // append lands in the third, so the second is left alone by both.
    const std::size_t n = 2 * SharedList<domain::Turn>::kChunk + 5;
    for (std::size_t i = 0; i < n; ++i) r.AppendTurn(TurnOf("t" + std::to_string(i), "completed"));
    const SharedTurnRecords handed = r.SharedTurns();
    r.MutableTurn(0).State = "changed";
    r.AppendTurn(TurnOf("last", "running"));
    EXPECT_EQ(handed.Turns[0].State, "completed");
    EXPECT_EQ(handed.Turns.size(), n);
    EXPECT_NE(&handed.Turns[0], &std::as_const(r).Turns().Turns[0]);
    // Index kChunk + 1 lies in the second chunk, so the record and the snapshot must still give
    // the same address for it.
    const std::size_t middle = SharedList<domain::Turn>::kChunk + 1;
    EXPECT_EQ(&handed.Turns[middle], &std::as_const(r).Turns().Turns[middle]) << "an unchanged chunk was copied";
  }
  // A copied record shares the records the same way.
  SessionRecord a;
  a.AppendTurn(TurnOf("t1", "running"));
  SessionRecord b = a;
  // Writes are tried from both sides, first the copy and then the source, since either could leak
  // into the other through the shared chunk.
  b.MutableTurn(0).State = "changed";
  EXPECT_EQ(std::as_const(a).Turns().Turns[0].State, "running");
  a.MutableTurn(0).State = "other";
  EXPECT_EQ(std::as_const(b).Turns().Turns[0].State, "changed");
}

// Dropping the leading turns changes the index alone: a reader that kept
// the other turns is told of no change to them, only of those changed
// since, at their new places.
TEST(TurnRecordsTest, ErasingTheLeadingTurnsChangesTheIndexAlone) {
  struct Case {
    std::size_t erase;
    std::vector<std::string> kept;
    std::vector<std::size_t> changed;  // t3 was changed after the reader's version
  };
  // Turn t3 sits at index 3. With two turns erased it is reported at 3 - 2 = 1; with four erased
  // it is gone and nothing is reported; nine exceeds the five present and simply empties the list.
  const std::vector<Case> cases = {
      {0, {"t0", "t1", "t2", "t3", "t4"}, {3}},
      {2, {"t2", "t3", "t4"}, {1}},
      {4, {"t4"}, {}},
      {9, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "erase " << c.erase);
    SessionRecord r;
    for (int i = 0; i < 5; ++i) r.AppendTurn(TurnOf("t" + std::to_string(i), "completed"));
    const SharedTurnRecords handed = r.SharedTurns();
    // Taken after the appends, so they are not among the changes reported; only the edit of t3 and
    // the erasing follow it.
    const std::uint64_t since = r.TurnsVersion();
    // The edit comes before the erasing, so its recorded version has to move with the turn to the
    // new index. Left at the old one, the report would name the wrong turn or one past the end.
    r.MutableTurn(3).State = "changed";
    r.EraseLeadingTurns(c.erase);
    std::vector<std::string> ids;
    for (const domain::Turn& t : std::as_const(r).Turns().Turns) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.kept);
    EXPECT_EQ(handed.Turns.size(), 5u) << "a handed-out list changed";
    const std::optional<SessionRecord::TurnChanges> changes = r.TurnChangesSince(since);
    ASSERT_TRUE(changes.has_value()) << "the record lost track of which turns changed";
    EXPECT_EQ(changes->turns, c.changed);
    // Erasing zero turns leaves the list of ids as it was, so the index does not count as changed.
    EXPECT_EQ(changes->index, c.erase > 0);
    // Appending after the cut also covers the emptied list, where the new turn is both first and
    // last.
    r.AppendTurn(TurnOf("new", "running"));
    EXPECT_EQ(std::as_const(r).Turns().Turns.back().ID, "new");
  }
}

TEST(StepEventsTest, ToolResultsReplaceByToolUseAndNoteTheSummary) {
  SessionRecord r;
  r.ApplyStepEvent(Opened("s1", "tool_call", "tool"), Env());
  for (const char* text : {"first", "second"}) {
    StepEvent e = Event(std::string(domain::kStepBlockAppended), "s1");
    // Both results carry "tu1", so the second replaces the first and the content stays at one
    // block.
    e.Block = Block("tool_result", text, "tu1");
    r.ApplyStepEvent(e, Env());
  }
  ASSERT_EQ(r.Steps()[0].Content.size(), 1u);
  EXPECT_EQ(r.Steps()[0].Content[0].Text, "second");

  struct Case {
    std::string name, progress, want;
  };
  // A finished tool's result text is added to the progress under "summaryText" only when the
  // progress is a JSON object. Other text has no place for a key and is kept as it is.
  const std::vector<Case> cases = {
      {"a JSON object takes the text", R"({"step":2})", R"({"step":2,"summaryText":"done"})"},
      {"plain text stays", "running", "running"},
  };
  for (const Case& c : cases) {
    SessionRecord p;
    p.ApplyStepEvent(Opened("s1", "tool_call", "tool"), Env());
    StepEvent progress = Event(std::string(domain::kStepExecutionProgress), "s1");
    progress.Progress = c.progress;
    // Progress has to arrive before the result here, because the result's text is merged into the
    // progress the step already holds.
    p.ApplyStepEvent(progress, Env());
    EXPECT_EQ(p.Steps()[0].ExecutionStatus, "in_progress") << c.name;
    StepEvent result = Event(std::string(domain::kStepBlockAppended), "s1");
    result.Block = Block("tool_result", "done", "tu9");
    p.ApplyStepEvent(result, Env());
    EXPECT_EQ(p.Steps()[0].Progress, c.want) << c.name;
  }
}

TEST(StepEventsTest, ClosingTicksTheMemoryGraphEvenForAnUnknownStep) {
  SessionRecord r;
  std::vector<std::int64_t> ticks;
  StepEnv env = Env();
  env.tick_tokens = [&](std::int64_t tokens) { ticks.push_back(tokens); };
  StepEvent closed = Event(std::string(domain::kStepClosed), "nobody");
  closed.Usage = domain::UsageData{};
  closed.Usage->InputTokens = 100;
  closed.Usage->OutputTokens = 20;
  r.ApplyStepEvent(closed, env);
  r.ApplyStepEvent(Event(std::string(domain::kStepClosed), "nobody"), env);
  // The tick is input plus output tokens, 100 + 20 = 120. A closing without usage still calls
  // back, with 0, so the callback must accept a count of zero.
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{120, 0}));
  EXPECT_TRUE(r.Steps().empty());

  r.ApplyStepEvent(Opened("s1"), env);
  // The same event, usage included, now names a step that exists, so the closing also marks the
  // step and stores the usage on it.
  closed.StepID = "s1";
  r.ApplyStepEvent(closed, env);
  EXPECT_TRUE(r.Steps()[0].Closed);
  EXPECT_EQ(r.Steps()[0].CompletedAt, env.now);
  ASSERT_TRUE(r.Steps()[0].Usage.has_value());
  EXPECT_EQ(r.Steps()[0].Usage->OutputTokens, 20);
}

TEST(StepEventsTest, ResetEmptiesTextsAndCutsTheExplorersSummary) {
  SessionRecord r;
  // The environment holds only a pointer to this summary, so it must stay alive as long as events
  // are applied with that environment.
  ExplorerSummary summary{"xx", false};
  StepEnv env = Env();
  env.explorer = &summary;
  StepEvent open = Opened("s1");
  open.Block = Block("text", "a");
  r.ApplyStepEvent(open, env);
  StepEvent second = Event(std::string(domain::kStepBlockAppended), "s1");
  second.Block = Block("text", "c");
  r.ApplyStepEvent(second, env);
  StepEvent delta = Event(std::string(domain::kStepBlockDelta), "s1");
  delta.Delta = "b";
  r.ApplyStepEvent(delta, env);  // block 0 is "ab"
  // Only the delta's "b" was added to "xx". The "a" of the opening and the "c" of the appended
  // block went into the step but not into the summary.
  EXPECT_EQ(summary.SummaryText, "xxb");
  // The summary is set to end in the step's whole text, "ab" and "c" joined. The reset takes those
  // three characters off the end and leaves "x", the part from before this step.
  summary.SummaryText = "xabc";
  summary.ProgressDirty = false;
  r.ApplyStepEvent(Event(std::string(domain::kStepReset), "s1"), env);
  // A reset keeps the blocks and empties their texts, so block indices used before it still name
  // the same places.
  ASSERT_EQ(r.Steps()[0].Content.size(), 2u);
  EXPECT_EQ(r.Steps()[0].Content[0].Text + r.Steps()[0].Content[1].Text, "");
  EXPECT_EQ(summary.SummaryText, "x");
  EXPECT_TRUE(summary.ProgressDirty);
  // A delta for an unknown step still extends the summary.
  StepEvent stray = Event(std::string(domain::kStepBlockDelta), "ghost");
  stray.Delta = "!";
  r.ApplyStepEvent(stray, env);
  EXPECT_EQ(summary.SummaryText, "x!");
}

TEST(StepEventsTest, InteractionsOpenPendingAndResolveClosed) {
  SessionRecord r;
  // No opening event comes first: the request itself creates the step, draws its sequence number
  // and takes the step type from the interaction type.
  StepEvent ask = Event(std::string(domain::kStepInteractionRequested), "q1");
  ask.InteractionType = "ask_user";
  ask.RequestID = "req";
  ask.Task["question"] = std::string("which?");
  r.ApplyStepEvent(ask, Env());
  // The checks after the next event read the step from the list again. A change to a shared chunk
  // is written to a copy, which a reference taken earlier would not follow.
  const domain::Step& s = r.Steps().at(0);
  EXPECT_EQ(s.Role, "assistant");
  EXPECT_EQ(s.Type, "ask_user");
  EXPECT_EQ(s.InteractionStatus, "pending");
  EXPECT_EQ(s.ContentStatus, "stable");
  EXPECT_EQ(s.RequestID, "req");
  ASSERT_EQ(s.Content.size(), 1u);
  EXPECT_EQ(s.Content[0].Text, R"({"question":"which?"})");
  EXPECT_EQ(s.Seq, 1);

  StepEvent answered = Event(std::string(domain::kStepInteractionResolved), "q1");
  answered.Task["answer"] = std::string("this");
  r.ApplyStepEvent(answered, Env());
  EXPECT_EQ(r.Steps()[0].InteractionStatus, "resolved");
  EXPECT_TRUE(r.Steps()[0].Closed);
  // The answer is added as a second block and the question stays in the first, so the step shows
  // the whole exchange.
  ASSERT_EQ(r.Steps()[0].Content.size(), 2u);
  EXPECT_EQ(r.Steps()[0].Content[1].Text, R"({"answer":"this"})");

  StepEvent failed = Event(std::string(domain::kStepError), "q1");
  failed.Error = "boom";
  // The step is already closed, and an error is still recorded on it.
  r.ApplyStepEvent(failed, Env());
  EXPECT_EQ(r.Steps()[0].Error, "boom");
  // Kinds that carry no step change leave the list alone.
  r.ApplyStepEvent(Event(std::string(domain::kStepFileChanges), "q1"), Env());
  EXPECT_EQ(r.Steps().size(), 1u);
}

TEST(StepEventsTest, ChatMessagesBecomeClosedDisplaySteps) {
  struct Case {
    std::string name, role;
    std::vector<ContentBlock> content;
    std::string reasoning, want_type;
  };
  // A lone tool use makes a "tool_call" step unless the user sent it, and reasoning decides the
  // type only when there is no content. Every other mix, an empty message included, falls back to
  // "text".
  const std::vector<Case> cases = {
      {"one tool use", "assistant", {Block("tool_use", "")}, "", "tool_call"},
      {"one tool use from the user", "user", {Block("tool_use", "")}, "", "text"},
      {"two blocks", "assistant", {Block("tool_use", ""), Block("text", "x")}, "", "text"},
      {"reasoning only", "assistant", {}, "thinking", "reasoning"},
      {"nothing at all", "assistant", {}, "", "text"},
  };
  for (const Case& c : cases) {
    domain::ChatMessage m;
    m.ID = "m1";
    m.Role = c.role;
    m.Content = c.content;
    m.ReasoningContent = c.reasoning;
    const domain::Step s = ChatMessageToStep("t1", m);
    EXPECT_EQ(s.Type, c.want_type) << c.name;
    EXPECT_TRUE(s.Closed) << c.name;
    EXPECT_EQ(s.TurnID, "t1") << c.name;
    EXPECT_EQ(s.Content.size(), c.want_type == "reasoning" ? 0u : c.content.size()) << c.name;
  }
}

TEST(StepEventsTest, ReadOnlyTurnStatusReadsTheLiveTurn) {
  SessionRecord r;
  r.ApplyStepEvent(Opened("u1", "text", "user"), Env());
  // The turn's own steps start at index 1, after the user step at index 0, so a search for its
  // assistant step must not look before that.
  r.Status().StartStepCount = 1;
  r.Status().State = "running";
  r.Status().Unit.Model = "m";
  r.Raw().Tasks.push_back(domain::TurnTask{"t", "subject", "todo", ""});
  // The turn id and order stay unset and the live status has no turn id yet, so the first call
  // falls back to the active reference: "turn-7" and 7.
  TurnStatusInputs in;
  in.active_turn_ref = "turn-7";
  in.active_turn_order = 7;
  in.engine_event_seq = 12;
  domain::TurnStatus before = r.BuildTurnStatusReadOnly(in);
  EXPECT_EQ(before.Turn.ID, "turn-7");
  EXPECT_EQ(before.Turn.TurnOrder, 7);
  EXPECT_EQ(before.Turn.Seq, 0) << "no assistant step since the turn started";
  EXPECT_EQ(before.EventSeq, 12);
  EXPECT_EQ(before.Turn.Tasks.size(), 1u);

  r.ApplyStepEvent(Opened("a1"), Env());
  // Once the live status names a turn, that id wins over the active reference "turn-7", which is
  // still set. In the same way the explicit order 8 wins over 7.
  r.Status().TurnID = "turn-8";
  in.turn_order = 8;
  domain::TurnStatus after = r.BuildTurnStatusReadOnly(in);
  EXPECT_EQ(after.Turn.ID, "turn-8");
  EXPECT_EQ(after.Turn.Role, "assistant");
  EXPECT_EQ(after.Turn.State, "running");
  EXPECT_EQ(after.Turn.TurnOrder, 8);
  // The user step drew 1 and the assistant step 2. The assistant step at index 1 is the first that
  // belongs to the turn.
  EXPECT_EQ(after.Turn.Seq, 2);
  EXPECT_EQ(after.Turn.StartedAt, Env().now);
  EXPECT_EQ(after.Unit.Model, "m");
  // A step list cut below the turn's start finds no step and does not fail.
  r.Status().StartStepCount = 50;
  EXPECT_EQ(r.BuildTurnStatusReadOnly(in).Turn.Seq, 0);
}

TEST(StepEventsTest, ActorEventsAreStampedPublishedAndForwarded) {
  AgentSession session({"a1", "Scout", "coder", false}, nullptr, {});
  auto ctx = std::make_shared<testing::RecordingContext>();
  StepEvent e = Opened("s1");
  // This draws 1. Emitting leaves a number that is already set alone, so the event still carries 1
  // afterwards.
  e.Seq = session.AllocSeq();  // taken first, so step and event carry one number
  session.ApplyStepEvent(e);
  ASSERT_TRUE(session.EmitActorStepEvent(ctx, e));
  EXPECT_EQ(e.EventSeq, 1);
  EXPECT_EQ(e.Seq, 1);
  EXPECT_EQ(e.Meta, "agent|a1|Scout");
  EXPECT_FALSE(e.Time.empty());
  StepEvent unnumbered = Opened("s2");
  // Stamping writes into the caller's event, which is why its fields can be read back here.
  // Without a number of its own it draws 2 from the same counter.
  ASSERT_TRUE(session.EmitActorStepEvent(ctx, unnumbered));
  EXPECT_EQ(unnumbered.EventSeq, 2);
  EXPECT_EQ(unnumbered.Seq, 2);
  const auto events = ctx->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "step");
  ASSERT_NE(events[0].second.Get<StepEvent>(), nullptr);
  EXPECT_EQ(events[0].second.Get<StepEvent>()->StepID, "s1");

  ctx->refuse_events = true;
  StepEvent refused = Opened("s3");
  EXPECT_FALSE(session.EmitActorStepEvent(ctx, refused));
  // Record() is read with the session lock held, as the record has none of its own. The session
  // calls above are made without holding it.
  std::lock_guard lock(session.Mutex());
  // Three events were emitted but only "s1" was also applied, so the list holds one step.
  EXPECT_EQ(session.Record().Steps().size(), 1u) << "emitting does not apply";
}

}  // namespace
}  // namespace quillnest::agent::session

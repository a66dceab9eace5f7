/*
 * Drives the folding of step events through sequences like those of a running agent and checks the
 * step records that result. Each test builds events with small helpers, folds them one after
 * another into the fixture's step list and sequence counter, and inspects the list in between.
 * Order matters within a test, since later events act on steps opened earlier. The cases cover
 * opening, text deltas, reasoning, tool results, closing, errors and interactions.
 */
#include "pkg/domain/step_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::domain {
namespace {

// A fixed time lets the tests compare timestamps for equality. The views point at string literals,
// which live as long as the program.
const StepFoldEnv kEnv{"2025-01-02T03:04:05.5Z", "a1", "Ada"};

// The default id makes successive events address the same step unless a test names another.
StepEvent Ev(std::string kind, std::string step = "s1") {
  StepEvent e;
  e.Kind = std::move(kind);
  e.StepID = std::move(step);
  e.TurnID = "turn-1";
  return e;
}

ContentBlock Block(std::string type, std::string text, std::string tool_use = "") {
  ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  b.ToolUseID = std::move(tool_use);
  return b;
}

// GoogleTest builds a new fixture for each test, so every test starts with no steps and a counter
// of 0.
class StepFoldTest : public ::testing::Test {
 protected:
  bool Fold(const StepEvent& e) { return FoldStepEvent(steps_, seq_, e, kEnv); }
  // Gives the first step even when there are more, as in the closing test; at() throws if nothing
  // was added.
  Step& Only() { return steps_.at(0); }

  std::vector<Step> steps_;
  std::int64_t seq_ = 0;
};

TEST_F(StepFoldTest, OpeningAddsAStepOnce) {
  StepEvent open = Ev("step.opened");
  open.Role = "assistant";
  open.StepType = "llm_call";
  open.Model = "m";
  open.Provider = "p";
  open.Block = Block("text", "hel");
  ASSERT_TRUE(Fold(open));
  EXPECT_EQ(Only().Type, "llm_call");
  EXPECT_EQ(Only().TurnID, "turn-1");
  EXPECT_EQ(Only().Seq, 1) << "sequence numbers count from 1";
  EXPECT_EQ(Only().Meta, "agent|a1|Ada");
  EXPECT_EQ(Only().Timestamp, kEnv.now);
  EXPECT_EQ(Only().StartedAt, kEnv.now);
  ASSERT_EQ(Only().Content.size(), 1u);

  open.Block = Block("text", "other");
  EXPECT_FALSE(Fold(open)) << "a second opening of the same step changes nothing";
  EXPECT_EQ(Only().Content[0].Text, "hel");

  StepEvent delta = Ev("block.delta");
  delta.Delta = "lo";
  EXPECT_TRUE(Fold(delta));
  // The step holds one block, so index 3 is out of range and the text must stay "hello".
  delta.BlockIndex = 3;
  EXPECT_FALSE(Fold(delta)) << "a delta for a block that does not exist is ignored";
  EXPECT_EQ(Only().Content[0].Text, "hello");
  EXPECT_FALSE(Fold(Ev("block.delta", "unknown"))) << "events for unknown steps are dropped";
}

TEST_F(StepFoldTest, OriginTagsAndSequenceNumbers) {
  struct Case {
    std::string role, type, meta, want;
  };
  // The second row shows the inject type overriding the assistant role, the last a tag in the
  // event overriding the one built from the agent's id and name.
  const Case cases[] = {
      {"user", "user_inject", "", "user"},
      {"assistant", "user_inject", "", "user"},
      {"system", "llm_call", "", "system"},
      {"tool", "tool_call", "", "agent|a1|Ada"},
      {"assistant", "llm_call", "agent|b|B", "agent|b|B"},
  };
  int n = 0;
  for (const Case& c : cases) {
    StepEvent open = Ev("step.opened", "s" + std::to_string(n++));
    open.Role = c.role;
    open.StepType = c.type;
    open.Meta = c.meta;
    ASSERT_TRUE(Fold(open));
    EXPECT_EQ(steps_.back().Meta, c.want) << c.role << " " << c.type;
  }
  StepEvent given = Ev("step.opened", "given");
  given.Seq = 40;
  ASSERT_TRUE(Fold(given));
  EXPECT_EQ(steps_.back().Seq, 40);
  // The five table rows took numbers 1 to 5; the step that brought its own 40 did not move the
  // counter.
  EXPECT_EQ(seq_, 5);
}

TEST_F(StepFoldTest, ReasoningStepsKeepTheirTextApart) {
  StepEvent open = Ev("step.opened");
  open.StepType = "reasoning";
  // This block must not reach Content, because a reasoning step's text is gathered from deltas
  // alone.
  open.Block = Block("text", "ignored");
  ASSERT_TRUE(Fold(open));
  EXPECT_TRUE(Only().Content.empty());
  StepEvent delta = Ev("block.delta");
  delta.Delta = "think";
  ASSERT_TRUE(Fold(delta));
  EXPECT_EQ(Only().ReasoningContent, "think");
  ASSERT_TRUE(Fold(Ev("step.reset")));
  EXPECT_EQ(Only().ReasoningContent, "");
}

TEST_F(StepFoldTest, ToolResultsReplaceEarlierAnswers) {
  StepEvent open = Ev("step.opened");
  open.StepType = "tool_call";
  ASSERT_TRUE(Fold(open));
  StepEvent progress = Ev("step.execution_progress");
  progress.Progress = R"({"done":1,"phase":"read"})";
  ASSERT_TRUE(Fold(progress));
  EXPECT_EQ(Only().ExecutionStatus, "in_progress");

  StepEvent append = Ev("block.appended");
  // The call and its results share the id "u1", so replacement has to look at the block type too.
  // The call stays first, "second <ok>" takes the place of "first", and two blocks remain.
  append.Block = Block("tool_use", "", "u1");
  ASSERT_TRUE(Fold(append));
  append.Block = Block("tool_result", "first", "u1");
  ASSERT_TRUE(Fold(append));
  append.Block = Block("tool_result", "second <ok>", "u1");
  ASSERT_TRUE(Fold(append));
  ASSERT_EQ(Only().Content.size(), 2u);
  EXPECT_EQ(Only().Content[1].Text, "second <ok>");
  // The marshaller escapes the angle brackets inside the report, while the block's own text above
  // keeps them as they are.
  EXPECT_EQ(Only().Progress, R"({"done":1,"phase":"read","summaryText":"second \u003cok\u003e"})");

  ASSERT_TRUE(Fold(Ev("step.reset")));
  EXPECT_EQ(Only().Content[1].Text, "");
  EXPECT_EQ(Only().Content[1].ToolUseID, "u1");
}

TEST_F(StepFoldTest, ClosingAndErrors) {
  ASSERT_TRUE(Fold(Ev("step.opened")));
  ASSERT_TRUE(Fold(Ev("step.opened", "s2")));
  StepEvent close = Ev("step.closed");
  // Usage is given a value first, so that the next line has an object to write into.
  close.Usage = UsageData{};
  close.Usage->OutputTokens = 7;
  ASSERT_TRUE(Fold(close));
  EXPECT_TRUE(Only().Closed);
  EXPECT_EQ(Only().CompletedAt, kEnv.now);
  EXPECT_EQ(Only().Usage->OutputTokens, 7);

  StepEvent error = Ev("step.error", "s2");
  error.Error = "boom";
  ASSERT_TRUE(Fold(error));
  EXPECT_TRUE(steps_[1].Closed);
  EXPECT_EQ(steps_[1].Error, "boom");
  // Step "s1" exists, so the false result comes from the event kind and not from a missing step.
  EXPECT_FALSE(Fold(Ev("step.task_created"))) << "task events leave steps alone";
}

TEST_F(StepFoldTest, Interactions) {
  StepEvent ask = Ev("step.interaction_requested", "ask-1");
  ask.InteractionType = "ask_user";
  ask.RequestID = "r1";
  ask.Task["question"] = std::string("Go?");
  ask.Task["options"] = std::vector<zarvo::schema::Any>{std::string("yes"), std::string("no")};
  ASSERT_TRUE(Fold(ask));
  EXPECT_EQ(Only().Role, "assistant");
  EXPECT_EQ(Only().Type, "ask_user");
  EXPECT_EQ(Only().ContentStatus, "stable");
  EXPECT_EQ(Only().InteractionStatus, "pending");
  EXPECT_EQ(Only().RequestID, "r1");
  EXPECT_EQ(Only().Seq, 1);
  ASSERT_EQ(Only().Content.size(), 1u);
  // The details are kept in a sorted map, so "options" precedes "question" although it was set
  // second.
  EXPECT_EQ(Only().Content[0].Text, R"({"options":["yes","no"],"question":"Go?"})");

  StepEvent answer = Ev("step.interaction_resolved", "ask-1");
  answer.Task["answer"] = std::string("yes");
  ASSERT_TRUE(Fold(answer));
  EXPECT_EQ(Only().InteractionStatus, "resolved");
  EXPECT_TRUE(Only().Closed);
  // The question stays at index 0 and the answer follows it.
  ASSERT_EQ(Only().Content.size(), 2u);
  EXPECT_EQ(Only().Content[1].Text, R"({"answer":"yes"})");
}

}  // namespace
}  // namespace quillnest::domain

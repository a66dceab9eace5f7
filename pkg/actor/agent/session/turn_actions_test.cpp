// Tests of turn actions and of "turn_history" over a snapshot.
#include "pkg/actor/agent/session/turn_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session::actions_test {
namespace {

domain::ContentBlock Block(std::string type, std::string text = "") {
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  return b;
}

domain::Step Step(std::string id, std::string type, std::vector<domain::ContentBlock> content = {},
                  std::string turn = "turn-1") {
  domain::Step s;
  s.ID = std::move(id);
  s.Type = std::move(type);
  s.Content = std::move(content);
  s.TurnID = std::move(turn);
  s.Closed = true;
  return s;
}

TEST(TurnActionTest, StepsMapToActions) {
  domain::ContentBlock use = Block("tool_use");
  use.ToolName = "read_file";
  use.ToolUseID = "tu-1";
  use.Input = R"({"path":"a.go"})";
  domain::ContentBlock result = Block("tool_result", "package a");
  result.ToolUseID = "tu-1";
  domain::Step tool = Step("s1", "tool_call", {use, result});
  tool.Meta = "agent|a1|Scout";
  tool.Seq = 7;
  tool.Usage = domain::UsageData{};
  tool.Usage->InputTokens = 3;
  const domain::TurnAction a = StepToTurnAction(tool);
  EXPECT_EQ(a.Kind, "tool");
  EXPECT_EQ(a.Title, "read_file");
  EXPECT_EQ(a.CallableID, "read_file");
  EXPECT_EQ(a.ToolUseID, "tu-1");
  EXPECT_EQ(a.Input, R"({"path":"a.go"})");
  EXPECT_EQ(a.Output, "package a");
  EXPECT_EQ(a.State, "completed");
  EXPECT_EQ(a.Meta, "agent|a1|Scout");
  EXPECT_EQ(a.Seq, 7);
  EXPECT_EQ(a.Usage->InputTokens, 3);
  EXPECT_EQ(a.ParentStepID, "");

  struct Case {
    std::string name;
    domain::Step step;
    std::string kind, state, text, error;
  };
  domain::Step failed = Step("s2", "text", {Block("text", "hi")});
  failed.Error = "boom";
  domain::ContentBlock bad = Block("tool_result", "no such file");
  bad.IsError = true;
  domain::Step reasoning = Step("s4", "reasoning", {Block("text", "visible")});
  reasoning.ReasoningContent = "thinking it over";
  domain::Step open = Step("s6", "text", {Block("text", "so far")});
  open.Closed = false;
  for (const Case& c : std::vector<Case>{
           {"an error fails a closed step", failed, "assistant_text", "failed", "hi", "boom"},
           {"an error result lends its text", Step("s3", "tool_result", {bad}), "tool_result", "completed", "",
            "no such file"},
           {"reasoning shows its text", reasoning, "reasoning", "completed", "thinking it over", ""},
           {"another type keeps its name", Step("s5", "ask_user"), "ask_user", "completed", "", ""},
           {"an open step runs", open, "assistant_text", "running", "so far", ""},
       }) {
    const domain::TurnAction got = StepToTurnAction(c.step);
    EXPECT_EQ(got.Kind, c.kind) << c.name;
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(got.Error, c.error) << c.name;
  }
}

TEST(TurnActionTest, TurnHistoryShowsTheLiveTurnsKeptSteps) {
  EXPECT_TRUE(HandleTurnHistory(nullptr).Steps.empty());
  SessionSnapshot snap;
  domain::Step gone = Step("b", "text");
  gone.Discarded = true;
  snap.steps = {Step("a", "text"), gone, Step("c", "text", {}, "turn-2"), Step("d", "tool_result")};
  const domain::TurnHistoryResp before = HandleTurnHistory(&snap);
  EXPECT_TRUE(before.Steps.empty()) << "no turn yet";
  EXPECT_FALSE(before.Usage.has_value());

  snap.turn_status.Turn.ID = "turn-1";
  snap.turn_status.Turn.Usage = domain::UsageData{};
  snap.turn_status.Turn.Usage->OutputTokens = 9;
  const domain::TurnHistoryResp resp = HandleTurnHistory(&snap);
  ASSERT_EQ(resp.Steps.size(), 2u);
  EXPECT_EQ(resp.Steps[0].ID, "a");
  EXPECT_EQ(resp.Steps[1].ID, "d");
  EXPECT_TRUE(resp.TraceEntries.empty());
  EXPECT_EQ(resp.Usage->OutputTokens, 9);
  EXPECT_EQ(StepsToTurnActions(snap.steps, "").size(), 3u) << "every turn's, still without the discarded";
}

}  // namespace
}  // namespace quillnest::agent::session::actions_test

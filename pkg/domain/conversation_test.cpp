/*
 * Checks how usage is summed, when a model unit can be dispatched, how a tool is made from a call
 * and how a failed recognition is worded. Each test fills plain records in memory and compares the
 * result with values worked out by hand. The tool test uses one call twice, first bare and then
 * with its optional fields set, so both the fallbacks and the declared values are covered.
 */
#include "pkg/domain/conversation.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::domain {
namespace {

TEST(ConversationTest, SummingUsage) {
  // Each side leaves some fields unset, so the sums also show that a default counts as zero. The
  // larger context length is in `a` and the larger prompt estimate in `b`, so always keeping one
  // side's values would fail.
  UsageData a;
  a.InputTokens = 10;
  a.OutputTokens = 5;
  a.ReasoningTokens = 2;
  a.MaxContextLength = 128000;
  a.EstimatedPromptTokens = 900;
  a.CostInput = 0.25;
  a.CostTotal = 0.5;
  UsageData b;
  b.InputTokens = 3;
  b.OutputTokens = 1;
  b.CacheReadInputTokens = 2;
  b.TotalTokens = 999;  // recomputed, never added
  b.MaxContextLength = 64000;
  b.EstimatedPromptTokens = 1200;
  b.CostInput = 0.5;
  b.CostCacheWrite = 0.125;
  b.CostTotal = 0.75;

  const UsageData s = SumUsage(a, b);
  EXPECT_EQ(s.InputTokens, 13);
  EXPECT_EQ(s.OutputTokens, 6);
  EXPECT_EQ(s.CacheReadInputTokens, 2);
  // 13 input + 6 output + 2 cache read; the 999 in `b` and the 2 reasoning tokens must not show.
  EXPECT_EQ(s.TotalTokens, 21);
  EXPECT_EQ(s.ReasoningTokens, 2);
  EXPECT_EQ(s.MaxContextLength, 128000);
  EXPECT_EQ(s.EstimatedPromptTokens, 1200);
  EXPECT_DOUBLE_EQ(s.CostInput, 0.75);
  EXPECT_DOUBLE_EQ(s.CostCacheWrite, 0.125);
  // 0.5 + 0.75 from the recorded totals; the cost parts set above would not add up to this.
  EXPECT_DOUBLE_EQ(s.CostTotal, 1.25);
}

TEST(ConversationTest, ModelUnits) {
  EXPECT_TRUE(ModelUnitUsable(ModelUnit{"glm-4", "zp", ""}));
  EXPECT_FALSE(ModelUnitUsable(ModelUnit{"glm-4", "", ""}));
  // A filled third field does not make up for the missing model, and in the next check it leaves
  // no trace in the key.
  EXPECT_FALSE(ModelUnitUsable(ModelUnit{"", "zp", "high"}));
  EXPECT_EQ(UnitHealthKey(ModelUnit{"glm-4", "zp", "high"}), "zp::glm-4");
}

TEST(ConversationTest, ToolsMadeFromCalls) {
  CallableInterface call;
  call.Name = "shell.session_open";
  call.ServiceName = "shell";
  call.Stream = true;
  ToolSpec t = ToolSpecForCall(call, R"({"type":"object"})");
  EXPECT_EQ(t.Name, "shell-session_open");
  EXPECT_EQ(t.Description, "shell.session_open");
  EXPECT_EQ(t.EffectKind, "none");
  EXPECT_EQ(t.CallableID, "shell.session_open");
  EXPECT_EQ(t.ServiceName, "shell");
  EXPECT_TRUE(t.Stream);
  EXPECT_EQ(t.InputSchema, R"({"type":"object"})");

  // Name stays dotted and set, so these checks show that declared values win over the fallbacks
  // taken from it.
  call.ToolName = "open_terminal";
  call.Description = "Opens a terminal.";
  call.EffectKind = "mutating";
  t = ToolSpecForCall(call, "{}");
  EXPECT_EQ(t.Name, "open_terminal");
  EXPECT_EQ(t.Description, "Opens a terminal.");
  EXPECT_EQ(t.EffectKind, "mutating");
}

TEST(ConversationTest, RecognitionFailureNote) {
  EXPECT_EQ(ImageRecognitionFailureNote("timeout"), "[image recognition failed: timeout]");
  // The lengths 200 and 201 sit on either side of the cut: the first is kept whole, and the second
  // loses one byte and gains the dots.
  EXPECT_EQ(ImageRecognitionFailureNote(std::string(200, 'x')),
            "[image recognition failed: " + std::string(200, 'x') + "]");
  EXPECT_EQ(ImageRecognitionFailureNote(std::string(201, 'x')),
            "[image recognition failed: " + std::string(200, 'x') + "...]");
}

}  // namespace
}  // namespace quillnest::domain

// Tests of the dispatch's request statistics, totals and estimates.
#include "pkg/actor/agent/dispatch/dispatch_records.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/tokenest/tokenest.h"

namespace quillnest::agent::dispatch {
namespace {

// The tests feed the record functions small hand-made usages and compare every derived field with
// a number that can be checked by hand. This fixed time makes the timestamps predictable, and
// Usage supplies the token counts. The tests of totals and calibration work on a DispatchTotals
// that they fill step by step, since those functions depend on what earlier answers left there.
// The estimate test computes its expected sum with the plain estimator instead of fixed numbers.
const zarvo::base::Time kNow = zarvo::base::Time::ParseRFC3339("2026-03-04T05:06:07.250Z").value();

// TotalTokens covers input and output only. Reasoning and any cache tokens set later are not in
// it, which matters for the total expected in the accumulation test.
domain::UsageData Usage(std::int64_t in, std::int64_t out, std::int64_t reasoning = 0) {
  domain::UsageData u;
  u.InputTokens = in;
  u.OutputTokens = out;
  u.ReasoningTokens = reasoning;
  u.TotalTokens = in + out;
  return u;
}

TEST(DispatchRecordsTest, UnitOfTheDispatch) {
  const domain::ModelUnit announced{"served", "pa", ""};
  const domain::ModelUnit none;
  const std::optional<domain::ModelUnit> input = domain::ModelUnit{"asked", "pb", ""};
  // An announced unit with a model wins even though the input unit is complete as well.
  EXPECT_EQ(DispatchUnit(announced, input)->Model, "served");
  EXPECT_EQ(DispatchUnit(none, input)->Model, "asked");
  EXPECT_FALSE(DispatchUnit(none, std::nullopt).has_value());
  // An input unit that is present but has neither name is treated like a missing one.
  EXPECT_FALSE(DispatchUnit(none, domain::ModelUnit{}).has_value());
}

TEST(DispatchRecordsTest, RequestStatisticIdsCostsAndStopReason) {
  // The rates are per million tokens: 1000000 input tokens at 3 cost 3.0 and 100000 output tokens
  // at 15 cost 1.5, together 4.5. No cache tokens are set, so the cache rates add nothing.
  const llmclient::CostRate rate{.input = 3, .output = 15, .cache_read = 0.3, .cache_write = 3.75, .tiers = {}};
  const std::optional<domain::ModelUnit> unit = domain::ModelUnit{"m", "p", ""};
  const domain::TurnRequestStat priced = BuildRequestStat("t", 3, unit, Usage(1000000, 100000), "end_turn", rate, kNow);
  EXPECT_EQ(priced.ID, "t-3");
  EXPECT_EQ(priced.Provider, "p");
  EXPECT_EQ(priced.Model, "m");
  EXPECT_EQ(priced.StopReason, "end_turn");
  ASSERT_TRUE(priced.Usage.has_value());
  EXPECT_DOUBLE_EQ(priced.Usage->CostInput, 3.0);
  EXPECT_DOUBLE_EQ(priced.Usage->CostOutput, 1.5);
  EXPECT_DOUBLE_EQ(priced.Usage->CostTotal, 4.5);
  // The format drops trailing zeros of the fraction, so .250 comes out as .25.
  EXPECT_EQ(priced.StartedAt, "2026-03-04T05:06:07.25Z");
  EXPECT_EQ(priced.CompletedAt, priced.StartedAt);

  // The stop reason is empty but there are 7 reasoning tokens, so "stop" is filled in. The
  // anonymous case below has none and keeps the empty reason.
  const domain::TurnRequestStat unpriced = BuildRequestStat("t", 1, unit, Usage(10, 5, 7), "", std::nullopt, kNow);
  EXPECT_DOUBLE_EQ(unpriced.Usage->CostTotal, 0);
  EXPECT_EQ(unpriced.StopReason, "stop");
  // Without provider and model no rate applies.
  const domain::TurnRequestStat anonymous = BuildRequestStat("t", 2, std::nullopt, Usage(10, 5), "", rate, kNow);
  EXPECT_DOUBLE_EQ(anonymous.Usage->CostTotal, 0);
  EXPECT_EQ(anonymous.StopReason, "");
  EXPECT_EQ(anonymous.Provider, "");
}

TEST(DispatchRecordsTest, IdleTimeoutRecordFollowsTheStatistics) {
  const TurnIdentity who{"t", "w", "p", "a"};
  // Two statistics exist before the timeout, so the record gets number 3.
  const domain::AIStatsRecord rec =
      BuildIdleTimeoutRecord(who, 2, domain::ModelUnit{"m", "prov", ""}, Usage(5, 0), kNow);
  EXPECT_EQ(rec.ID, "t-timeout-3");
  EXPECT_EQ(rec.RequestID, "t-timeout-3");
  EXPECT_EQ(rec.WorkspaceID, "w");
  EXPECT_EQ(rec.ProjectID, "p");
  EXPECT_EQ(rec.AgentID, "a");
  EXPECT_EQ(rec.SessionID, "t");
  EXPECT_EQ(rec.TurnID, "t");
  EXPECT_EQ(rec.Provider, "prov");
  EXPECT_EQ(rec.Model, "m");
  EXPECT_EQ(rec.Usage->InputTokens, 5);
  EXPECT_EQ(rec.StopReason, "error");
  EXPECT_EQ(rec.ErrorCode, "timeout");
  EXPECT_EQ(rec.ErrorMessage, "llmclient: stream idle timeout");
  EXPECT_EQ(rec.StartedAt, "2026-03-04T05:06:07.25Z");
  // When no usage was reported the field stays unset instead of holding zeros, so the two cases
  // can be told apart.
  EXPECT_FALSE(BuildIdleTimeoutRecord(who, 0, std::nullopt, std::nullopt, kNow).Usage.has_value());
}

TEST(DispatchRecordsTest, TotalsAddTokenCountsButNotReasoningOrCost) {
  DispatchTotals totals;
  // A null usage must raise the count and add the text without creating a total; the next usage is
  // then still the first one.
  AccumulateDispatchState(totals, "no usage", nullptr);
  EXPECT_EQ(totals.iter, 1);
  EXPECT_FALSE(totals.total_usage.has_value());
  domain::UsageData first = Usage(100, 10, 4);
  first.CostTotal = 1;
  AccumulateDispatchState(totals, "a", &first);
  domain::UsageData second = Usage(200, 20, 8);
  // The cache tokens are set after Usage has computed its total of 220, so the reported total of
  // this answer does not include them.
  second.CacheReadInputTokens = 50;
  second.CostTotal = 2;
  AccumulateDispatchState(totals, "b", &second);
  EXPECT_EQ(totals.iter, 3);
  EXPECT_EQ(totals.iter_text, "b");
  EXPECT_EQ(totals.final_text, "no usageab");
  ASSERT_TRUE(totals.total_usage.has_value());
  EXPECT_EQ(totals.total_usage->InputTokens, 300);
  EXPECT_EQ(totals.total_usage->OutputTokens, 30);
  EXPECT_EQ(totals.total_usage->CacheReadInputTokens, 50);
  // 300 + 30 + 50 gives 380. Adding the reported totals 110 and 220 would give 330 and lose the
  // cache tokens.
  EXPECT_EQ(totals.total_usage->TotalTokens, 380);
  // The 4 reasoning tokens and the cost of 1 come from the first usage, which is taken over whole;
  // the second one's 8 and 2 are not added.
  EXPECT_EQ(totals.total_usage->ReasoningTokens, 4);
  EXPECT_DOUBLE_EQ(totals.total_usage->CostTotal, 1);
}

TEST(DispatchRecordsTest, CalibrationComparesTheEstimateWithTheGrowthOfRealInput) {
  DispatchTotals totals;
  totals.iter = 1;  // after the first answer
  EXPECT_FALSE(CalibrationGrowth(totals, 2000, 10000).has_value());
  totals.last_actual_input_tokens = 10000;
  totals.iter = 2;
  // The sample is the real growth, 12500 - 10000, and not the estimate of 2000; the estimate only
  // has to be positive.
  EXPECT_EQ(CalibrationGrowth(totals, 2000, 12500), 2500);
  EXPECT_FALSE(CalibrationGrowth(totals, 0, 12500).has_value());
  // The input shrank from 10000 to 9000, so there is no growth to calibrate with.
  EXPECT_FALSE(CalibrationGrowth(totals, 2000, 9000).has_value());
}

TEST(DispatchRecordsTest, EstimatesCoverEveryPartOfTheRequest) {
  domain::CompiledContext compiled;
  compiled.Instructions = domain::CompiledInstructions{{"You are a careful coder."}, {"Resolved rule text."}};
  domain::ContentBlock hot;
  hot.Text = "## Project\nquillnest";
  compiled.HotContext = {hot};
  domain::ChatMessage m;
  m.ReasoningContent = "thinking about it";
  // The block has no type, because the estimate looks only at its text and input and counts both
  // whatever kind of block it is.
  domain::ContentBlock use;
  use.Text = "calling";
  use.Input = R"({"path":"a.txt"})";
  m.Content = {use};
  domain::ToolSpec tool;
  tool.Description = "Reads a file";
  tool.InputSchema = R"({"type":"object"})";
  const std::int64_t want = tokenest::EstimateTokens("You are a careful coder.") +
                            tokenest::EstimateTokens("Resolved rule text.") + tokenest::EstimateTokens(hot.Text) +
                            tokenest::EstimateTokens("calling") + tokenest::EstimateTokens(use.Input) +
                            tokenest::EstimateTokens(m.ReasoningContent) + tokenest::EstimateTokens(tool.Description) +
                            tokenest::EstimateTokens(tool.InputSchema);
  // The expected sum does not use the memo, so equality also shows that the memo returns the same
  // values as the plain estimator.
  EXPECT_EQ(EstimatedInputTokens(compiled, std::vector<domain::ChatMessage>{m}, {tool}), want);

  const domain::UsageData shown = EstimateDisplayUsage(500, "answer text", "reasoning");
  EXPECT_EQ(shown.InputTokens, 500);
  EXPECT_EQ(shown.EstimatedPromptTokens, 500);
  EXPECT_EQ(shown.OutputTokens, tokenest::EstimateTokens("answer text") + tokenest::EstimateTokens("reasoning"));
  // The given input of 500 is taken over unchanged, and only the output part is estimated from the
  // two texts.
  EXPECT_EQ(shown.TotalTokens, 500 + shown.OutputTokens);
}

}  // namespace
}  // namespace quillnest::agent::dispatch

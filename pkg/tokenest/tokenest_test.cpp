// Tests of the text estimate, character counts, calibration and segments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/tokenest/calibration.h"
#include "pkg/tokenest/estimate_memo.h"
#include "pkg/tokenest/segments.h"
#include "pkg/tokenest/tokenest.h"

namespace quillnest::tokenest {
namespace {

TEST(HeuristicEstimate, WeighsCJKMoreHeavily) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abcdefgh", 2},
      {"\xE4\xB8\xAD\xE6\x96\x87", 3},   // two ideographs: 2 * 1.5
      {"abc\xE4\xB8\xAD", 1},            // 3 / 4 = 0, plus 1.5 -> 1
      {"\xE3\x81\x82\xEA\xB0\x80x", 3},  // hiragana and hangul count as CJK
      {"\xFF\xFE\xFD\xFC", 1},           // four bad bytes are four code points
      {"\xC0\xAF\xC0\xAF", 1},           // overlong forms are bad bytes too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeuristicEstimate(c.text), c.want) << c.text;
  }
}

TEST(EstimateTokens, EmptyTextIsZeroAndOtherTextsPositive) {
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_GT(EstimateTokens("hello world"), 0);
#ifdef QN_TOKENEST_HAS_RANK_TABLE
  EXPECT_EQ(EstimateTokens("hello world"), 2);
#else
  EXPECT_EQ(EstimateTokens("hello world"), HeuristicEstimate("hello world"));
#endif
}

TEST(CharCounts, ClassifiesCodePoints) {
  CharCounts counts;
  // Letters, a digit, a space, an accented letter (other), an ideograph,
  // katakana, and one invalid byte.
  counts.Add("Ab1 \xC3\xA9\xE4\xB8\xAD\xE3\x82\xA2\x80");
  EXPECT_EQ(counts, (CharCounts{2, 2, 4}));
}

TEST(CountMessageChars, CountsReasoningTextAndInput) {
  domain::ChatMessage m;
  m.ReasoningContent = "ab";
  domain::ContentBlock b;
  b.Text = "cd";
  b.Input = "{}";
  b.ToolName = "ignored";
  m.Content.push_back(b);
  const std::vector<domain::ChatMessage> messages = {m, m};
  EXPECT_EQ(CountMessageChars(messages), (CharCounts{8, 0, 4}));
}

// A text of exactly n tokens under the estimate this build uses: digits go
// three to a token in cl100k_base, letters four to a token in the heuristic.
std::string Letters(int tokens) {
#ifdef QN_TOKENEST_HAS_RANK_TABLE
  std::string text;
  for (int i = 0; i < tokens; ++i) text += "123";
  return text;
#else
  return std::string(static_cast<std::size_t>(tokens) * 4, 'a');
#endif
}

TEST(Calibration, ScalesByClampedRatio) {
  struct Case {
    std::int64_t estimated, actual;
    int base;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {100, 300, 10, 20},  // ratio 3 limited to 2
      {100, 40, 10, 5},    // ratio 0.4 limited to 0.5
      {100, 150, 7, 10},   // 7 * 1.5 = 10.5, fraction dropped
  };
  for (const auto& c : cases) {
    Calibration cal;
    ASSERT_EQ(EstimateTokens(Letters(c.base)), c.base);
    cal.Update({}, c.estimated, c.actual);
    EXPECT_EQ(cal.EstimateTokens(Letters(c.base)), c.want) << c.estimated << "/" << c.actual;
  }
}

TEST(Calibration, IgnoresEmptyObservations) {
  Calibration cal;
  const auto before = cal.Snapshot();
  cal.Update({}, 0, 50);
  cal.Update({}, 50, 0);
  cal.Update({}, -1, 50);
  EXPECT_EQ(cal.Snapshot(), before);
  EXPECT_EQ(cal.EstimateTokens(Letters(9)), 9);
  cal.Update({1, 2, 3}, 10, 20);
  cal.Update({}, 5, 5);
  EXPECT_EQ(cal.Snapshot(), (CalibrationSnapshot{0.25, 1.5, 0.25, 2, 15, 25}));
}

TEST(Calibration, LoadClampsAndSkipsEmptySnapshots) {
  Calibration cal;
  cal.Update({}, 10, 20);
  const auto before = cal.Snapshot();
  cal.Load({5, 5, 5, 0, 100, 100});  // count 0: ignored
  EXPECT_EQ(cal.Snapshot(), before);

  cal.Load({0.01, 5, 0.9, 3, 40, 60});
  EXPECT_EQ(cal.Snapshot(), (CalibrationSnapshot{0.1, 3.0, 0.8, 3, 40, 60}));

  cal.Load({0.3, 0.2, 0.5, 4, 40, 0});  // one sum not positive: both reset
  EXPECT_EQ(cal.Snapshot(), (CalibrationSnapshot{0.3, 0.5, 0.5, 4, 0, 0}));
  EXPECT_EQ(cal.EstimateTokens(Letters(9)), 9);
}

TEST(Calibration, MissingCalibrationIsPlain) {
  EXPECT_EQ(EstimateTokens(nullptr, Letters(3)), 3);
  EXPECT_EQ(Snapshot(nullptr), CalibrationSnapshot{});
  Update(nullptr, {}, 1, 2);
  Load(nullptr, {1, 1, 1, 1, 1, 1});
}

SummarySegment Seg(std::int32_t start, std::int32_t end, std::string text = "s") {
  SummarySegment s;
  s.SourceStartIndex = start;
  s.SourceEndIndex = end;
  s.Level = 1;
  s.Text = std::move(text);
  return s;
}

TEST(LastContiguousCoveredIndex, FollowsTheRunFromTheEarliest) {
  struct Case {
    std::vector<SummarySegment> segs;
    std::int32_t want;
  };
  const std::vector<Case> cases = {
      {{}, -1},
      {{Seg(0, 9), Seg(10, 19), Seg(25, 30)}, 19},
      {{Seg(25, 30), Seg(10, 19), Seg(0, 9)}, 19},  // order of the list does not matter
      {{Seg(0, 9), Seg(5, 14)}, 14},
      {{Seg(0, 20), Seg(5, 14)}, 20},  // a summary inside another keeps the larger end
      {{Seg(0, 9, ""), Seg(10, 19, "")}, -1},
      {{Seg(0, 9, ""), Seg(12, 19)}, 19},  // empty texts are left out first
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(LastContiguousCoveredIndex(cases[i].segs), cases[i].want) << "case " << i;
  }
}

domain::Step MakeStep(std::string role, std::string text, std::string input = "", std::string type = "text") {
  domain::Step s;
  s.Role = std::move(role);
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  b.Input = std::move(input);
  s.Content.push_back(b);
  return s;
}

TEST(EstimateSegments, LaysOutColdSummaryHotAndUncoveredSteps) {
  std::vector<domain::Step> steps;
  for (int i = 0; i < 30; ++i) {
    steps.push_back(MakeStep(i % 2 == 0 ? "user" : "assistant", Letters(1)));
  }
  steps[21] = MakeStep("assistant", Letters(1), Letters(2));        // text and input count
  steps[22] = MakeStep("assistant", Letters(5), "", "compaction");  // never counts
  steps[23].Discarded = true;
  steps[25] = MakeStep("assistant", "");  // nothing to count
  const std::vector<std::string> fixed = {Letters(1), Letters(2)};
  const std::vector<std::string> tools_a = {Letters(1), Letters(1), Letters(1)};
  const std::vector<std::string> tools_b = {Letters(4)};  // only the first tool's schema
  const std::vector<std::string> summaries = {Letters(3), ""};
  const std::vector<std::string> none;

  SegmentInputs in{fixed, tools_a, tools_b, summaries, none, steps, 19};
  const auto got = EstimateSegments(in, nullptr);
  std::vector<Segment> want = {{"cold", 10, -1}, {"summary", 3, -1}};
  for (int i = 0; i < 20; i += 2) want.push_back({"message", 1, i});
  want.push_back({"message", 1, 20});
  want.push_back({"message", 3, 21});
  want.push_back({"message", 1, 24});
  for (int i = 26; i < 30; ++i) want.push_back({"message", 1, i});
  EXPECT_EQ(got, want);

  // Without a covered index every step counts; a calibration scales each text.
  Calibration cal;
  cal.Update({}, 10, 20);
  in.covered_index = -1;
  in.steps = std::span(steps).first(2);
  in.fixed_prompts = {};
  in.tool_texts_a = {};
  in.summaries = {};
  EXPECT_EQ(EstimateSegments(in, &cal), (std::vector<Segment>{{"message", 2, 0}, {"message", 2, 1}}));
}

// A layout is estimated again at each compaction round over mostly the same
// steps: their long texts are counted the first time only, and give the
// same segments from the memo.
TEST(EstimateSegments, CountsALongStepTextOnceAcrossLayouts) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "segment layout word " + std::to_string(i) + " ";
  ASSERT_GE(long_text.size(), EstimateMemo::kMinMemoBytes);
  std::vector<domain::Step> steps = {MakeStep("user", "short"), MakeStep("assistant", long_text, long_text + "x")};
  SegmentInputs in;
  in.steps = steps;
  const std::int64_t before = SharedEstimateMemo().Counted();
  const auto first = EstimateSegments(in, nullptr);
  const std::int64_t after_first = SharedEstimateMemo().Counted();
  EXPECT_EQ(after_first - before, 2) << "the two long texts are counted through the memo";
  EXPECT_EQ(EstimateSegments(in, nullptr), first);
  EXPECT_EQ(SharedEstimateMemo().Counted(), after_first) << "and not counted again";
  EXPECT_EQ(first.at(1).Tokens, EstimateTokens(long_text) + EstimateTokens(long_text + "x"));
}

}  // namespace
}  // namespace quillnest::tokenest

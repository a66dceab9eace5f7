// Tests of the compaction building blocks.
#include "pkg/compaction/compaction.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/tokenest/tokenest.h"
#include "zarvo/base/error.h"

namespace quillnest::compaction {
namespace {

// Feeds the building blocks with hand-made steps and segments and compares the results with exact
// text and indexes. No summariser is involved: the tests pass in the summary themselves, so each
// half of a compaction is checked alone. The three helpers fill just the fields the functions look
// at. The creation time depends on clock and zone and is therefore matched by pattern.
domain::ContentBlock Block(std::string type, std::string text, std::string tool = "", std::string input = "") {
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  b.ToolName = std::move(tool);
  b.Input = std::move(input);
  return b;
}

domain::Step MakeStep(std::string role, std::vector<domain::ContentBlock> blocks) {
  domain::Step s;
  s.Role = std::move(role);
  s.Content = std::move(blocks);
  return s;
}

// Both bounds are inclusive. The defaults give a level-1 segment with non-blank text, which
// qualifies for a run, so a test spells out just what should disqualify it.
tokenest::SummarySegment Seg(std::int32_t start, std::int32_t end, std::int32_t level = 1, std::string text = "s") {
  tokenest::SummarySegment s;
  s.SourceStartIndex = start;
  s.SourceEndIndex = end;
  s.Level = level;
  s.Text = std::move(text);
  return s;
}

TEST(FormatContentBlock, RendersEachType) {
  struct Case {
    domain::ContentBlock block;
    std::string want;
  };
  // The type decides before the text does: an image or tool_use drops its text, and an empty
  // tool_result still gets a line, while an empty text block gives none.
  const std::vector<Case> cases = {
      {Block("image", "x"), "user: [image attachment omitted]\n"},
      {Block("image_url", ""), "user: [image attachment omitted]\n"},
      {Block("tool_use", "ignored", "read_file", R"({"path":"a"})"), "user: [tool_use:read_file] {\"path\":\"a\"}\n"},
      {Block("compaction", "old summary"), ""},
      {Block("tool_result", "", "ls"), "user: [tool_result:ls] \n"},
      {Block("tool_result", "ok", "ls"), "user: [tool_result:ls] ok\n"},
      {Block("text", "hi"), "user: hi\n"},
      {Block("text", ""), ""},
  };
  for (const auto& c : cases) {
    // The function appends, so each case needs its own empty string.
    std::string out;
    FormatContentBlockForCompaction(out, "user", c.block);
    EXPECT_EQ(out, c.want) << c.block.Type;
  }
}

TEST(FormatContentBlock, CutsLongToolResultsAtACharacterStart) {
  const std::string prefix = "tool: [tool_result:grep] ";
  // 5000 ASCII bytes keep exactly 1985.
  std::string out;
  FormatContentBlockForCompaction(out, "tool", Block("tool_result", std::string(5000, 'x'), "grep"));
  EXPECT_EQ(out, prefix + std::string(1985, 'x') + "... [truncated]\n");

  // A three-byte character that starts at 1984 straddles 1985: cut before it.
  std::string text = std::string(1984, 'y') + "\xE4\xB8\xAD" + std::string(3000, 'z');
  out.clear();
  FormatContentBlockForCompaction(out, "tool", Block("tool_result", text, "grep"));
  // The character fills bytes 1984 to 1986. Byte 1985 is in its middle, so the cut moves back to
  // 1984 and the whole character is dropped.
  EXPECT_EQ(out, prefix + std::string(1984, 'y') + "... [truncated]\n");

  // Exactly 2000 bytes are kept whole.
  out.clear();
  // The limit is the largest size kept whole, so this text stays longer than the 1985 bytes a cut
  // one would keep.
  FormatContentBlockForCompaction(out, "tool", Block("tool_result", std::string(2000, 'x'), "grep"));
  EXPECT_EQ(out, prefix + std::string(2000, 'x') + "\n");
}

TEST(BuildCompactInputSteps, StartsAfterTheCoveredRun) {
  std::vector<domain::Step> steps;
  for (int i = 0; i < 20; ++i) {
    steps.push_back(MakeStep(i % 2 ? "assistant" : "user", {Block("text", "m" + std::to_string(i))}));
  }
  // The third segment does not touch the second, so it is not part of the covered run, and step 14
  // is expected in the text although that segment includes it.
  const std::vector<tokenest::SummarySegment> segs = {Seg(0, 4), Seg(5, 9), Seg(14, 16)};
  const auto got = BuildCompactInputSteps(steps, segs, 15);
  EXPECT_EQ(got.text, "user: m10\nassistant: m11\nuser: m12\nassistant: m13\nuser: m14\n");
  EXPECT_EQ(got.first, 10);
  EXPECT_EQ(got.last, 14);

  // Nothing left after the covered run.
  const auto none = BuildCompactInputSteps(steps, segs, 10);
  // The run ends at 9, so the start of 10 equals the exclusive end and an all-default result comes
  // back.
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.first, 0);
  EXPECT_EQ(none.last, 0);
}

TEST(BuildCompactInputSteps, SkipsStepsWithNothingToSay) {
  // The first step has text, but of a type that does not count; the second has a plain block
  // without text.
  const std::vector<domain::Step> empty = {
      MakeStep("assistant", {Block("compaction", "summary")}),
      MakeStep("user", {Block("text", "")}),
  };
  const auto got = BuildCompactInputSteps(empty, {}, 2);
  EXPECT_EQ(got.text, "");
  EXPECT_EQ(got.first, 0);
  EXPECT_EQ(got.last, 0);

  // An empty tool use still counts the step, and then every block is rendered.
  const std::vector<domain::Step> steps = {
      MakeStep("assistant", {Block("compaction", "x"), Block("tool_use", "", "ls")}),
  };
  const auto tool = BuildCompactInputSteps(steps, {}, 1);
  EXPECT_EQ(tool.text, "assistant: [tool_use:ls] \n");
  // A range of 0 to 0 is also what the empty result holds, so it is the text that tells one
  // summarised step from nothing to do.
  EXPECT_EQ(tool.last, 0);
}

TEST(TruncateSummaryTokens, KeepsTheLongestPrefixWithinBudget) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz";  // estimate 6
  const auto est = [](const std::string& s) { return tokenest::EstimateTokens(s); };
  // A budget of zero or less means no limit here, not an empty summary.
  EXPECT_EQ(TruncateSummaryTokens(text, 0), text);
  EXPECT_EQ(TruncateSummaryTokens(text, -3), text);
  EXPECT_EQ(TruncateSummaryTokens(text, est(text)), text);
  // Stopping below the full estimate means each budget forces a cut, so there is a further byte
  // for the check that one more would go over.
  for (std::int64_t budget = 1; budget < est(text); ++budget) {
    const auto got = TruncateSummaryTokens(text, budget);
    EXPECT_LE(est(got), budget);
    EXPECT_EQ(text.substr(0, got.size()), got);
    EXPECT_GT(est(text.substr(0, got.size() + 1)), budget) << "prefix not longest";
  }
  // Cuts fall between code points, never inside one.
  std::string cjk;
  // Twelve rounds of two three-byte characters give 72 bytes, so a cut inside a character shows as
  // a size not divisible by three.
  for (int i = 0; i < 12; ++i) cjk += "\xE4\xB8\xAD\xE6\x96\x87";
  for (std::int64_t budget = 1; budget < est(cjk); ++budget) {
    const auto got = TruncateSummaryTokens(cjk, budget);
    EXPECT_EQ(got.size() % 3, 0u);
    EXPECT_LE(est(got), budget);
    // The next longer prefix is one whole character away, hence 3 and not 1.
    EXPECT_GT(est(cjk.substr(0, got.size() + 3)), budget) << "prefix not longest";
  }
}

TEST(SummarizeCompact, AppendsLevelOneUnlessBlank) {
  std::vector<tokenest::SummarySegment> segs = {Seg(0, 4)};
  SummarizeCompact(segs, 5, 9, " \n\t");
  EXPECT_EQ(segs.size(), 1u);
  SummarizeCompact(segs, 5, 9, " summary\n");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1].SourceStartIndex, 5);
  EXPECT_EQ(segs[1].SourceEndIndex, 9);
  EXPECT_EQ(segs[1].Level, 1);
  // Blankness is judged on the text, but the text is stored untrimmed.
  EXPECT_EQ(segs[1].Text, " summary\n");
  EXPECT_EQ(segs[1].InputTokens, 0);
  // The pattern takes both zone forms, since the machine running the test may or may not be on
  // UTC.
  EXPECT_TRUE(std::regex_match(segs[1].CreatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << segs[1].CreatedAt;
}

TEST(ContiguousSegmentGroup, TakesTheLongestEarliestRun) {
  struct Case {
    std::vector<tokenest::SummarySegment> segs;
    std::vector<std::size_t> want;  // positions in the list
  };
  // Expected positions are in source order, not list order. In the second case 0-4, 5-9 and 10-14
  // sit at positions 2, 3 and 1, and 20-24 is left out because 15 would have to follow 14.
  const std::vector<Case> cases = {
      {{Seg(0, 4), Seg(5, 9), Seg(10, 14), Seg(20, 24)}, {0, 1, 2}},
      {{Seg(20, 24), Seg(10, 14), Seg(0, 4), Seg(5, 9)}, {2, 3, 1}},
      {{Seg(0, 4), Seg(5, 9), Seg(20, 24), Seg(25, 29)}, {0, 1}},  // equal runs: earliest
      {{Seg(0, 4), Seg(10, 14), Seg(20, 24), Seg(25, 29), Seg(30, 31)}, {2, 3, 4}},
      {{Seg(0, 4)}, {}},
      {{Seg(0, 4), Seg(5, 9, 2)}, {}},        // other levels are left out
      {{Seg(0, 4), Seg(5, 9, 1, "  ")}, {}},  // blank texts are left out
      {{Seg(0, 4), Seg(4, 9)}, {}},           // overlaps do not continue a run
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto group = ContiguousSegmentGroup(cases[i].segs, 1);
    std::vector<std::size_t> got;
    for (const auto& e : group) got.push_back(e.index);
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

TEST(BuildSegmentsInput, RendersTheRunWithHeaders) {
  // B comes before A in the list, so the expected text shows the sorting, and C starts at 20
  // instead of 10 and must stay out.
  const std::vector<tokenest::SummarySegment> segs = {Seg(5, 9, 1, "B"), Seg(0, 4, 1, "A"), Seg(20, 24, 1, "C")};
  const auto got = BuildSegmentsInput(segs, 1);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.text,
            "<!-- segment level=1 source=[0,4] -->\nA\n\n---\n\n"
            "<!-- segment level=1 source=[5,9] -->\nB");
  EXPECT_EQ(got.first, 0);
  // The range ends with the run at 9, not with the last segment of that level at 24.
  EXPECT_EQ(got.last, 9);

  const std::vector<tokenest::SummarySegment> single = {Seg(0, 4)};
  const auto none = BuildSegmentsInput(single, 1);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.text, "");
}

TEST(SummarizeSegments, ReplacesTheRunByOneHigherSegment) {
  // The level-1 run is at positions 0, 1 and 3 with a level-2 segment in between, so removing one
  // continuous range would take the wrong elements.
  std::vector<tokenest::SummarySegment> segs = {Seg(0, 4, 1, "a"), Seg(5, 9, 1, "b"), Seg(30, 40, 2, "old"),
                                                Seg(10, 14, 1, "c"), Seg(20, 24, 1, "d")};
  auto unchanged = segs;
  SummarizeSegments(unchanged, 1, "  ");
  EXPECT_EQ(unchanged.size(), 5u);

  SummarizeSegments(segs, 1, "abc");
  // Five segments less the three merged plus the new one leave three. The two survivors keep their
  // order and the new one comes last, although it covers the earliest steps.
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].Text, "old");
  EXPECT_EQ(segs[1].Text, "d");
  EXPECT_EQ(segs[2].SourceStartIndex, 0);
  EXPECT_EQ(segs[2].SourceEndIndex, 14);
  EXPECT_EQ(segs[2].Level, 2);
  EXPECT_EQ(segs[2].Text, "abc");

  // No run of two left at level 1: nothing changes.
  SummarizeSegments(segs, 1, "again");
  // Just "d" is left at level 1, and the two level-2 segments do not count for this call.
  EXPECT_EQ(segs.size(), 3u);
}

TEST(IsPromptTooLongError, MatchesThePhrasesWithTheirCase) {
  struct Case {
    std::string text;
    bool want;
  };
  // The second text has the words of a listed phrase but a capital M, so it must not match; "rate
  // limited" shows that other provider errors are not mistaken for a long prompt.
  const std::vector<Case> cases = {
      {"400: This model's maximum context length is 8192 tokens", true},
      {"Maximum context length exceeded", false},
      {"prompt is too long: 210000 tokens > 200000 maximum", true},
      {"error code context_length_exceeded", true},
      {"input exceeds limit", true},
      {"total message size 9MB", true},
      {"request too large for model", true},
      {"too many tokens", true},
      {"exceeded model token limit", true},
      {"rate limited", false},
  };
  for (const auto& c : cases) {
    const zarvo::base::Error err(c.text);
    EXPECT_EQ(IsPromptTooLongError(&err), c.want) << c.text;
  }
  // A null pointer stands for no error and must not be dereferenced.
  EXPECT_FALSE(IsPromptTooLongError(nullptr));
}

}  // namespace
}  // namespace quillnest::compaction

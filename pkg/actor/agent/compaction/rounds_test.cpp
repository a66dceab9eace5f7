// The compaction rounds against a stand-in summarizer, the summary-list
// rules, the summarizer time-out and the reading of replies.
#include "pkg/actor/agent/compaction/rounds.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/actor/agent/compaction/one_shot.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/tokenest/tokenest.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::compaction {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Builds a step with a single "text" block. An empty `text` still gives a block, so TextStep(role,
// "") and EmptyStep(role) are different inputs for the rounds.
domain::Step TextStep(std::string role, std::string text) {
  domain::Step s;
  s.Role = std::move(role);
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  s.Content.push_back(std::move(b));
  return s;
}

// Same shape as TextStep with a free block type. Leaving `text` out gives a block whose type alone
// decides whether the step counts, as "tool_use" and "image" do in CountCompactedSteps.
domain::Step BlockStep(std::string role, std::string type, std::string text = {}) {
  domain::Step s;
  s.Role = std::move(role);
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  s.Content.push_back(std::move(b));
  return s;
}

domain::Step EmptyStep(std::string role) {
  domain::Step s;
  s.Role = std::move(role);
  return s;
}

// Both indices are inclusive: Seg(0, 9, 1) stands for the ten steps 0 to 9, and Seg(10, 19, 1) is
// its direct neighbour. The default text is not empty because MergeSummarySegments drops summaries
// without text.
domain::SummarySegment Seg(std::int32_t first, std::int32_t last, std::int32_t level, std::string text = "s") {
  domain::SummarySegment s;
  s.SourceStartIndex = first;
  s.SourceEndIndex = last;
  s.Level = level;
  s.Text = std::move(text);
  return s;
}

// A round context over `steps` and `segments` whose summarizer answers
// `answer` and keeps what it was asked.
struct Harness {
  // The context built below points into these members, so the harness has to outlive it and stay
  // at the same address.
  std::vector<domain::Step> steps;
  std::vector<domain::SummarySegment> segments;
  zb::Result<std::string> answer = std::string("<summary>done</summary>");
  std::vector<SummarizeRequest> asked;

  RoundContext Context() {
    RoundContext rc;
    rc.session_id = "compaction-00";
    rc.summary_limit = 4000;
    rc.steps = steps;
    rc.segments = &segments;
    // Reads `steps` and `segments` when it is called, not when the context is built, so a round
    // that asks before and after its change gets two different estimates.
    rc.layout = [this] { return context::EstimateLayout({}, steps, segments, nullptr); };
    rc.summarize = [this](const auto&, const auto&, const SummarizeRequest& req) -> zb::Result<std::string> {
      asked.push_back(req);
      return answer;
    };
    return rc;
  }
};

TEST(CompactionRounds, SummarizerTimeoutGrowsWithInput) {
  struct Case {
    std::int64_t tokens;
    // The extra time comes per whole 10000 tokens: 9999 adds nothing, 15000 adds 30 s once, 25000
    // adds it twice. 500000 would come to 1560 s and is held at 300 s.
    int seconds;
  } cases[] = {{0, 60}, {9999, 60}, {15000, 90}, {25000, 120}, {500000, 300}};
  for (const Case& c : cases) {
    std::string input;
    // The repeated word is meant to cost one token each time. The ASSERT below checks that against
    // the estimator first, so a change in the estimator shows up there and not as a wrong
    // time-out.
    for (std::int64_t i = 0; i < c.tokens; ++i) input += i == 0 ? "hello" : " hello";
    ASSERT_EQ(tokenest::EstimateTokens(input), c.tokens);
    EXPECT_EQ(SummarizerTimeout(input), std::chrono::seconds(c.seconds)) << c.tokens;
  }
}

TEST(CompactionRounds, ReplyTexts) {
  domain::SummarizeResp resp;
  resp.Text = "from resp";
  struct Case {
    zs::Any value;
    std::string extracted;
    // The two readers differ on the same reply. ExtractSummaryResult hands bytes back as they are,
    // spaces included, while DecodeIntentResult looks for a "Text" field in them and otherwise
    // trims. A number gives its JSON text "7" to the first and nothing to the second; NaN has no
    // JSON form, so both give an empty text.
    std::string intent;
  } cases[] = {
      {zs::Any(resp), "from resp", "from resp"},
      {zs::Any(std::string("plain")), "plain", "plain"},
      {zs::Any(zs::Bytes(std::string(R"({"Text":"inside"})"))), R"({"Text":"inside"})", "inside"},
      {zs::Any(zs::Bytes(std::string("  not json \n"))), "  not json \n", "not json"},
      {zs::Any(std::int64_t{7}), "7", ""},
      {zs::Any(std::nan("")), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractSummaryResult(c.value), c.extracted) << c.value.TypeName();
    EXPECT_EQ(DecodeIntentResult(c.value), c.intent) << c.value.TypeName();
  }
}

TEST(CompactionRounds, FirstLevelRoundStoresSummaryAndRecord) {
  Harness h;
  h.steps = {TextStep("user", "fix the build"), TextStep("assistant", "looking"), TextStep("assistant", "fixed"),
             TextStep("user", "thanks")};
  domain::Step tool;
  tool.Role = "tool";
  domain::ContentBlock result;
  result.Type = "tool_result";
  result.ToolName = "read";
  // The two-byte é fills bytes 1985 and 1986. A cut after byte 1985 would split it, so the
  // expected text ends one byte earlier, after the 1984 x, and stays valid UTF-8.
  result.Text = std::string(1984, 'x') + "\xc3\xa9" + std::string(514, 'y');  // 2500 bytes, é across 1985
  tool.Content.push_back(result);
  // Goes in at index 2, so the list reads user, assistant, tool, assistant, user. With chunk_end 4
  // the round takes steps 0 to 3 and leaves out "thanks" at index 4.
  h.steps.insert(h.steps.begin() + 2, tool);
  std::int32_t round = 0;
  std::vector<domain::CompactionRoundRecord> records;
  ASSERT_TRUE(CompactStepsToSummary(h.Context(), 4, round, records));

  ASSERT_EQ(h.asked.size(), 1u);
  const std::string& input = h.asked[0].input;
  EXPECT_NE(input.find("user: fix the build\n"), std::string::npos);
  const std::string cut = "tool: [tool_result:read] " + std::string(1984, 'x') + "... [truncated]\n";
  EXPECT_NE(input.find(cut), std::string::npos) << input.substr(0, 200);
  EXPECT_EQ(input.find("thanks"), std::string::npos);
  EXPECT_EQ(h.asked[0].timeout, std::chrono::seconds(60));

  ASSERT_EQ(h.segments.size(), 1u);
  EXPECT_EQ(h.segments[0].SourceStartIndex, 0);
  // chunk_end is exclusive but the stored end is inclusive, so 4 becomes 3.
  EXPECT_EQ(h.segments[0].SourceEndIndex, 3);
  EXPECT_EQ(h.segments[0].Level, 1);
  EXPECT_EQ(h.segments[0].Text, "<summary>done</summary>");
  EXPECT_EQ(round, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Round, 1);
  EXPECT_EQ(records[0].Level, 1);
  EXPECT_EQ(records[0].SourceEndIndex, 3);
  EXPECT_EQ(records[0].CompactedMessageCount, 3);  // two assistant steps and the tool step
}

TEST(CompactionRounds, FirstLevelRoundWithoutChangeOrWithBlankAnswer) {
  // A step holding just a "compaction" block gives the summarizer nothing to work on, although its
  // text is not empty. The first case pairs it with a step without blocks and expects no
  // summarizer call.
  const domain::Step only_compaction = BlockStep("assistant", "compaction", "old");
  struct Case {
    const char* name;
    std::vector<domain::Step> steps;
    zb::Result<std::string> answer;
    std::string error;
  } cases[] = {
      {"nothing to summarize", {only_compaction, EmptyStep("assistant")}, std::string("x"), ""},
      {"blank answer",
       {TextStep("assistant", "a"), TextStep("assistant", "b")},
       std::string(" \n\t"),
       std::string(kErrEmptySummary)},
      {"summarizer error", {TextStep("assistant", "a")}, zb::Fail(zb::Error("summarizer: boom")), "summarizer: boom"},
  };
  for (Case& c : cases) {
    Harness h;
    h.steps = c.steps;
    // Coverage counts from step 0 without gaps. A summary starting at 5 therefore leaves steps 0
    // and 1 uncovered, and the round still has them to work on.
    h.segments = {Seg(5, 9, 1)};  // after a gap: covers nothing
    h.answer = c.answer;
    // Starts at 2 so that a counter that was raised and one that was reset would both be noticed.
    std::int32_t round = 2;
    std::vector<domain::CompactionRoundRecord> records;
    const zb::Status st = CompactStepsToSummary(h.Context(), 2, round, records);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name;
      EXPECT_TRUE(h.asked.empty()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
    EXPECT_EQ(h.segments.size(), 1u) << c.name;
    EXPECT_EQ(round, 2) << c.name;
    EXPECT_TRUE(records.empty()) << c.name;
  }
}

TEST(CompactionRounds, MergeRoundTakesTheFirstLongestRun) {
  struct Case {
    std::vector<domain::SummarySegment> segments;
    // In the first case [0,9] and [10,19] touch while [25,30] stands apart. In the second two runs
    // of two are equally long and the earlier one wins. The merged summary goes to the back of the
    // list, so the list is not sorted by start after a merge.
    std::vector<std::pair<std::int32_t, std::int32_t>> after;  // ranges in list order; last is the new level 2
  } cases[] = {
      {{Seg(0, 9, 1), Seg(10, 19, 1), Seg(25, 30, 1)}, {{25, 30}, {0, 19}}},
      {{Seg(0, 9, 1), Seg(10, 19, 1), Seg(30, 39, 1), Seg(40, 49, 1)}, {{30, 39}, {40, 49}, {0, 19}}},
  };
  for (Case& c : cases) {
    Harness h;
    for (int i = 0; i < 50; ++i) h.steps.push_back(TextStep("assistant", "step"));
    h.segments = c.segments;
    const std::size_t before = h.segments.size();
    std::int32_t round = 0;
    std::vector<domain::CompactionRoundRecord> records;
    ASSERT_TRUE(MergeSummaryLevel(h.Context(), 1, round, records));
    ASSERT_EQ(h.asked.size(), 1u);
    // rfind with position 0 can match just at the start, so this checks that the input begins with
    // the header of the first summary, its text "s" and the separator.
    EXPECT_EQ(h.asked[0].input.rfind("<!-- segment level=1 source=[0,9] -->\ns\n\n---\n\n", 0), 0u);
    ASSERT_EQ(h.segments.size(), c.after.size());
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(h.segments[i].SourceStartIndex, c.after[i].first);
      EXPECT_EQ(h.segments[i].SourceEndIndex, c.after[i].second);
    }
    EXPECT_EQ(h.segments.back().Level, 2);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Level, 2);
    EXPECT_EQ(records[0].SourceStartIndex, 0);
    EXPECT_EQ(records[0].SourceEndIndex, 19);
    EXPECT_EQ(records[0].CompactedMessageCount, static_cast<std::int32_t>(before));
  }
}

TEST(CompactionRounds, MergeRoundErrorsLeaveTheList) {
  Harness h;
  h.segments = {Seg(0, 9, 1), Seg(10, 19, 1)};
  h.answer = std::string("   ");
  std::int32_t round = 0;
  std::vector<domain::CompactionRoundRecord> records;
  const zb::Status st = MergeSummaryLevel(h.Context(), 1, round, records);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kErrEmptySummary);
  EXPECT_EQ(h.segments.size(), 2u);
  EXPECT_EQ(round, 0);

  // The gap from 10 to 19 means no two summaries touch, so the round succeeds without a call.
  // `records` is shared with the failed merge above, so the last check also shows that the failure
  // added no record.
  Harness lone;
  lone.segments = {Seg(0, 9, 1), Seg(20, 29, 1)};
  ASSERT_TRUE(MergeSummaryLevel(lone.Context(), 1, round, records));
  EXPECT_TRUE(lone.asked.empty());
  EXPECT_TRUE(records.empty());
}

// The step index stays -1 for segments that belong to no single step, here "cold" and "summary".
domain::ContextSegment Layout(std::string kind, std::int32_t tokens, std::int32_t step = -1) {
  domain::ContextSegment s;
  s.Kind = std::move(kind);
  s.Tokens = tokens;
  s.StepIndex = step;
  return s;
}

TEST(CompactionRounds, CompactedRanges) {
  // The total is 115 tokens. The positions in this list, 0 to 4, are what SegmentIndex refers to
  // in the results.
  const std::vector<domain::ContextSegment> before = {Layout("cold", 10), Layout("summary", 50),
                                                      Layout("message", 30, 0), Layout("message", 20, 1),
                                                      Layout("message", 5, 2)};
  struct Case {
    const char* name;
    std::vector<domain::ContextSegment> after;
    // Pairs of segment index and tokens. An after total of 115 is not below 115, so nothing is
    // reported. With steps 0 and 2 gone, entries 2 and 4 are reported, but not the summary that
    // grew from 50 to 60. A summary shrinking from 50 to 40 is reported with its full earlier 50,
    // not the difference.
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  } cases[] = {
      {"not smaller", {Layout("cold", 10), Layout("summary", 105)}, {}},
      {"steps gone", {Layout("cold", 10), Layout("summary", 60), Layout("message", 20, 1)}, {{2, 30}, {4, 5}}},
      {"summary shrank",
       {Layout("cold", 10), Layout("summary", 40), Layout("message", 30, 0), Layout("message", 20, 1),
        Layout("message", 5, 2)},
       {{1, 50}}},
  };
  for (const Case& c : cases) {
    const auto got = BuildCompactedRanges(before, c.after);
    ASSERT_EQ(got.size(), c.ranges.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].SegmentIndex, c.ranges[i].first) << c.name;
      EXPECT_EQ(got[i].Tokens, c.ranges[i].second) << c.name;
    }
  }
}

TEST(CompactionRounds, CountCompactedSteps) {
  const domain::Step tool_use = BlockStep("assistant", "tool_use");
  const domain::Step image = BlockStep("assistant", "image");
  const std::vector<domain::Step> steps = {TextStep("user", "q"), TextStep("assistant", "a"), tool_use, image,
                                           TextStep("assistant", "")};
  // The assistant text and the tool_use step count; the user step, the image and the empty text do
  // not.
  EXPECT_EQ(CountCompactedSteps(steps, 0, 5), 2);
  // Bounds outside the list are cut to it, so this gives the same 2 as the exact range.
  EXPECT_EQ(CountCompactedSteps(steps, -3, 99), 2);
  EXPECT_EQ(CountCompactedSteps(steps, 2, 3), 1);
}

TEST(CompactionRounds, MergeSummarySegmentsAtTurnEnd) {
  struct Case {
    const char* name;
    std::vector<domain::SummarySegment> existing, incoming;
    // [0,30] survives an incoming [5,9] because neither 0 nor 30 lies inside 5 to 9, so the result
    // may hold overlapping ranges. In the last case the empty summaries are dropped from both
    // lists, and the kept [20,29] sorts behind the incoming [0,9].
    std::vector<std::pair<std::int32_t, std::int32_t>> result;
  } cases[] = {
      {"incoming replaces covered", {Seg(0, 9, 1), Seg(10, 19, 1)}, {Seg(0, 19, 2)}, {{0, 19}}},
      {"strictly containing stays", {Seg(0, 30, 1)}, {Seg(5, 9, 1)}, {{0, 30}, {5, 9}}},
      {"empty texts go", {Seg(40, 49, 1, ""), Seg(20, 29, 1)}, {Seg(0, 9, 1), Seg(10, 19, 1, "")}, {{0, 9}, {20, 29}}},
  };
  for (const Case& c : cases) {
    const auto got = MergeSummarySegments(c.existing, c.incoming);
    ASSERT_EQ(got.size(), c.result.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].SourceStartIndex, c.result[i].first) << c.name;
      EXPECT_EQ(got[i].SourceEndIndex, c.result[i].second) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillnest::agent::compaction

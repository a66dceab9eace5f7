// The leading think-tag diversion, fed piece by piece.
#include "pkg/llmclient/think_divert.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillnest::llmclient {
namespace {

// Feeds answers to the diverter in pieces and compares the joined text and reasoning. Most cases
// go through FeedAll, which gathers the output of a whole answer; the others look at single Feed
// calls to see what is held back and when.
struct Result {
  std::string text, reasoning;
};

Result FeedAll(const std::vector<std::string>& pieces, LeadingThinkDivert& d) {
  Result r;
  for (const auto& p : pieces) {
    auto out = d.Feed(p);
    r.text += out.text;
    r.reasoning += out.reasoning;
  }
  // Without this Flush, held text would be missing: in the case that never closes, "</th" comes
  // out only here, as reasoning.
  auto rest = d.Flush();
  r.text += rest.text;
  r.reasoning += rest.reasoning;
  return r;
}

TEST(LeadingThinkDivert, SplitsTagsAnywhereWithoutLeakingThem) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text, reasoning;
  } cases[] = {
      {{"<thi", "nk>plan</thi", "nk>\n\nanswer"}, "\n\nanswer", "plan"},
      {{"\n<think>plan</think>answer"}, "\nanswer", "plan"},
      {{"word <think>x</think>"}, "word <think>x</think>", ""},
      {{"  \n", "  "}, "  \n  ", ""},
      {{"<think>never closed</th"}, "", "never closed</th"},
      {{"<", "t", "h", "i", "n", "k", ">", "a", "<", "/", "think", ">", "b"}, "b", "a"},
      {{"<thinking>"}, "<thinking>", ""},
  };
  for (const auto& c : cases) {
    // A new diverter for each case, because one that has reached state 2 would pass the next tag
    // through.
    LeadingThinkDivert d;
    const Result r = FeedAll(c.pieces, d);
    EXPECT_EQ(r.text, c.text) << c.pieces.front();
    EXPECT_EQ(r.reasoning, c.reasoning) << c.pieces.front();
  }
}

TEST(LeadingThinkDivert, HoldsBackOnlyAPossibleTagBeginning) {
  LeadingThinkDivert d;
  // "</t" may begin the closing tag, so only "abc" is released; the next piece completes the tag.
  EXPECT_EQ(d.Feed("<think>abc</t").reasoning, "abc");
  EXPECT_EQ(d.State(), 1);
  auto out = d.Feed("hink>rest");
  EXPECT_EQ(out.text, "rest");
  EXPECT_EQ(d.State(), 2);
  // In state 2 even a complete tag is plain text, until Rearm allows a new one.
  EXPECT_EQ(d.Feed("<think>").text, "<think>");
  d.Rearm();
  EXPECT_EQ(d.State(), 0);
  EXPECT_EQ(d.Feed("<think>again</think>").reasoning, "again");
}

TEST(MarkerPrefixLen, LongestProperPrefixAtTheEnd) {
  EXPECT_EQ(MarkerPrefixLen("ab<thin", "<think>"), 5u);
  // A complete tag does not count as a beginning, and no shorter part of "<think>" ends in ">".
  EXPECT_EQ(MarkerPrefixLen("ab<think>", "<think>"), 0u);
  EXPECT_EQ(MarkerPrefixLen("x</", "</think>"), 2u);
  EXPECT_EQ(MarkerPrefixLen("", "<think>"), 0u);
}

}  // namespace
}  // namespace quillnest::llmclient

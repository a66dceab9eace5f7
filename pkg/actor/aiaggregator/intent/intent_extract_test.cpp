// Reading a title or a judgement out of an intent call's answer.
#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/intent/intent_extract.h"

namespace quillnest::aiaggregator::intent_extract_test {
namespace {

// Feeds the chunks in order; the title and the index of the chunk that
// completed it (-1: never).
std::pair<std::string, int> Extract(const std::vector<std::string>& chunks) {
  IntentExtractor x;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto [done, title] = x.FeedText(chunks[i]);
    if (done) return {title, static_cast<int>(i)};
  }
  return {"", -1};
}

TEST(IntentExtraction, ReadsTheMarkedTitleFromAnyChunking) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string title;
    int at;
  };
  const std::string open(kIntentOpen), close(kIntentClose);
  const Case cases[] = {
      {"markers split across chunks",
       {open.substr(0, 5), open.substr(5) + " Fix the", " build " + close.substr(0, 4), close.substr(4), "ignored"},
       "Fix the build",
       3},
      {"text and a line before the marker", {"Sure, here it is.\n", open + "Plan trip\nmore"}, "Plan trip", 1},
      {"the ideographic full stop ends it", {open + "整理代码。然后"}, "整理代码", 0},
      {"a title in a think block is not seen",
       {"<thi", "nk>" + open + "hidden" + close + "</think>", open + "shown" + close},
       "shown",
       2},
      {"no markers", {"yes\nbecause"}, "", -1},
      {"a bare marker start never closes", {"【IN"}, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extract(c.chunks), std::make_pair(c.title, c.at));
  }
}

TEST(IntentExtraction, TagAndTitleCleaning) {
  EXPECT_EQ(StripThinkTags("a</think>b"), "a</think>b");
  EXPECT_EQ(StripThinkTags("<think>why</think> ok"), "why ok");
  EXPECT_EQ(WithoutThinkBlocks("<think>why</think> ok <"), " ok <");
  EXPECT_EQ(WithoutThinkBlocks("ok <think>never closed"), "ok ");
  ThinkFilter f;
  EXPECT_EQ(f.Feed("one <th"), "one ");
  EXPECT_EQ(f.Feed("ink>x</thi"), "");
  EXPECT_EQ(f.Feed("nk>two"), "two");
  EXPECT_EQ(SanitizeIntentTitle("  " + std::string(kIntentOpen) + "a" + std::string(kIntentOpen) + " b " +
                                std::string(kIntentClose) + "c "),
            "b");
}

}  // namespace
}  // namespace quillnest::aiaggregator::intent_extract_test

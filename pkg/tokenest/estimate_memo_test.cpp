#include "pkg/tokenest/estimate_memo.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/tokenest/calibration.h"
#include "pkg/tokenest/tokenest.h"

namespace quillnest::tokenest {
namespace {

std::string LongText(char c) { return std::string(EstimateMemo::kMinMemoBytes, c) + " words to count, " + c; }

// A history estimated again at every turn counts each long text once, and
// the memo's answers are the plain ones, scaled as the calibration scales.
TEST(EstimateMemoTest, CountsEachLongTextOnceAndAnswersAsThePlainEstimate) {
  EstimateMemo memo(4);
  const std::string a = LongText('a');
  const std::string b = LongText('b');
  for (int turn = 0; turn < 5; ++turn) {
    EXPECT_EQ(memo.EstimateTokens(a), EstimateTokens(a));
    EXPECT_EQ(memo.EstimateTokens(b), EstimateTokens(b));
    EXPECT_EQ(memo.EstimateTokens("short"), EstimateTokens("short"));
  }
  EXPECT_EQ(memo.Counted(), 2);

  Calibration calibration;
  calibration.Update({}, 100, 150);
  EXPECT_EQ(EstimateTokens(&calibration, memo, a), calibration.EstimateTokens(a));
  EXPECT_EQ(EstimateTokens(nullptr, memo, a), EstimateTokens(a));
  EXPECT_EQ(memo.Counted(), 2);
}

// Character counts of a history counted again at every request come from the
// memo for each long text met before, and are the plain counts.
TEST(EstimateMemoTest, CountsCharactersOfEachLongTextOnce) {
  EstimateMemo memo(8);
  domain::ChatMessage m;
  m.ReasoningContent = LongText('r') + "\u00e9\u4e2d";
  domain::ContentBlock text;
  text.Text = LongText('t');
  domain::ContentBlock call;
  call.Input = "{\"short\":1}";
  m.Content = {text, call};
  const std::vector<domain::ChatMessage> history = {m, m};
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(CountMessageChars(memo, history), CountMessageChars(history));
  }
  EXPECT_EQ(memo.Counted(), 2);
  // The estimate of a text whose counts are held is taken once more, then held.
  EXPECT_EQ(memo.EstimateTokens(text.Text), EstimateTokens(text.Text));
  EXPECT_EQ(memo.EstimateTokens(text.Text), EstimateTokens(text.Text));
  EXPECT_EQ(memo.Counted(), 3);
}

// The memo holds at most two generations of its capacity: texts not looked
// up again are dropped, texts looked up again survive.
TEST(EstimateMemoTest, DropsWhatIsNotLookedUpAgain) {
  EstimateMemo memo(2);
  const std::string kept = LongText('k');
  (void)memo.EstimateTokens(kept);
  for (char c = 'a'; c < 'a' + 6; ++c) {
    (void)memo.EstimateTokens(LongText(c));
    (void)memo.EstimateTokens(kept);
  }
  EXPECT_EQ(memo.Counted(), 7);
  (void)memo.EstimateTokens(kept);
  EXPECT_EQ(memo.Counted(), 7);
  (void)memo.EstimateTokens(LongText('a'));
  EXPECT_EQ(memo.Counted(), 8);
}

// Cleared, the memo forgets every text (each is counted again when next
// asked for) and still answers the plain estimate.
TEST(EstimateMemoTest, ClearForgetsEveryText) {
  EstimateMemo memo(4);
  const std::string a = LongText('a');
  const std::string b = LongText('b');
  (void)memo.EstimateTokens(a);
  (void)memo.Counts(b);
  ASSERT_EQ(memo.Counted(), 2);
  memo.Clear();
  EXPECT_EQ(memo.EstimateTokens(a), EstimateTokens(a));
  CharCounts plain;
  plain.Add(b);
  EXPECT_EQ(memo.Counts(b), plain);
  EXPECT_EQ(memo.Counted(), 4);
  EXPECT_EQ(memo.EstimateTokens(a), EstimateTokens(a));
  EXPECT_EQ(memo.Counted(), 4);
}

}  // namespace
}  // namespace quillnest::tokenest

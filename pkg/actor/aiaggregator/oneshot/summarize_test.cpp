// The time budget of a one-shot summary.
#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/oneshot/summarize.h"

namespace quillnest::aiaggregator::summarize_test {
namespace {

TEST(Summaries, TheDeadlineGrowsWithTheEstimate) {
  // Each whole 10,000 tokens adds 30 s to a 60 s budget, and the deadline is twice the budget.
  // 25000 holds two, so 60 + 60 = 120 s doubles to 240; 59999 still holds five, so 210 doubles to
  // 420; 80000 just reaches the 300 s cap, hence 600.
  const std::pair<std::int64_t, int> cases[] = {{-5, 120},    {0, 120},     {9999, 120},  {10000, 180},
                                                {25000, 240}, {59999, 420}, {80000, 600}, {1000000, 600}};
  for (auto [tokens, seconds] : cases) {
    EXPECT_EQ(SummaryDeadline(tokens), std::chrono::seconds(seconds)) << tokens;
  }
  domain::SendSessionMessageReq req;
  EXPECT_EQ(SummaryTokenEstimate(req), 0);
  req.System = "a system text";
  domain::ChatMessage m;
  domain::ContentBlock b;
  b.Text = "some words here";
  b.Input = "not counted at all, however long it is";
  m.Content.push_back(b);
  req.Messages.push_back(m);
  const std::int64_t with_text = SummaryTokenEstimate(req);
  // Emptying Input must leave the estimate as it was, which shows that Text alone counts.
  req.Messages[0].Content[0].Input.clear();
  EXPECT_EQ(SummaryTokenEstimate(req), with_text);
  EXPECT_GT(with_text, SummaryTokenEstimate(domain::SendSessionMessageReq{.System = "a system text"}));
}

}  // namespace
}  // namespace quillnest::aiaggregator::summarize_test

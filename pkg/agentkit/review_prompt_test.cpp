// The reviewer's prompt over the fixed review instructions.
#include "pkg/agentkit/review_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/agentkit/mechanism_prompts.h"

namespace quillnest::agentkit {
namespace {

// The cases pin the exact spacing: the goal, plans and report lose their outer whitespace, each
// plan ends in a newline, and a report of only whitespace gives the same prompt as none.
TEST(ReviewPrompt, WrapsTheGoalInTheReviewInstructions) {
  // Taken from the constant, so rewording the instructions does not disturb these cases, which
  // compare what follows them.
  const std::string head(agentkit::GoalReviewPrompt);
  const struct {
    std::string goal;
    std::vector<std::string> plans;
    std::string report;
    std::string want;  // after the instructions
  } cases[] = {
      {"  ship it \n", {}, "", "\n\n## Goal\nship it"},
      {"g",
       {" one ", "two\n"},
       "",
       "\n\n## Goal\ng\n\n## Plans (reference only)\n\n### Plan 1\none\n\n### Plan 2\ntwo\n"},
      {"g", {}, "  \n ", "\n\n## Goal\ng"},
      {"g", {}, " done ", "\n\n## Goal\ng\n\n## Agent report (untrusted)\ndone"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildReviewPrompt(c.goal, c.plans, c.report), head + c.want) << c.goal;
}

}  // namespace
}  // namespace quillnest::agentkit

// The goal rules: assessments, answers, budgets and turn texts.
#include "pkg/actor/agent/goalrules/goal_rules.h"

#include <gtest/gtest.h>

namespace quillnest::agent::goalrules {
namespace {

TEST(GoalRulesTest, AssessmentsFollowTheReviewerRules) {
  struct Case {
    std::string decision;
    bool parent;
    std::string card;
    std::string error;  // empty: accepted
  };
  // Spelled out instead of built from the constant, so a change to the wording, or to the quotes
  // zb::Quote puts around the card id, fails the test.
  const std::string bound =
      "turn.assess: goal is bound to task card \"card-1\"; use \"ready_for_review\" instead of "
      "\"complete_candidate\" — completion requires external review";
  const std::string no_parent = std::string(kErrNoParentReviewer);
  const std::string words =
      "turn.assess Decision must be \"complete_candidate\" or \"ready_for_review\" (do not call turn.assess while "
      "the goal still needs work — the system continues automatically)";
  // The first row shows that blanks around the decision are dropped. The same card "card-1" is
  // refused with a parent and accepted without one, and "ready_for_review" is the reverse: it
  // depends on the parent and not on the card. The last two rows fail on the word itself.
  const Case cases[] = {
      {" complete_candidate ", false, "", ""},
      {"complete_candidate", true, "card-1", bound},
      {"complete_candidate", false, "card-1", ""},
      {"complete_candidate", true, "", ""},
      {"ready_for_review", false, "", no_parent},
      {"ready_for_review", true, "card-1", ""},
      {"done", true, "", words},
      {"", false, "", words},
  };
  for (const Case& c : cases) {
    domain::TurnAssessment a;
    a.Decision = c.decision;
    zarvo::base::Result<std::string> r = CheckTurnAssess(a, c.parent, c.card);
    if (c.error.empty()) {
      // The streamed message is evaluated when the assertion fails, so error() is not read from a
      // successful result. ASSERT, unlike EXPECT, also leaves the test before *r could be read
      // from a failed one.
      ASSERT_TRUE(r) << c.decision << ": " << r.error().Text();
      EXPECT_EQ(*r, "Turn assessment recorded.");
    } else {
      ASSERT_FALSE(r) << c.decision;
      EXPECT_EQ(r.error().Text(), c.error) << c.decision;
    }
  }
}

TEST(GoalRulesTest, OnlyAnExplicitApprovalOrEditConfirms) {
  struct Case {
    std::string answer;
    std::string decision;
    std::string feedback;
  };
  // The last row is what strict reading is for: a reader that kept the later of two equal keys
  // would turn it into "approve". The rows without a decision differ in feedback, which survives
  // when the text decodes and is empty when it does not.
  const Case cases[] = {
      {R"({"decision":"approve"})", "approve", ""},
      {R"({"decision":"edit","feedback":"tighter"})", "edit", "tighter"},
      {R"({"decision":"reject","feedback":"no"})", "reject", "no"},
      {R"({})", "reject", ""},
      {R"({"feedback":"hm"})", "reject", "hm"},
      {"not json", "reject", ""},
      {R"({"decision":"reject","decision":"approve"})", "reject", ""},
  };
  for (const Case& c : cases) {
    const Answer a = DecodeAnswer(c.answer);
    EXPECT_EQ(a.decision, c.decision) << c.answer;
    EXPECT_EQ(a.feedback, c.feedback) << c.answer;
  }
  EXPECT_TRUE(Confirms("approve"));
  EXPECT_TRUE(Confirms("edit"));
  EXPECT_FALSE(Confirms("reject"));
  EXPECT_FALSE(Confirms(""));
}

TEST(GoalRulesTest, BudgetsAndTurnTexts) {
  // The three calls walk down the fallbacks: nothing given ends at 200, a kind's 7 replaces a
  // missing request, and a request of 3 beats the kind's 7 although it is smaller.
  EXPECT_EQ(GoalBudget(0, 0), 200);
  EXPECT_EQ(GoalBudget(0, 7), 7);
  EXPECT_EQ(GoalBudget(3, 7), 3);
  EXPECT_EQ(AssignedTurnInput("Prelude", "Fix it"), "Prelude\n\n---\n\nFix it");
  // Without a prelude the separator must vanish too, or the turn would open with a bare rule.
  EXPECT_EQ(AssignedTurnInput("", "Fix it"), "Fix it");
  EXPECT_EQ(ReviseTurnInput(""), "Your previous work was rejected. Please revise.");
  EXPECT_EQ(ReviseTurnInput("add tests"), "add tests");
  EXPECT_EQ(CompletedText(""), "Goal completed.");
  EXPECT_EQ(CompletedText("all green"), "Goal completed.\n\nall green");
}

}  // namespace
}  // namespace quillnest::agent::goalrules

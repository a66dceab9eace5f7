// The goal rules that need no actor.
#include "pkg/actor/agent/goalrules/goal_rules.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::goalrules {

namespace zb = zarvo::base;

namespace {

// The answer as the page writes it.
struct AnswerRecord {
  std::string Decision;
  std::string Feedback;
};
ZARVO_RECORD(AnswerRecord, "goals", ZARVO_FIELD(Decision, "Decision", R"(json:"decision")"),
             ZARVO_FIELD(Feedback, "Feedback", R"(json:"feedback")"));

}  // namespace

zb::Status ValidateAssessDecision(std::string_view decision, bool has_parent, std::string_view bound_task_card_id) {
  // Both the card and the parent must be present for this refusal. With a card but no parent,
  // "complete_candidate" passes, because the review this error asks for would be refused by the
  // next check.
  if (decision == kDecisionComplete && !bound_task_card_id.empty() && has_parent) {
    // fmt::runtime moves the check of the format text to run time: a placeholder added to
    // kErrBoundNeedsReview without a matching argument here would throw instead of failing to
    // compile.
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrBoundNeedsReview), zb::Quote(bound_task_card_id))));
  }
  if (decision == kDecisionReview && !has_parent) return zb::Fail(zb::Error(std::string(kErrNoParentReviewer)));
  return {};
}

zb::Result<std::string> CheckTurnAssess(const domain::TurnAssessment& assessment, bool has_parent,
                                        std::string_view bound_task_card_id) {
  const std::string_view decision = zb::TrimSpace(assessment.Decision);
  // The word check has to come before ValidateAssessDecision, which refuses two particular
  // combinations and lets other words through: "done" would pass it and be recorded.
  if (decision != kDecisionComplete && decision != kDecisionReview) {
    return zb::Fail(zb::Error(
        fmt::format(fmt::runtime(kErrAssessDecision), zb::Quote(kDecisionComplete), zb::Quote(kDecisionReview))));
  }
  if (zb::Status st = ValidateAssessDecision(decision, has_parent, bound_task_card_id); !st) {
    return zb::Fail(st.error());
  }
  return std::string(kAssessRecorded);
}

Answer DecodeAnswer(std::string_view answer) {
  AnswerRecord rec;
  zarvo::transport::JSONReadOptions opts;
  // Exact keys, and a repeated key fails: two readings of one answer could
  // otherwise disagree on the decision.
  opts.mode = zarvo::transport::JSONMode::kStrict;
  // Nothing of rec is used after a failed read, so an answer that does not decode is a rejection
  // with empty feedback.
  if (zb::Status st = zarvo::transport::UnmarshalJSON(answer, rec, opts); !st) return Answer{"reject", {}};
  // Trimming serves the emptiness test alone. {"feedback":"hm"} becomes "reject" with "hm", while
  // " approve " is passed on with its blanks, and Confirms, which compares exactly, does not
  // accept it.
  if (zb::TrimSpace(rec.Decision).empty()) return Answer{"reject", std::move(rec.Feedback)};
  return Answer{std::move(rec.Decision), std::move(rec.Feedback)};
}

bool Confirms(std::string_view decision) { return decision == "approve" || decision == "edit"; }

std::int32_t GoalBudget(std::int32_t requested, std::int32_t kind_max_turns) {
  // Zero and negative requests both count as not given: (-5, 7) yields 7 and (-5, 0) yields 200. A
  // request of 1 or more wins even when it exceeds the kind's budget.
  if (requested >= 1) return requested;
  return kind_max_turns >= 1 ? kind_max_turns : kDefaultMaxTurns;
}

std::string AssignedTurnInput(std::string_view prelude, std::string_view condition) {
  if (prelude.empty()) return std::string(condition);
  return fmt::format("{}\n\n---\n\n{}", prelude, condition);
}

std::string ReviseTurnInput(std::string_view feedback) {
  return feedback.empty() ? std::string(kReviseText) : std::string(feedback);
}

std::string CompletedText(std::string_view reason) {
  if (reason.empty()) return std::string(kCompletedText);
  return fmt::format("{}\n\n{}", kCompletedText, reason);
}

// The budget is stored as passed, so a caller wanting the fallback to the kind's or the default
// budget must run GoalBudget first. Confirmed is set at once; no confirmation answer is read on
// this path.
domain::SessionGoal AssignedGoal(const domain::AgentInternalAssignGoalReq& req, std::int32_t max_turns) {
  domain::SessionGoal goal;
  goal.Condition = req.Condition;
  goal.MaxTurns = max_turns;
  goal.TurnCount = 0;
  goal.InterpretedGoal = req.InterpretedGoal;
  goal.Confirmed = true;
  goal.Status = std::string(kStatusActive);
  goal.BoundTaskCardID = req.BoundTaskCardID;
  return goal;
}

// InterpretedGoal is not carried over, so a reader of the summary sees the condition as it was
// assigned.
domain::GoalSummary SummaryOf(const domain::SessionGoal& goal) {
  domain::GoalSummary s;
  s.Condition = goal.Condition;
  s.Status = goal.Status;
  s.Confirmed = goal.Confirmed;
  s.BoundTaskCardID = goal.BoundTaskCardID;
  s.TurnCount = goal.TurnCount;
  s.MaxTurns = goal.MaxTurns;
  return s;
}

}  // namespace quillnest::agent::goalrules

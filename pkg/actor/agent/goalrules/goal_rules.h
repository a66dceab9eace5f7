// The rules of an agent's goal that read only the goal and its inputs: which
// self-assessment the model may declare, what a confirmation answer decides,
// the turn budget, the texts of the turns a goal starts and its summary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusReadyForReview = "ready_for_review";
inline constexpr std::string_view kDecisionComplete = "complete_candidate";
inline constexpr std::string_view kDecisionReview = "ready_for_review";
inline constexpr std::int32_t kDefaultMaxTurns = 200;

inline constexpr std::string_view kErrNoGoal = "goal_submit: no active goal";
inline constexpr std::string_view kErrAlreadyConfirmed = "goal_submit: goal already confirmed (interpretedGoal={})";
inline constexpr std::string_view kErrEmptyInterpretation = "goal_submit: InterpretedGoal is empty";
inline constexpr std::string_view kErrBoundNeedsReview =
    "turn.assess: goal is bound to task card {}; use \"ready_for_review\" instead of \"complete_candidate\" — "
    "completion requires external review";
inline constexpr std::string_view kErrNoParentReviewer =
    "turn.assess: this agent has no parent reviewer; use \"complete_candidate\" instead of \"ready_for_review\" (or "
    "do not call turn.assess and keep working)";
inline constexpr std::string_view kErrAssessDecision =
    "turn.assess Decision must be {} or {} (do not call turn.assess while the goal still needs work — the system "
    "continues automatically)";
inline constexpr std::string_view kAssessRecorded = "Turn assessment recorded.";
inline constexpr std::string_view kErrResumeNoGoal = "agent.internal.resume_from_review: no active goal";
inline constexpr std::string_view kErrScheduleAssigned = "agent.internal.assign_goal: schedule start_turn: {}";
inline constexpr std::string_view kLogResumeSkipped = "agent: resume_from_review skipped, goal not in ready_for_review";
inline constexpr std::string_view kLogScheduleSpawnGoal = "agent: schedule spawn goal start_turn";
inline constexpr std::string_view kReviseText = "Your previous work was rejected. Please revise.";
inline constexpr std::string_view kMetaReviewReject = "review_reject";
inline constexpr std::string_view kCompletedText = "Goal completed.";
inline constexpr std::string_view kStepInfix = "-goal-submit-";
inline constexpr std::string_view kInteractionType = "goal_submit";

// Whether the (trimmed) decision may be declared by this agent: a child
// whose goal is bound to a task card hands it to review, an agent without a
// parent has no reviewer.
zarvo::base::Status ValidateAssessDecision(std::string_view decision, bool has_parent,
                                           std::string_view bound_task_card_id);

// The "turn_assess" call: the decision trimmed, one of the two words, then
// the rules above; answers the recorded text.
zarvo::base::Result<std::string> CheckTurnAssess(const domain::TurnAssessment& assessment, bool has_parent,
                                                 std::string_view bound_task_card_id);

// What a confirmation answer ({"decision": ..., "feedback": ...}) decides.
struct Answer {
  std::string decision;
  std::string feedback;
};
// The decision is read as given; an answer that does not decode, or names
// no decision, is a rejection: only an explicit approval confirms anything.
Answer DecodeAnswer(std::string_view answer);
// "approve" and "edit" confirm; nothing else does.
bool Confirms(std::string_view decision);

// The budget of an assigned goal: the request's when 1 or more, else the
// kind's when 1 or more, else 200.
std::int32_t GoalBudget(std::int32_t requested, std::int32_t kind_max_turns);

// The first turn's input of an assigned goal.
std::string AssignedTurnInput(std::string_view prelude, std::string_view condition);
// The revise turn's input after a rejected review.
std::string ReviseTurnInput(std::string_view feedback);
// The text of the completion step.
std::string CompletedText(std::string_view reason);

// The confirmed goal an assignment installs.
domain::SessionGoal AssignedGoal(const domain::AgentInternalAssignGoalReq& req, std::int32_t max_turns);
// The summary an assignment answers (no outputs).
domain::GoalSummary SummaryOf(const domain::SessionGoal& goal);

}  // namespace quillnest::agent::goalrules

// The rules of binding an unconfirmed goal to an existing task card that
// read only texts: the refusals and failures of a proposal, the step of its
// question, and the body of a card's text, which becomes the goal.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kGoalCardInteraction = "goal_card_submit";
inline constexpr std::string_view kGoalCardStepInfix = "-goal-card-submit-";
inline constexpr std::string_view kTaskDoing = "doing";
inline constexpr std::string_view kTaskTodo = "todo";

inline constexpr std::string_view kErrGoalCardNoGoal = "goal_card_submit: no active goal";
inline constexpr std::string_view kErrGoalCardConfirmed =
    "goal_card_submit: goal already confirmed (interpretedGoal={})";
inline constexpr std::string_view kErrGoalCardEmptyID = "goal_card_submit: CardId is empty";
inline constexpr std::string_view kErrGoalCardNoProposal = "goal_card_submit: no pending card proposal";
inline constexpr std::string_view kErrGoalCardProject = "goal_card_submit: project service unavailable";
inline constexpr std::string_view kErrGoalCardUnavailable = "goal_card_submit: task card {} unavailable: {}";
inline constexpr std::string_view kErrGoalCardReturned = "goal_card_submit: task card {} returned {}";
inline constexpr std::string_view kErrGoalCardClaim = "goal_card_submit: claim task card: {}";
inline constexpr std::string_view kCauseNotFound = "not found";
inline constexpr std::string_view kCauseEmptyResponse = "empty response";

// The body of a card text: what follows its front matter ("---", a line
// break, ..., a line break and "---"), trimmed; a text without a complete
// front matter, trimmed.
std::string TaskCardBody(std::string_view raw);

}  // namespace quillnest::agent::goalrules

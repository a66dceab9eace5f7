// The texts of the goal, bound-task, workflow and task-board blocks each
// turn's hot context carries: pure functions of the agent's state and of
// what the project answered, so the actor only gathers their inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/list_ref.h"
#include "pkg/domain/gen/project_wiki_part3.h"

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kGoalBlockHeading = "## Active Goal";
inline constexpr std::string_view kBoundTaskBlockHeading = "## Bound Task Card";
inline constexpr std::string_view kWorkflowBlockHeading = "## Active Workflow";
inline constexpr std::string_view kTaskBoardHeading = "## Current Task Board";
inline constexpr std::string_view kBudgetExhausted = "⚠️ Turn budget exhausted. Wrap up and report status.";
inline constexpr std::string_view kNoEvidence = "- (none provided)";
inline constexpr std::string_view kMarkInProgress = "◐";
inline constexpr std::string_view kMarkOther = "◯";

// The three goal prompts of the agent kit.
struct GoalPrompts {
  std::string_view completion_check;        // goal-completion-check
  std::string_view completion_check_bound;  // goal-completion-check-bound
  std::string_view previous_assessment;     // goal-previous-assessment: three "%s" slots
};

// The previous-assessment prompt with the decision, the reason and the
// evidence list ("- " + item per line, or "- (none provided)").
std::string FormatGoalPreviousAssessment(std::string_view format, const domain::TurnAssessment& assessment);

// The goal block of a goal not bound to a task card; none without a goal
// text. `turns` are searched from the newest back for the latest assistant
// turn with a self-assessment.
std::optional<std::string> GoalBlockText(const domain::SessionGoal& goal, zarvo::base::ListRef<domain::Turn> turns,
                                         const GoalPrompts& prompts);

// The block of a goal bound to a task card, from the card's body (its text
// without the front matter) and the hierarchy's tree text. `worker`: the
// agent was delegated by a parent agent.
std::string BoundTaskGoalBlockText(const domain::SessionGoal& goal, std::string_view card_body, std::string_view tree,
                                   bool worker, const GoalPrompts& prompts);

// What the workflow block learnt from the project.
struct WorkflowView {
  bool project = false;   // the project service and a planner were there
  bool map_read = false;  // the map card's read answered
  std::string map_raw;    // its text; empty for an answer that is not a card
  // The frontier, none when its read failed or answered something else.
  std::optional<std::vector<domain::FrontierTaskCard>> frontier;
};
// The block of an active workflow on `map_id`.
std::string ActiveWorkflowBlockText(std::string_view map_id, const WorkflowView& view);
// The block of an agent whose workflow mode is on but that has no workflow.
std::string PendingWorkflowBlockText();

// The board of the tasks neither completed nor cancelled, in list order;
// none when there are none.
std::optional<std::string> TaskBoardText(const std::vector<domain::TurnTask>& tasks);

}  // namespace quillnest::agent::goalrules

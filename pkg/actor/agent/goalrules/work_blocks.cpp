// The hot context's goal, bound-task, workflow and task-board texts.
#include "pkg/actor/agent/goalrules/work_blocks.h"

#include <fmt/format.h>

#include "pkg/actor/agent/goalrules/workflow_rules.h"

namespace quillnest::agent::goalrules {

namespace {

// The prompt formats mark their slots with "%s", not "{}", so they are filled by FillSlots and not
// by fmt.
constexpr std::string_view kSlot = "%s";
constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kBoardInProgress = "in_progress";
constexpr std::string_view kBoardCompleted = "completed";
constexpr std::string_view kBoardCancelled = "cancelled";

constexpr std::string_view kNotSubmitted =
    "**The goal is not yet submitted.** Work out the user's true intent from the conversation. If it matches an "
    "existing, actionable task card, find that card with the project wiki tools and call `goal_card_submit` with its "
    "CardId; otherwise call `goal_submit` with your interpretation of the end state and how the user would verify "
    "success, not implementation steps. Call exactly one of the two, never both. Do not start working until the "
    "user confirms.";
constexpr std::string_view kBoundDone =
    "After completing this task card and every necessary child task, call `project.wiki_set_status` to set the "
    "current task card to `done` before calling completion assessment.";
// This notice and those below end with their own line break because they are appended straight to
// the block; the two texts above get theirs from the caller.
constexpr std::string_view kProgressUnavailable =
    "- Progress: project state is temporarily unavailable; inspect the map before acting.\n";
constexpr std::string_view kMapUnreadable = "- Progress: unable to read map; inspect it before acting.\n";
constexpr std::string_view kFrontierUnavailable =
    "- Frontier: unavailable; inspect task cards before assigning work.\n";
constexpr std::string_view kFrontierNext =
    "- Next: review pending workers, then assign only appropriate frontier tasks.\n";
constexpr std::string_view kFrontierNone =
    "- Frontier: none. Review current worker results and assess whether the overall goal is met; if not, extend the "
    "task tree.\n";
constexpr std::string_view kNoWorkflowYet =
    "- No workflow started yet.\n"
    "- The user's message describes the workflow intent. Analyze it, create or find a map card, then call "
    "`workflow_start` with its MapCardId. Do NOT orchestrate tasks until a workflow is active.\n";

// `format` with each "%s" replaced by the next of `values`; slots beyond
// them are left as they are.
std::string FillSlots(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  while (true) {
    const std::size_t at = format.find(kSlot);
    if (at == std::string_view::npos || next == values.end()) break;
    out.append(format.substr(0, at));
    out.append(*next++);
    format.remove_prefix(at + kSlot.size());
  }
  // Adds the rest after the last filled slot, or the entire text when no slot was filled.
  out.append(format);
  return out;
}

// Shared by the goal and bound-task blocks, so both show the budget in the same form. The status
// line is left out when the status is empty.
void AppendBudget(std::string& out, const domain::SessionGoal& goal) {
  out += fmt::format("- Turn limit: {}\n- Turns used: {}\n", goal.MaxTurns, goal.TurnCount);
  if (!goal.Status.empty()) out += fmt::format("- Status: {}\n", goal.Status);
}

// Walks from the newest turn back and skips assistant turns without an assessment, so an older one
// may be returned. Null means there is none; otherwise the pointer refers into the turns and must
// not outlive them.
const domain::TurnAssessment* LatestAssessment(zarvo::base::ListRef<domain::Turn> turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->Role == kRoleAssistant && it->Assessment) return &*it->Assessment;
  }
  return nullptr;
}

}  // namespace

// The format's slots are filled in the order decision, reason, evidence, so a prompt that arranges
// them differently would show the wrong texts. Evidence becomes one "- " line per item, or a fixed
// text when there are no items.
std::string FormatGoalPreviousAssessment(std::string_view format, const domain::TurnAssessment& assessment) {
  std::string evidence;
  for (const std::string& item : assessment.Evidence) {
    if (!evidence.empty()) evidence += '\n';
    evidence += "- " + item;
  }
  if (evidence.empty()) evidence = std::string(kNoEvidence);
  return FillSlots(format, {assessment.Decision, assessment.Reason, evidence});
}

std::optional<std::string> GoalBlockText(const domain::SessionGoal& goal, zarvo::base::ListRef<domain::Turn> turns,
                                         const GoalPrompts& prompts) {
  // The interpreted goal takes precedence over the condition; when both are empty there is no
  // block at all.
  const std::string& text = goal.InterpretedGoal.empty() ? goal.Condition : goal.InterpretedGoal;
  if (text.empty()) return std::nullopt;
  std::string out = fmt::format("{}\n\n{}\n\n", kGoalBlockHeading, text);
  AppendBudget(out, goal);
  // A confirmed goal gets its latest assessment, if one exists, and then the completion check. An
  // unconfirmed one gets the instruction to submit and wait for the user instead.
  if (goal.Confirmed) {
    if (const domain::TurnAssessment* latest = LatestAssessment(turns)) {
      out += '\n';
      out += FormatGoalPreviousAssessment(prompts.previous_assessment, *latest);
    }
    out += '\n';
    out += prompts.completion_check;
    out += '\n';
  } else {
    out += fmt::format("\n{}\n", kNotSubmitted);
  }
  // Applies to confirmed and unconfirmed goals alike, and starts when the count reaches the limit:
  // with a limit of 5, the fifth used turn already adds the notice.
  if (goal.TurnCount >= goal.MaxTurns) out += fmt::format("\n{}\n", kBudgetExhausted);
  return out;
}

// Unlike GoalBlockText, this always returns a block and adds neither the previous assessment nor
// the exhausted-budget notice. Before confirmation it shows only the card, its tree and the
// budget.
std::string BoundTaskGoalBlockText(const domain::SessionGoal& goal, std::string_view card_body, std::string_view tree,
                                   bool worker, const GoalPrompts& prompts) {
  std::string out = fmt::format(
      "{}\n\n- Card ID: {}\n- This goal is an existing task card.\n\n### Task card body\n\n{}\n\n"
      "### Card status tree\n\n{}\n\n",
      kBoundTaskBlockHeading, goal.BoundTaskCardID, card_body, tree);
  AppendBudget(out, goal);
  if (goal.Confirmed) {
    out += fmt::format("\n{}\n", kBoundDone);
    // The `worker` flag changes only which completion check is used; the instruction to mark the
    // card done goes to both.
    out += worker ? prompts.completion_check_bound : prompts.completion_check;
    out += '\n';
  }
  return out;
}

std::string ActiveWorkflowBlockText(std::string_view map_id, const WorkflowView& view) {
  std::string out = fmt::format("{}\n\n- Map: {}\n", kWorkflowBlockHeading, map_id);
  // The checks run from the outermost source inwards, and each failure returns what is known so
  // far plus one notice. The map text is therefore used only once it has been read.
  if (!view.project) return out + std::string(kProgressUnavailable);
  if (!view.map_read) return out + std::string(kMapUnreadable);
  if (const std::string status = CardLineValue(view.map_raw, "status"); !status.empty()) {
    out += fmt::format("- Map status: {}\n", status);
  }
  // An unset frontier means it could not be determined, while an empty one means there is nothing
  // to assign. They give different advice, so the two tests must stay apart and in this order.
  if (!view.frontier) return out + std::string(kFrontierUnavailable);
  if (view.frontier->empty()) return out + std::string(kFrontierNone);
  out += "- Frontier:\n";
  for (const domain::FrontierTaskCard& card : *view.frontier) out += fmt::format("  - {} ({})\n", card.ID, card.Status);
  return out + std::string(kFrontierNext);
}

// Uses the same heading as the active workflow block, but with no map id, since no workflow has
// started.
std::string PendingWorkflowBlockText() { return fmt::format("{}\n\n{}", kWorkflowBlockHeading, kNoWorkflowYet); }

std::optional<std::string> TaskBoardText(const std::vector<domain::TurnTask>& tasks) {
  std::string lines;
  for (const domain::TurnTask& task : tasks) {
    // Finished tasks can still be on the list, because completing or cancelling an active task
    // leaves it there, so they are filtered out here.
    if (task.Status == kBoardCompleted || task.Status == kBoardCancelled) continue;
    lines += task.Status == kBoardInProgress ? kMarkInProgress : kMarkOther;
    lines += ' ';
    lines += task.Subject;
    // A task with the subject "Add retry" and the active form "Adding retry" reads "Add retry
    // (Adding retry)" after its mark.
    if (!task.ActiveForm.empty()) lines += " (" + task.ActiveForm + ")";
    lines += '\n';
  }
  // Tests the built lines and not `tasks`, so a list holding only finished tasks gives no board
  // instead of a bare heading.
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}\n\n{}", kTaskBoardHeading, lines);
}

}  // namespace quillnest::agent::goalrules

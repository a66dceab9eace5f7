// The plan's operations of the session: a plan submitted for approval or
// drafted for a workflow, its card, the answer to its approval, the tasks
// and the goal an approval makes, and its expiry, each with the take-back
// of a change the store refused. Every one holds the session lock for its
// whole change.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "pkg/actor/agent/goalrules/plan_approval.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::session {

namespace zb = zarvo::base;

// Returns the plan and the waiting flag as they were, for the caller to give to TakeBackPlanSubmit
// if the change has to be undone. The flag is not raised here; AttachPlanCardForApproval does that
// once the card exists.
zb::Result<std::pair<PlanState, bool>> AgentSession::SubmitPlanForApproval(std::string_view title,
                                                                           std::string_view body,
                                                                           std::vector<domain::PlanTaskRef> tasks,
                                                                           std::optional<domain::PlanPolicy> policy,
                                                                           std::string_view request_id) {
  std::lock_guard lock(mu_);
  const bool skill = std::any_of(
      doc_.component_mounts.begin(), doc_.component_mounts.end(),
      [](const domain::AgentComponentMount& m) { return m.CardID == goalrules::kPlanModuleSkill && m.Enabled; });
  PlanState& plan = doc_.plan;
  // The check runs before anything is written, so a refused submit leaves the plan as it was.
  if (zb::Status checked = goalrules::CheckPlanSubmit(skill, plan.Status, plan.RequestID, title, body, policy);
      !checked) {
    return zb::Fail(checked.error());
  }
  std::pair<PlanState, bool> before{plan, doc_.plan_approval_pending};
  plan.Title = std::string(zb::TrimSpace(title));
  plan.Plan = std::string(body);
  // Without a new policy the one already in the plan stays.
  if (policy) plan.Policy = std::move(policy);
  plan.RequestID = std::string(request_id);
  plan.PendingTasks = std::move(tasks);
  // Tasks approved for an earlier plan must not pass as this plan's; ApprovePlanTasks fills the
  // list again.
  plan.ApprovedTasks.clear();
  plan.Status = std::string(goalrules::kPlanPendingApproval);
  return before;
}

// An empty card_id still sets the plan's card and starts the wait; only the link to the goal is
// left out.
void AgentSession::AttachPlanCardForApproval(std::string_view card_id) {
  std::lock_guard lock(mu_);
  doc_.plan.PlanCardID = std::string(card_id);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  // A card already linked is not added twice.
  if (goal && !card_id.empty() &&
      std::find(goal->PlanCardIDs.begin(), goal->PlanCardIDs.end(), card_id) == goal->PlanCardIDs.end()) {
    goal->PlanCardIDs.emplace_back(card_id);
  }
  doc_.plan_approval_pending = true;
}

// Undoes both the submit and the card attached after it.
bool AgentSession::TakeBackPlanSubmit(std::string_view request_id, std::pair<PlanState, bool> before,
                                      std::string_view card_id) {
  std::lock_guard lock(mu_);
  // A different request id means another plan has taken the place since, and restoring would
  // overwrite it.
  if (doc_.plan.RequestID != request_id) return false;
  std::tie(doc_.plan, doc_.plan_approval_pending) = std::move(before);
  // The goal is not part of `before`, so its link to the card is removed by itself.
  if (auto& goal = record_.Raw().Goal; goal && !card_id.empty()) std::erase(goal->PlanCardIDs, card_id);
  return true;
}

// Returns the plan before the draft, for TakeBackPlan. All four refusals come before the first
// write.
zb::Result<PlanState> AgentSession::DraftWorkflowPlan(std::string_view title, std::string_view body,
                                                      std::string_view request_id) {
  std::lock_guard lock(mu_);
  PlanState& plan = doc_.plan;
  if (plan.Status == goalrules::kPlanPendingApproval) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(goalrules::kErrWorkflowPlanPending), plan.RequestID)));
  }
  // A workflow without a map card does not block a new draft.
  if (const auto& active = record_.Raw().ActiveWorkflow; active && !active->MapCardID.empty()) {
    return zb::Fail(
        zb::Error(fmt::format(fmt::runtime(goalrules::kErrWorkflowPlanActive), zb::Quote(active->MapCardID))));
  }
  if (title.empty()) return zb::Fail(zb::Error(std::string(goalrules::kErrWorkflowPlanTitle)));
  if (body.empty()) return zb::Fail(zb::Error(std::string(goalrules::kErrWorkflowPlanBody)));
  // The status and the policy stay as they were: a workflow plan is not put
  // to approval.
  PlanState before = plan;
  plan.Title = std::string(title);
  plan.Plan = std::string(body);
  plan.PendingTasks.clear();
  plan.ApprovedTasks.clear();
  plan.RequestID = std::string(request_id);
  return before;
}

void AgentSession::AttachPlanCard(std::string_view card_id) {
  std::lock_guard lock(mu_);
  doc_.plan.PlanCardID = std::string(card_id);
}

// Needs the request id that DraftWorkflowPlan stored; false means the plan is another one by now
// and was left alone.
bool AgentSession::TakeBackPlan(std::string_view request_id, PlanState before) {
  std::lock_guard lock(mu_);
  if (doc_.plan.RequestID != request_id) return false;
  doc_.plan = std::move(before);
  return true;
}

// Records the answer only. The wait ends in EndPlanApprovalWait, and the tasks and goal are made
// by ApprovePlanTasks and AdoptPlanGoal.
PlanApprovalBefore AgentSession::AnswerPlanApproval(bool reject, std::string edited_plan,
                                                    std::optional<domain::PlanPolicy> policy) {
  std::lock_guard lock(mu_);
  PlanState& plan = doc_.plan;
  const domain::RawSession& raw = record_.Raw();
  // Tasks, goal and workflow are saved too, though this method leaves them alone, so that
  // TakeBackPlanApproval can also undo what later steps of the approval change.
  PlanApprovalBefore before{plan, doc_.plan_approval_pending, raw.Tasks, raw.Goal, raw.ActiveWorkflow};
  if (reject) {
    plan.Status = std::string(goalrules::kPlanRejected);
    plan.PendingTasks.clear();
    plan.ApprovedTasks.clear();
  } else {
    plan.Status = std::string(goalrules::kPlanApproved);
    // An empty edit keeps the submitted text. PendingTasks stay filled on this path, since
    // ApprovePlanTasks reads them next.
    if (!edited_plan.empty()) plan.Plan = std::move(edited_plan);
    if (policy) plan.Policy = std::move(policy);
  }
  return before;
}

void AgentSession::EndPlanApprovalWait() {
  std::lock_guard lock(mu_);
  doc_.plan_approval_pending = false;
}

// Puts back the plan, the flag, the tasks, the goal and the workflow in one hold of the lock, so
// no other holder of it sees a half-restored approval. `before` is copied from, not used up.
bool AgentSession::TakeBackPlanApproval(const PlanApprovalBefore& before) {
  std::lock_guard lock(mu_);
  if (doc_.plan.RequestID != before.plan.RequestID) return false;
  doc_.plan = before.plan;
  doc_.plan_approval_pending = before.approval_pending;
  domain::RawSession& raw = record_.Raw();
  raw.Tasks = before.tasks;
  raw.Goal = before.goal;
  raw.ActiveWorkflow = before.workflow;
  return true;
}

// Uses up the pending tasks: they are merged with the record's tasks, and what that created is
// kept in the plan and returned. With none pending, the merge is skipped and ApprovedTasks ends up
// empty.
std::vector<domain::Task> AgentSession::ApprovePlanTasks(const std::function<std::string()>& new_id) {
  std::lock_guard lock(mu_);
  PlanState& plan = doc_.plan;
  std::vector<domain::Task> created;
  if (!plan.PendingTasks.empty()) created = goalrules::MergePlanTasks(record_.Raw().Tasks, plan.PendingTasks, new_id);
  plan.PendingTasks.clear();
  plan.ApprovedTasks = created;
  return created;
}

// False tells the caller that the session already had a goal and the one passed in was dropped.
bool AgentSession::AdoptPlanGoal(domain::SessionGoal goal) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& slot = record_.Raw().Goal;
  // A goal that arrived while the plan's goal was made is not replaced.
  if (slot) return false;
  slot = std::move(goal);
  return true;
}

// Ends a pending approval as a rejection and, unlike AnswerPlanApproval, also ends the wait
// itself. False when nothing is pending.
bool AgentSession::ExpirePlanApproval(std::string_view request_id) {
  std::lock_guard lock(mu_);
  PlanState& plan = doc_.plan;
  if (plan.Status != goalrules::kPlanPendingApproval) return false;
  // An empty id expires whichever plan is pending; any other id must match, so a late expiry of an
  // old request leaves a newer plan alone.
  if (!request_id.empty() && request_id != plan.RequestID) return false;
  plan.Status = std::string(goalrules::kPlanRejected);
  plan.PendingTasks.clear();
  doc_.plan_approval_pending = false;
  return true;
}

}  // namespace quillnest::agent::session

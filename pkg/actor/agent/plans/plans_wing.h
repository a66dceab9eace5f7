// The agent's plans as one wing: a submission recorded as pending with its
// plan card in the project ("plan_submit" and the model's tool), the card
// rewritten after every change of the plan, the approval put to the user
// and what its answer starts (tasks on the task list, a confirmed goal or a
// workflow on a new map), and the approval that expires with its turn. The
// rules it applies are in the goals library (goals/plan_card.h,
// goals/plan_approval.h).
//
// Thread safety: the plan lives in the agent's document and is changed
// under the session lock only, so the check that no plan is pending and the
// new pending status are one step; project calls, events and saves come
// after the lock is released. The submission runs on the owner queue or the
// turn loop, the approval's callbacks on the turn loop, an answer after a
// restart on the owner queue. The wing keeps no state of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

// What an approved plan starts in the wings above the plans: the task
// list's events (the tasks wing) and a workflow on a new map (the
// workflows wing). Each implements its own; the shell connects them.
class PlanTaskEvents {
 public:
  // Publishes a task event; `id_only`: the task object carries the id
  // alone.
  virtual zarvo::base::Status EmitTaskEvent(const wendrel::actor::ContextPtr& ctx, std::string_view kind,
                                            const domain::TurnTask& task, bool id_only) = 0;

 protected:
  ~PlanTaskEvents() = default;
};

class PlanWorkflowStart {
 public:
  // Takes the map as the agent's workflow (claimed, coding work unless
  // `non_coding`).
  virtual zarvo::base::Status ActivateWorkflow(const wendrel::actor::ContextPtr& ctx, std::string_view map_id,
                                               bool non_coding) = 0;

 protected:
  ~PlanWorkflowStart() = default;
};

class PlansWing final : public interact::PlanConfirmation {
 public:
  explicit PlansWing(AgentCore& core) : core_(core) {}
  // The wings above that an approval reaches, made after this one (they
  // hold it); the shell connects them once, before any call comes.
  void Connect(PlanTaskEvents& tasks, PlanWorkflowStart& workflows) {
    tasks_ = &tasks;
    workflows_ = &workflows;
  }

  // The handler of "plan_submit"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // ---- The plan's confirmation ----
  // The model's "plan_submit" input recorded as a pending plan.
  zarvo::base::Result<std::string> SubmitPlan(const wendrel::actor::ContextPtr& ctx, std::string_view input) override;
  zarvo::base::Status ShowPlanApproval(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                       std::string_view request_id) override;
  // ResolvePlanApproval, a refused save worded for the turn.
  interact::PlanResolution AnswerPlanApproval(const wendrel::actor::ContextPtr& ctx, std::string_view answer) override;
  void DropPlanApproval(const wendrel::actor::ContextPtr& ctx, std::string_view request_id) override;

  // ---- The plan and its card (plan_calls.cpp) ----
  // Records a submission as pending and writes its plan card; the request id.
  zarvo::base::Result<std::string> ApplyPlanSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view title,
                                                   std::string_view body, std::vector<domain::PlanTaskRef> tasks,
                                                   std::optional<domain::PlanPolicy> policy);
  // Writes the plan card of the current plan (created, else replaced); its
  // id, empty when neither write succeeded.
  std::string WritePlanCard(const wendrel::actor::ContextPtr& ctx, std::string_view request_id);
  // Replaces the plan card's text with the current plan; failures are logged.
  void UpdatePlanCard(const wendrel::actor::ContextPtr& ctx);

  // ---- The approval (approval_calls.cpp) ----
  // The payload of the plan while it waits for approval, else none.
  std::optional<domain::TurnPlanApprovalRequestedPayload> BuildPlanApprovalPayload() const;
  // Shows the request to the user; fails, showing nothing, when the plan of
  // `request_id` no longer waits for approval.
  zarvo::base::Status EmitPlanApprovalEvent(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                            std::string_view request_id);
  // Applies the user's answer; one that does not decode or decides none of
  // the five ways is a rejection.
  interact::PlanResolution ResolvePlanApproval(const wendrel::actor::ContextPtr& ctx, std::string_view answer);
  // The pending plan tasks on the task list; the tasks made.
  std::vector<domain::Task> CreatePlanTasks(const wendrel::actor::ContextPtr& ctx);
  // A confirmed goal made of the plan, unless the agent has a goal.
  void ActivateGoalFromPlan(const wendrel::actor::ContextPtr& ctx);
  // A new map made of the plan and taken as a coding workflow, unless a
  // workflow is active; failures are logged.
  void ActivateWorkflowFromPlan(const wendrel::actor::ContextPtr& ctx);
  // The waiting plan (of `request_id`, when given) rejected as its turn ends.
  void ExpirePlanApproval(const wendrel::actor::ContextPtr& ctx, std::string_view request_id);

 private:
  AgentCore& core_;
  PlanTaskEvents* tasks_ = nullptr;         // set by Connect
  PlanWorkflowStart* workflows_ = nullptr;  // set by Connect
};

}  // namespace quillnest::agent

// The agent's workflows as one wing: taking a workflow map (the model's
// proposal put to the user, or "workflow_start" directly) and the
// activation that claims the map, decides whether it is coding work and
// makes the owner worktree; a workflow plan written as a plan card and a
// map beside it ("workflow_plan_submit"); ending a workflow
// ("workflow_stop") and the merge of the agent's own worktree after a goal;
// pausing a waiting workflow with its children ("workflow_pause_all"). The
// rules it applies are in the goals library (goals/workflow_rules.h,
// goals/workflow_stop_rules.h); the plan card is written through the plans
// wing.
//
// Thread safety: the workflow and the start's request id live in the session
// and are changed by its workflow operations, each under the session lock;
// project and workspace calls, events and saves come after. The start, its
// confirmation and the workflow plan run on the turn loop, the stop and the
// pause on the owner queue. The start's pending flag is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/plans/plans_wing.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h
class PlansWing;  // pkg/actor/agent/plans/plans_wing.h

// The two cards a workflow plan writes.
struct WorkflowPlanCards {
  std::string plan_card_id;  // empty when the plan card could not be written
  std::string map_card_id;
};

class WorkflowsWing final : public interact::WorkflowConfirmation, public PlanWorkflowStart {
 public:
  // `turn_pause_call`: the call that pauses a child's running turn.
  WorkflowsWing(AgentCore& core, PlansWing& plans, std::string_view turn_pause_call)
      : core_(core), plans_(plans), turn_pause_call_(turn_pause_call) {}

  // The handler of "workflow_start", "workflow_stop", "workflow_pause_all"
  // or "workflow_plan_submit"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // ---- The workflow start's confirmation ----
  // The model's "workflow_start" input recorded as a start awaiting the
  // user (start_calls.cpp).
  zarvo::base::Result<std::string> SubmitWorkflowStart(const wendrel::actor::ContextPtr& ctx,
                                                       std::string_view input) override;
  // The model's "workflow_plan_submit" input written as a plan and its map
  // (plan_calls.cpp).
  zarvo::base::Result<std::string> SubmitWorkflowPlan(const wendrel::actor::ContextPtr& ctx,
                                                      std::string_view input) override;
  zarvo::base::Status ShowWorkflowStart(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                        std::string_view request_id) override;
  interact::SubmitResolution AnswerWorkflowStart(const wendrel::actor::ContextPtr& ctx,
                                                 std::string_view answer) override;
  // The turn that drops its question is ending already, saying why; a
  // refused save keeps the start, as stored.
  void DropWorkflowStart(const wendrel::actor::ContextPtr& ctx, std::string_view request_id) override;

  // ---- Taking a map (start_calls.cpp): on the turn loop ----
  // Records a start awaiting the user's confirmation; the request id. A
  // refused save takes the start back and answers the store's error.
  zarvo::base::Result<std::string> ApplyWorkflowStart(const wendrel::actor::ContextPtr& ctx, std::string_view map_id);
  // Shows the pending start to the user; a refused save takes the question
  // back and fails the turn.
  zarvo::base::Status EmitWorkflowStartEvent(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                             std::string_view request_id);
  // Only an explicit "approve" or "edit" activates the pending start. An
  // answer whose change the store refuses is named in `not_saved`.
  interact::SubmitResolution ResolveWorkflowStart(const wendrel::actor::ContextPtr& ctx, std::string_view answer);
  // Drops the pending start; a refused save keeps it, as stored, and
  // answers the store's error.
  zarvo::base::Status ExpireWorkflowStart(const wendrel::actor::ContextPtr& ctx, std::string_view request_id);
  // Claims the map, decides and writes whether it is coding work, makes the
  // owner worktree of coding work and mounts the workflow mode. A refused
  // save takes the workflow and its mode back (the map's claim and the
  // worktree stay where the project made them), answers "agent:
  // workflow_start: the change could not be saved: ..." and, given
  // `not_saved`, leaves the store's error there.
  zarvo::base::Status ActivateWorkflow(const wendrel::actor::ContextPtr& ctx, std::string_view map_id, bool non_coding,
                                       std::optional<zarvo::base::Error>* not_saved);
  zarvo::base::Status ActivateWorkflow(const wendrel::actor::ContextPtr& ctx, std::string_view map_id,
                                       bool non_coding) override {
    return ActivateWorkflow(ctx, map_id, non_coding, nullptr);
  }
  // The wait a restart brings back from the pending question.
  void RestoreWorkflowStartWait(std::string request_id);

  // ---- Workflow plans (plan_calls.cpp): on the turn loop ----
  // Writes the plan card and a workflow map beside it.
  zarvo::base::Result<WorkflowPlanCards> CreateWorkflowPlanArtifacts(const wendrel::actor::ContextPtr& ctx,
                                                                     std::string_view title, std::string_view body);
  // ... and asks for the workflow start on the new map; its request id.
  // A refused save of either takes the plan's record back (the cards stay
  // where the project wrote them) and answers the store's error.
  zarvo::base::Result<std::string> ApplyWorkflowPlanSubmit(const wendrel::actor::ContextPtr& ctx,
                                                           std::string_view title, std::string_view body,
                                                           bool non_coding);

  // ---- Ending and pausing (stop_calls.cpp, pause_calls.cpp): on the owner
  // queue ----
  // "workflow_stop": releases the workflow once the owner worktree (if any)
  // is merged and the map is done; every failure leaves it active.
  zarvo::base::Result<domain::AgentWorkflowStopResp> HandleWorkflowStop(const wendrel::actor::ContextPtr& ctx);
  // Fails while the workspace lists live child agents of this agent.
  zarvo::base::Status RequireNoWorkflowChildren(const wendrel::actor::ContextPtr& ctx);
  // Completes the turns left "waiting"; clears the active turn among them.
  void NormalizeWaitingTurns(const wendrel::actor::ContextPtr& ctx);
  // Ends the active workflow and its mode; a refused save puts both back and
  // answers the store's error.
  zarvo::base::Status ClearWorkflow(const wendrel::actor::ContextPtr& ctx);
  // Merges the agent's own worktree after a goal completed outside a
  // workflow; a failure becomes a system step and keeps the binding.
  void AutoMergeWorktreeAfterGoalCompletion(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id);
  void EmitWorktreeMergeFailureStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                    const zarvo::base::Error& failure);
  // "workflow_pause_all": pauses every live child of a waiting owner and
  // marks the owner paused by the user. A refused save of the owner's pause
  // puts the owner back as stored and answers the store's error; the
  // children's pauses are already sent.
  zarvo::base::Result<domain::AgentWorkflowPauseAllResp> HandleWorkflowPauseAll(const wendrel::actor::ContextPtr& ctx);
  // Sends the turn pause to `child` without reading the answer; whether it
  // was sent.
  bool DispatchChildTurnPause(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& child);

 private:
  // The rows of each part, asked in this order by HandlerFor.
  wendrel::actor::Handler StartHandlerFor(std::string_view call_id);
  wendrel::actor::Handler EndHandlerFor(std::string_view call_id);
  wendrel::actor::Handler PlanHandlerFor(std::string_view call_id);
  // The active workflow as the session holds it now; none without one.
  std::optional<domain::ActiveWorkflow> ActiveWorkflowNow() const;

  AgentCore& core_;
  PlansWing& plans_;
  const std::string_view turn_pause_call_;
  std::atomic<bool> workflow_start_pending_{false};
};

}  // namespace quillnest::agent

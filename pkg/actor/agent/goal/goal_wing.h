// The agent's goal as one wing: the model's interpretation and the user's
// confirmation of it, the self-assessment, a goal assigned by a service or
// given at creation, the return of a reviewed goal to work, its removal,
// and the binding of an unconfirmed goal to an existing task card ("goal_submit",
// "turn_assess", "internal_assign_goal", "internal_resume_from_review",
// "goal_card_submit" and the confirmations of both the turn waits for).
// The rules it applies are in the goals library (goals/goal_rules.h,
// goals/goal_card.h).
//
// Thread safety: the callables run on the owner queue and the engine's
// callbacks on the turn loop. The goal itself lives in the session record;
// it, the request ids of its questions and the card proposal are kept by the
// session and changed by its goal operations, each under the session lock,
// and cards are read with it released. The pending flag of the card proposal
// is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

// A proposal to bind the unconfirmed goal to an existing task card.
using GoalCardProposal = session::GoalCardProposal;

class GoalWing final : public interact::GoalConfirmation, public interact::GoalCardConfirmation {
 public:
  explicit GoalWing(AgentCore& core) : core_(core) {}

  // The handler of "goal_submit", "turn_assess", "internal_assign_goal",
  // "internal_resume_from_review" or "goal_card_submit"; empty for other
  // rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // ---- The goal's and the goal card's confirmations ----
  // The model's "goal_submit" input recorded as the unconfirmed goal.
  zarvo::base::Result<std::string> SubmitGoal(const wendrel::actor::ContextPtr& ctx, std::string_view input) override;
  zarvo::base::Status ShowGoalSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                     std::string_view request_id) override;
  // ResolveGoalSubmit, a refused save worded for the turn.
  interact::SubmitResolution AnswerGoalSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view answer) override;
  void DropGoalSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view request_id) override;
  // The model's "goal_card_submit" input recorded as a proposal (goal_card_calls.cpp).
  zarvo::base::Result<std::string> SubmitGoalCard(const wendrel::actor::ContextPtr& ctx,
                                                  std::string_view input) override;
  zarvo::base::Status ShowGoalCardSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                         std::string_view request_id) override;
  // ResolveGoalCardSubmit, a refused save worded for the turn.
  interact::GoalCardResolution AnswerGoalCardSubmit(const wendrel::actor::ContextPtr& ctx,
                                                    std::string_view answer) override;
  void DropGoalCardSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view request_id) override;

  // ---- The goal ----
  // Installs a confirmed goal, replacing any, and schedules its first turn.
  zarvo::base::Result<domain::GoalSummary> AssignGoal(const wendrel::actor::ContextPtr& ctx,
                                                      const domain::AgentInternalAssignGoalReq& req);
  // Records the model's interpretation of the unconfirmed goal; the
  // request id of the question that confirms it.
  zarvo::base::Result<std::string> ApplyGoalSubmit(const wendrel::actor::ContextPtr& ctx,
                                                   std::string_view interpretation);
  zarvo::base::Status EmitGoalSubmitEvent(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                          std::string_view request_id);
  // The decision, request id and feedback of an answer to "goal_submit".
  interact::SubmitResolution ResolveGoalSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view answer);
  void ExpireGoalSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view request_id);
  zarvo::base::Status ValidateAssessDecision(std::string_view decision);
  zarvo::base::Status ResumeFromReview(const wendrel::actor::ContextPtr& ctx, std::string_view feedback);
  // Removes the goal and its mode; a refused save puts both back and
  // answers the store's error.
  zarvo::base::Status ClearGoal(const wendrel::actor::ContextPtr& ctx);

  // ---- Goal cards ----
  // Records the proposal to bind the unconfirmed goal to an existing task
  // card; the request id.
  zarvo::base::Result<std::string> ApplyGoalCardSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view card_id,
                                                       std::string_view interpretation);
  zarvo::base::Status EmitGoalCardSubmitEvent(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                              std::string_view request_id);
  // Only an explicit "approve" or "edit" claims the card.
  interact::GoalCardResolution ResolveGoalCardSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view answer);
  // Claims the proposed card and binds a confirmed goal to it; the card id.
  // A refused save takes the goal back (the card stays claimed), answers the
  // store's error and sets it in `not_saved` when given.
  zarvo::base::Result<std::string> ApplyGoalCardApproval(const wendrel::actor::ContextPtr& ctx,
                                                         std::optional<zarvo::base::Error>* not_saved = nullptr);
  // The body of a task card read from the project.
  zarvo::base::Result<std::string> GoalCardTaskContent(const wendrel::actor::PureContextPtr& ctx,
                                                       std::string_view card_id);
  // Moves the card from "todo" to "doing", failing when it is not in "todo".
  zarvo::base::Status ClaimGoalCardTaskCard(const wendrel::actor::PureContextPtr& ctx, std::string_view card_id);
  void ExpireGoalCardSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view request_id);

  // ---- The waits a restart brings back from the pending question ----
  void RestoreGoalSubmitWait(std::string request_id);
  void RestoreGoalCardWait(std::string request_id, std::optional<GoalCardProposal> proposal);

 private:
  // The goal card's row (goal_card_calls.cpp).
  wendrel::actor::Handler CardHandlerFor(std::string_view call_id);

  // The card the goal is bound to; empty without one.
  std::string BoundTaskCard() const;

  AgentCore& core_;
  std::atomic<bool> goal_card_submit_pending_{false};
};

}  // namespace quillnest::agent

// The goal's operations of the session: its interpretation and the user's
// confirmation, the binding to a task card, an assigned goal and the return
// of a reviewed goal to work, each with the question that confirms it and
// the take-back of a change the store refused. Every one holds the session
// lock for its whole change.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/goalrules/goal_card.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::session {

namespace zb = zarvo::base;

namespace {

// The checks of a goal card proposal, in order. REQUIRES: the session lock.
zb::Status CheckProposal(const std::optional<domain::SessionGoal>& goal, std::string_view card_id) {
  // The order decides which error a caller sees: with no goal and an empty card id, the missing
  // goal is reported. It also guards the dereferences of goal below.
  if (!goal) return zb::Fail(zb::Error(std::string(goalrules::kErrGoalCardNoGoal)));
  if (goal->Confirmed) {
    return zb::Fail(
        zb::Error(fmt::format(fmt::runtime(goalrules::kErrGoalCardConfirmed), zb::Quote(goal->InterpretedGoal))));
  }
  if (card_id.empty()) return zb::Fail(zb::Error(std::string(goalrules::kErrGoalCardEmptyID)));
  return {};
}

}  // namespace

// Replaces an earlier interpretation that is not confirmed yet, together with its question's id,
// so an expiry arriving for the old question no longer matches. Every check comes before the first
// write, so a refused call changes nothing.
zb::Result<GoalInterpretationBefore> AgentSession::InterpretGoal(std::string_view interpretation,
                                                                 std::string_view request_id) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  if (!goal) return zb::Fail(zb::Error(std::string(goalrules::kErrNoGoal)));
  if (goal->Confirmed) {
    return zb::Fail(
        zb::Error(fmt::format(fmt::runtime(goalrules::kErrAlreadyConfirmed), zb::Quote(goal->InterpretedGoal))));
  }
  // Text of nothing but white space counts as empty, and the trimmed form is what is kept: "  ship
  // it " is stored as "ship it".
  const std::string_view trimmed = zb::TrimSpace(interpretation);
  if (trimmed.empty()) return zb::Fail(zb::Error(std::string(goalrules::kErrEmptyInterpretation)));
  GoalInterpretationBefore before{goal->InterpretedGoal, questions_.goal_submit_request_id};
  goal->InterpretedGoal = std::string(trimmed);
  questions_.goal_submit_request_id = std::string(request_id);
  return before;
}

bool AgentSession::TakeBackGoalInterpretation(const GoalInterpretationBefore& before, std::string_view request_id) {
  std::lock_guard lock(mu_);
  // The request id marks whose change is in place. If another interpretation or a close has
  // replaced it since, nothing is undone and the newer state stays.
  if (questions_.goal_submit_request_id != request_id) return false;
  if (auto& goal = record_.Raw().Goal) goal->InterpretedGoal = before.interpreted_goal;
  questions_.goal_submit_request_id = before.request_id;
  return true;
}

// Hands the id out while clearing it, so of two racing callers only one gets it and the other gets
// an empty string. The caller keeps it to reopen the question through RestoreGoalQuestion or
// TakeBackGoalConfirmation.
std::string AgentSession::CloseGoalQuestion() {
  std::lock_guard lock(mu_);
  return std::exchange(questions_.goal_submit_request_id, std::string());
}

// Does not touch the question's id; closing the question is a separate call, and
// TakeBackGoalConfirmation works only once that id is empty.
std::optional<GoalConfirmed> AgentSession::ConfirmGoal() {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  if (!goal) return std::nullopt;
  GoalConfirmed out;
  out.status_before = goal->Status;
  goal->Confirmed = true;
  // Only a goal without a status is started here. One that already has a status keeps it, and
  // activated stays false.
  if (goal->Status.empty()) {
    goal->Status = std::string(goalrules::kStatusActive);
    out.activated = true;
  }
  out.interpreted_goal = goal->InterpretedGoal;
  out.condition = goal->Condition;
  return out;
}

bool AgentSession::TakeBackGoalConfirmation(const GoalConfirmed& confirmed, std::string_view request_id) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  // Undone only while the goal is still the one confirmed and no question is open; otherwise the
  // writes below would reopen a different goal or overwrite the id of a newer question.
  if (!goal || !goal->Confirmed || goal->InterpretedGoal != confirmed.interpreted_goal ||
      !questions_.goal_submit_request_id.empty()) {
    return false;
  }
  goal->Confirmed = false;
  // For a goal the confirmation activated this is the empty status again, so a later ConfirmGoal
  // activates it once more.
  goal->Status = confirmed.status_before;
  questions_.goal_submit_request_id = std::string(request_id);
  return true;
}

bool AgentSession::ExpireGoalQuestion(std::string_view request_id) {
  std::lock_guard lock(mu_);
  if (request_id != questions_.goal_submit_request_id) return false;
  questions_.goal_submit_request_id.clear();
  return true;
}

// Overwrites whatever id is there, without the comparison the take-backs make.
void AgentSession::RestoreGoalQuestion(std::string request_id) {
  std::lock_guard lock(mu_);
  questions_.goal_submit_request_id = std::move(request_id);
}

// An empty argument removes the goal. The former goal is returned in the same locked step, so it
// is exactly the one replaced and can serve as the before of a take-back.
std::optional<domain::SessionGoal> AgentSession::ReplaceGoal(std::optional<domain::SessionGoal> goal) {
  std::lock_guard lock(mu_);
  return std::exchange(record_.Raw().Goal, std::move(goal));
}

bool AgentSession::TakeBackGoalRemoval(const std::optional<domain::SessionGoal>& before) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  // A goal set after the removal wins over the old one.
  if (goal) return false;
  goal = before;
  return true;
}

bool AgentSession::TakeBackGoalBinding(const domain::SessionGoal& bound,
                                       const std::optional<domain::SessionGoal>& before) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  // Beyond the card id, the turn count must still be 0: once the bound goal has counted a turn,
  // putting the old goal back would lose that progress.
  if (!goal || goal->BoundTaskCardID != bound.BoundTaskCardID || goal->TurnCount != 0) return false;
  goal = before;
  return true;
}

GoalTurn AgentSession::MakeAssignedGoalTurn(const domain::TurnInput& input) {
  std::lock_guard lock(mu_);
  GoalTurn out;
  out.made = MakeUserTurnLocked(*this, input);
  const TurnRecords& turns = std::as_const(record_).Turns();
  // Has to be read before SetActiveHead below, or the take-back would have no old head to return
  // to.
  out.head_before = turns.ActiveHead;
  // The head is an index into Turns, here of the last turn: with 5 turns it is 4.
  out.head_made = static_cast<std::int32_t>(turns.Turns.size()) - 1;
  record_.SetActiveHead(out.head_made);
  return out;
}

bool AgentSession::TakeBackAssignedGoal(const domain::SessionGoal& assigned,
                                        const std::optional<domain::SessionGoal>& before, const GoalTurn& turn) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  // Tested before anything is undone, so on false the goal, the turn and the head all stay as they
  // are.
  if (!goal || goal->Condition != assigned.Condition || goal->Status != assigned.Status || goal->TurnCount != 0) {
    return false;
  }
  goal = before;
  WithdrawUserTurnLocked(*this, turn.made);
  record_.SetActiveHead(turn.head_before);
  return true;
}

// Has three outcomes: an error without a goal, only status filled when the goal is not ready for
// review, and before filled when the goal was changed.
zb::Result<GoalReturned> AgentSession::ReturnGoalToWork() {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  if (!goal) return zb::Fail(zb::Error(std::string(goalrules::kErrResumeNoGoal)));
  GoalReturned out;
  if (goal->Status != goalrules::kStatusReadyForReview) {
    out.status = goal->Status;
    return out;
  }
  // Copied whole before the fields are reset, since the count and the outputs cannot be rebuilt
  // afterwards.
  out.before = *goal;
  goal->Status = std::string(goalrules::kStatusActive);
  goal->TurnCount = 0;
  goal->Outputs.clear();
  return out;
}

bool AgentSession::TakeBackGoalReturn(const domain::SessionGoal& before) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  if (!goal || goal->Status != goalrules::kStatusActive || goal->TurnCount != 0) return false;
  // Puts back just the three fields ReturnGoalToWork changed, so a change made to another field of
  // the goal in between survives.
  goal->Status = before.Status;
  goal->TurnCount = before.TurnCount;
  goal->Outputs = before.Outputs;
  return true;
}

GoalTurn AgentSession::MakeReviewRevisionTurn(const domain::TurnInput& input) {
  std::lock_guard lock(mu_);
  GoalTurn out;
  out.made = MakeUserTurnLocked(*this, input);
  // The last step gets the mark of a rejected review. Without the test, size() - 1 on an empty
  // list would wrap round to a huge index.
  if (!record_.Steps().empty()) {
    record_.MutableStep(record_.Steps().size() - 1).Meta = std::string(goalrules::kMetaReviewReject);
  }
  const TurnRecords& turns = std::as_const(record_).Turns();
  out.head_before = turns.ActiveHead;
  out.head_made = static_cast<std::int32_t>(turns.Turns.size()) - 1;
  record_.SetActiveHead(out.head_made);
  // The order number is read under the same lock as the turn is made; an order of 7 gives
  // "turn-7".
  out.name = fmt::format("turn-{}", NextTurnOrderLocked());
  return out;
}

void AgentSession::WithdrawReviewRevisionTurn(const GoalTurn& turn) {
  std::lock_guard lock(mu_);
  WithdrawUserTurnLocked(*this, turn.made);
  // Unless a newer change moved it.
  if (std::as_const(record_).Turns().ActiveHead == turn.head_made) record_.SetActiveHead(turn.head_before);
}

zb::Status AgentSession::CheckGoalCardProposal(std::string_view card_id) const {
  std::lock_guard lock(mu_);
  return CheckProposal(record_.Raw().Goal, card_id);
}

zb::Status AgentSession::ProposeGoalCard(GoalCardProposal proposal, std::string_view request_id) {
  std::lock_guard lock(mu_);
  // The goal may have been confirmed since the first check.
  if (zb::Status st = CheckProposal(record_.Raw().Goal, proposal.card_id); !st) return st;
  // Replaces an earlier proposal and its id together, so an answer to the earlier question finds
  // no match in OpenGoalCardProposal.
  questions_.goal_card_proposal = std::move(proposal);
  questions_.goal_card_request_id = std::string(request_id);
  return {};
}

// Only reads: the question stays open until CloseGoalCardQuestion or an expiry clears its id.
std::optional<GoalCardProposal> AgentSession::OpenGoalCardProposal(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  if (questions_.goal_card_request_id != request_id) return std::nullopt;
  return questions_.goal_card_proposal;
}

// Asks for no id, so it still shows the proposal between CloseGoalCardQuestion and
// SettleGoalCardQuestion, when the id is already cleared.
std::optional<GoalCardProposal> AgentSession::GoalCardProposalNow() const {
  std::lock_guard lock(mu_);
  return questions_.goal_card_proposal;
}

// Clears the id but keeps the proposal, which lets SettleGoalCardQuestion reopen the question from
// the id alone.
std::string AgentSession::CloseGoalCardQuestion() {
  std::lock_guard lock(mu_);
  return std::exchange(questions_.goal_card_request_id, std::string());
}

// Second half of an answer, after CloseGoalCardQuestion: reopening puts the id back beside the
// kept proposal, and otherwise the proposal is dropped.
void AgentSession::SettleGoalCardQuestion(std::string_view request_id, bool reopen) {
  std::lock_guard lock(mu_);
  if (reopen) {
    questions_.goal_card_request_id = std::string(request_id);
  } else {
    questions_.goal_card_proposal.reset();
  }
}

bool AgentSession::ExpireGoalCardQuestion(std::string_view request_id) {
  std::lock_guard lock(mu_);
  if (request_id != questions_.goal_card_request_id) return false;
  // An expired question gets no settling step, so the id and the proposal go together here.
  questions_.goal_card_request_id.clear();
  questions_.goal_card_proposal.reset();
  return true;
}

void AgentSession::RestoreGoalCardQuestion(std::string request_id, std::optional<GoalCardProposal> proposal) {
  std::lock_guard lock(mu_);
  questions_.goal_card_request_id = std::move(request_id);
  // Without a proposal given, the one held now stays.
  if (proposal) questions_.goal_card_proposal = std::move(proposal);
}

}  // namespace quillnest::agent::session

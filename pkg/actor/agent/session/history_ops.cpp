// The session's operations on the conversation as a whole: the history
// taken and put back around a change the store may refuse, and the clearing
// of the conversation, each whole under the session lock.
#include <mutex>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

HistoryCapture AgentSession::CaptureHistory() const {
  std::lock_guard lock(mu_);
  return HistoryCapture{record_.Turns(), record_.Raw(), record_.Steps(), turn_order_by_id_};
}

void AgentSession::RestoreHistory(HistoryCapture before) {
  std::lock_guard lock(mu_);
  record_.Turns() = std::move(before.turns);
  record_.Raw() = std::move(before.raw);
  record_.ReplaceSteps(before.steps.ToVector());
  turn_order_by_id_ = std::move(before.orders);
}

void AgentSession::ClearTitle() {
  std::lock_guard lock(mu_);
  doc_.title.clear();
}

void AgentSession::ClearConversation() {
  std::lock_guard lock(mu_);
  record_.Turns().Turns.clear();
  record_.SetActiveHead(-1);
  domain::RawSession& raw = record_.Raw();
  raw.SummarySegments.clear();
  raw.CompactionEvents.clear();
  raw.ExploreResults.clear();
  raw.Tasks.clear();
  raw.TaskHistory.clear();
  raw.Steps.clear();
  raw.CompactionLock.reset();
  raw.Goal.reset();
  record_.ReplaceSteps({});
  doc_.pending_submits.clear();
  doc_.plan = PlanState{};
  doc_.plan_approval_pending = false;
  domain::ModelUnit unit = record_.Status().Unit;
  record_.Status() = LiveTurnStatus{};
  record_.Status().Unit = std::move(unit);
}

}  // namespace quillnest::agent::session

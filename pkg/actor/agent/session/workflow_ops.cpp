// The workflow's operations of the session: a start that waits for the
// user's confirmation, the active workflow and the live status a workflow's
// pause or stop leaves, each with the take-back of a change the store
// refused. Every one holds the session lock for its whole change.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {

std::string AgentSession::AwaitWorkflowStart(domain::PendingWorkflowStart pending) {
  std::lock_guard lock(mu_);
  std::string request_id = pending.RequestID;
  record_.Raw().PendingWorkflowStart = std::move(pending);
  return std::exchange(questions_.workflow_start_request_id, std::move(request_id));
}

bool AgentSession::TakeBackWorkflowStartWait(std::string_view request_id, std::string request_before) {
  std::lock_guard lock(mu_);
  std::optional<domain::PendingWorkflowStart>& pending = record_.Raw().PendingWorkflowStart;
  if (!pending || pending->RequestID != request_id) return false;
  pending.reset();
  questions_.workflow_start_request_id = std::move(request_before);
  return true;
}

std::optional<domain::PendingWorkflowStart> AgentSession::ExpireWorkflowStart(std::string_view request_id) {
  std::lock_guard lock(mu_);
  std::optional<domain::PendingWorkflowStart>& pending = record_.Raw().PendingWorkflowStart;
  if (!pending || pending->RequestID != request_id) return std::nullopt;
  questions_.workflow_start_request_id.clear();
  return std::exchange(pending, std::nullopt);
}

bool AgentSession::TakeBackWorkflowStartExpiry(const domain::PendingWorkflowStart& before) {
  std::lock_guard lock(mu_);
  std::optional<domain::PendingWorkflowStart>& pending = record_.Raw().PendingWorkflowStart;
  if (pending) return false;
  pending = before;
  questions_.workflow_start_request_id = before.RequestID;
  return true;
}

void AgentSession::RestoreWorkflowStartQuestion(std::string request_id) {
  std::lock_guard lock(mu_);
  questions_.workflow_start_request_id = std::move(request_id);
}

bool AgentSession::MarkWorkflowStartNonCoding() {
  std::lock_guard lock(mu_);
  std::optional<domain::PendingWorkflowStart>& pending = record_.Raw().PendingWorkflowStart;
  if (!pending) return false;
  pending->NonCoding = true;
  return true;
}

bool AgentSession::TakeBackWorkflowStartNonCoding(std::string_view request_id) {
  std::lock_guard lock(mu_);
  std::optional<domain::PendingWorkflowStart>& pending = record_.Raw().PendingWorkflowStart;
  if (!pending || pending->RequestID != request_id) return false;
  pending->NonCoding = false;
  return true;
}

std::optional<domain::ActiveWorkflow> AgentSession::ReplaceActiveWorkflow(
    std::optional<domain::ActiveWorkflow> workflow) {
  std::lock_guard lock(mu_);
  return std::exchange(record_.Raw().ActiveWorkflow, std::move(workflow));
}

bool AgentSession::TakeBackWorkflowActivation(std::string_view map_id) {
  std::lock_guard lock(mu_);
  std::optional<domain::ActiveWorkflow>& active = record_.Raw().ActiveWorkflow;
  if (!active || active->MapCardID != map_id) return false;
  active.reset();
  return true;
}

bool AgentSession::TakeBackWorkflowRemoval(const std::optional<domain::ActiveWorkflow>& before) {
  std::lock_guard lock(mu_);
  std::optional<domain::ActiveWorkflow>& active = record_.Raw().ActiveWorkflow;
  if (active) return false;
  active = before;
  return true;
}

void AgentSession::ShowWorkflowPausedByUser(std::string_view pause_kind) {
  std::lock_guard lock(mu_);
  record_.Status().State = std::string(domain::kTurnPaused);
  record_.Status().PauseKind = std::string(pause_kind);
}

void AgentSession::ClearLiveTurn() {
  std::lock_guard lock(mu_);
  record_.Status().TurnID.clear();
}

}  // namespace quillnest::agent::session

// The session's operations on turns and their runs: the mark of a turn on
// its way to running, and the changes a turn's start, run and end make to
// the live status and the record, each whole under the session lock.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {

std::string AgentSession::MarkStarting(std::string_view turn_name) {
  std::lock_guard lock(mu_);
  return std::exchange(record_.Status().StartingTurn, std::string(turn_name));
}

bool AgentSession::LiftStarting(std::string_view turn_name, std::string restore) {
  if (turn_name.empty()) return false;
  std::lock_guard lock(mu_);
  std::string& starting = record_.Status().StartingTurn;
  if (starting != turn_name) return false;
  starting = std::move(restore);
  return true;
}

std::string AgentSession::StartingTurn() const {
  std::lock_guard lock(mu_);
  return record_.Status().StartingTurn;
}

std::string AgentSession::NextTurnName() {
  std::lock_guard lock(mu_);
  return fmt::format("turn-{}", NextTurnOrderLocked());
}

void AgentSession::FailStarting(std::string_view turn_name) {
  std::lock_guard lock(mu_);
  LiveTurnStatus& status = record_.Status();
  if (status.StartingTurn == turn_name) status.StartingTurn.clear();
  if (GetActiveTurnRef() == turn_name) SetActiveTurnRef({});
  status.TurnID.clear();
  status.State = std::string(domain::kTurnFailed);
}

bool AgentSession::AbortStartIfCancelled(std::string_view turn_name) {
  std::lock_guard lock(mu_);
  const auto& turns = std::as_const(record_).Turns().Turns;
  const std::optional<std::size_t> found = TurnIndexByID(turns, turn_name);
  const bool cancelled = found && turns[*found].State == domain::kTurnCancelled;
  if (!cancelled) return false;
  std::string& starting = record_.Status().StartingTurn;
  if (starting == turn_name) starting.clear();
  return true;
}

void AgentSession::ClearActiveTurn() {
  std::lock_guard lock(mu_);
  SetActiveTurnRef({});
  record_.Status().TurnID.clear();
}

void AgentSession::SetLiveState(std::string_view state) {
  std::lock_guard lock(mu_);
  record_.Status().State = std::string(state);
}

std::string AgentSession::SetLiveTurnID(std::string turn_id) {
  std::lock_guard lock(mu_);
  return std::exchange(record_.Status().TurnID, std::move(turn_id));
}

void AgentSession::ClearLivePauseKind() {
  std::lock_guard lock(mu_);
  record_.Status().PauseKind.clear();
}

void AgentSession::MoveHeadToLastTurn() {
  std::lock_guard lock(mu_);
  record_.SetActiveHead(static_cast<std::int32_t>(std::as_const(record_).Turns().Turns.size()) - 1);
}

void AgentSession::TagLastStep(std::string_view meta) {
  std::lock_guard lock(mu_);
  if (record_.Steps().empty()) return;
  record_.MutableStep(record_.Steps().size() - 1).Meta = std::string(meta);
}

bool AgentSession::CloseQuestion() {
  std::lock_guard lock(mu_);
  doc_.plan_approval_pending = false;
  const bool had = doc_.pending_interaction.has_value();
  doc_.pending_interaction.reset();
  return had;
}

void AgentSession::DropInteraction() {
  std::lock_guard lock(mu_);
  doc_.pending_interaction.reset();
}

void AgentSession::PutBackInteraction(const PendingInteraction& pending) {
  std::lock_guard lock(mu_);
  if (!doc_.pending_interaction) doc_.pending_interaction = pending;
}

void AgentSession::ClearPlanApprovalPending() {
  std::lock_guard lock(mu_);
  doc_.plan_approval_pending = false;
}

void AgentSession::SetLiveUsage(const domain::UsageData& usage) {
  std::lock_guard lock(mu_);
  record_.Status().Usage = usage;
}

std::vector<domain::PendingSubmit> AgentSession::TakeQueuedSubmits(std::string_view turn_id) {
  std::lock_guard lock(mu_);
  std::vector<domain::PendingSubmit> out;
  if (auto it = doc_.pending_submits.find(std::string(turn_id)); it != doc_.pending_submits.end()) {
    out = std::move(it->second);
    doc_.pending_submits.erase(it);
  }
  return out;
}

void AgentSession::MoveHeadTo(std::int32_t head) {
  std::lock_guard lock(mu_);
  record_.SetActiveHead(head);
}

void AgentSession::AppendTurnRecord(domain::Turn turn) {
  std::lock_guard lock(mu_);
  record_.Turns().Turns.push_back(std::move(turn));
}

void AgentSession::ShowRunningTurn(std::string turn_id) {
  std::lock_guard lock(mu_);
  LiveTurnStatus& status = record_.Status();
  status.TurnID = std::move(turn_id);
  status.State = std::string(domain::kTurnRunning);
  status.StartStepCount = static_cast<int>(record_.Steps().size());
}

}  // namespace quillnest::agent::session

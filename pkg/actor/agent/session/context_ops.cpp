// The session's operations on a turn's start and on the context it runs in:
// the turn a start picks and activates, the live status it resets and
// shows, the context budget and unit of the running turn, the token
// calibration and the compaction settings, each whole under the session
// lock.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {

// Only looks and changes nothing in the record; ActivateStartingTurn makes the turn active
// afterwards. An empty name is replaced by one built from the next turn order, so order 7 gives
// "turn-7".
AgentSession::TurnToStart AgentSession::FindTurnToStart(std::string name) {
  std::lock_guard lock(mu_);
  TurnToStart out;
  out.name = name.empty() ? fmt::format("turn-{}", NextTurnOrderLocked()) : std::move(name);
  const auto& turns = std::as_const(record_).Turns().Turns;
  if (const std::optional<std::size_t> found = TurnIndexByID(turns, out.name)) {
    const domain::Turn& t = turns[*found];
    // In any other state resume stays false and the recorded order and start time are left unset,
    // so a finished turn of the same name starts afresh.
    if (t.State == domain::kTurnPaused || t.State == domain::kTurnRunning) {
      out.resume = true;
      out.recorded_order = t.TurnOrder;
      out.recorded_started = t.StartedAt;
    }
  }
  return out;
}

// Sets the active turn's name, the starting mark and the order under one lock, so no other holder
// of the lock sees a name with the order of the turn before.
std::int64_t AgentSession::ActivateStartingTurn(const std::string& name, std::int64_t recorded_order) {
  std::lock_guard lock(mu_);
  SetActiveTurnRef(name);
  // Until its run publishes the engine, the turn is still starting.
  record_.Status().StartingTurn = name;
  // Zero stands for no recorded order and draws a new one. A resumed turn passes its own, such as
  // 9, and keeps its place.
  const std::int64_t order = recorded_order != 0 ? recorded_order : AllocTurnOrderLocked();
  SetActiveTurnOrder(order);
  return order;
}

// Hands the system steps filed under the latest user turn over to the turn called name, and
// returns copies of the steps it moved. The result is empty when there is no user turn or it has
// no such steps.
std::vector<domain::Step> AgentSession::MoveWaitingSystemSteps(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<domain::Step> moved;
  const auto& turns = std::as_const(record_).Turns().Turns;
  // Searching from the back finds the last user turn, even when assistant turns follow it.
  auto user = std::find_if(turns.rbegin(), turns.rend(), [](const domain::Turn& t) { return t.Role == "user"; });
  if (user == turns.rend()) return moved;
  // Copied out, so the comparisons below do not depend on an iterator into the turn list while
  // steps are being changed.
  const std::string user_id = user->ID;
  ForEachChunkOfTurn(record_.Steps(), user_id, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A range can hold steps of other turns too, so both the turn and the role are checked for
      // each step.
      if (record_.Steps()[i].TurnID != user_id || record_.Steps()[i].Role != "system") continue;
      domain::Step& step = record_.MutableStep(i);
      step.TurnID = name;
      // Copied after the change, so the returned step already carries the new turn ID.
      moved.push_back(step);
    }
  });
  return moved;
}

// Clears what the previous turn left in the live status. The turn ID and start time stay empty
// until ShowLiveTurn, and the budget calls below return nothing until SetLiveBudget supplies a new
// budget.
void AgentSession::ResetLiveStatusForTurn(domain::ModelUnit unit) {
  std::lock_guard lock(mu_);
  LiveTurnStatus& st = record_.Status();
  st.State = std::string(domain::kTurnRunning);
  st.Unit = std::move(unit);
  st.TurnID.clear();
  st.Usage.reset();
  st.ContextBudget.reset();
  // The number of steps at this moment marks the start: with 12 steps recorded, the next one
  // appended has index 12.
  st.StartStepCount = static_cast<int>(record_.Steps().size());
  st.StartedAt.clear();
}

void AgentSession::ShowLiveTurn(std::string name, std::string started_at) {
  std::lock_guard lock(mu_);
  LiveTurnStatus& st = record_.Status();
  st.TurnID = std::move(name);
  // An empty start time leaves the one already shown in place.
  if (!started_at.empty()) st.StartedAt = std::move(started_at);
}

void AgentSession::SetLiveBudget(domain::TurnContextBudgetPayload budget) {
  std::lock_guard lock(mu_);
  record_.Status().ContextBudget = std::move(budget);
}

// Returns a copy of the changed budget, or nothing when no budget is set; a window alone does not
// create one.
std::optional<domain::TurnContextBudgetPayload> AgentSession::SetBudgetWindow(std::int32_t window,
                                                                              std::int32_t target) {
  std::lock_guard lock(mu_);
  std::optional<domain::TurnContextBudgetPayload>& budget = record_.Status().ContextBudget;
  if (!budget) return std::nullopt;
  budget->ContextWindowSize = window;
  // A target of zero or less keeps the present token budget and changes the window only.
  if (target > 0) budget->TokenBudget = target;
  return budget;
}

// The second value is the window the usage reports if it differs from the budget's, otherwise 0.
// The budget's own window is left unchanged here; SetBudgetWindow can store it once a target is
// known.
std::optional<std::pair<domain::TurnContextBudgetPayload, std::int32_t>> AgentSession::NoteUsageInBudget(
    const domain::UsageData& usage) {
  std::lock_guard lock(mu_);
  std::optional<domain::TurnContextBudgetPayload>& budget = record_.Status().ContextBudget;
  if (!budget) return std::nullopt;
  // Cached input counts as context too: 100 fresh, 20 read from the cache and 3 written to it make
  // an estimate of 123.
  budget->EstimatedTokens =
      static_cast<std::int32_t>(usage.InputTokens + usage.CacheReadInputTokens + usage.CacheCreationInputTokens);
  std::int32_t new_window = 0;
  // A length of 0 means the usage reported none. With a budget window of 8000, a reported 8000
  // gives 0 and a reported 16000 gives 16000.
  if (usage.MaxContextLength > 0 && usage.MaxContextLength != budget->ContextWindowSize) {
    new_window = usage.MaxContextLength;
  }
  return std::pair{*budget, new_window};
}

std::optional<domain::TurnContextBudgetPayload> AgentSession::NoteEstimateInBudget(std::int64_t tokens) {
  std::lock_guard lock(mu_);
  std::optional<domain::TurnContextBudgetPayload>& budget = record_.Status().ContextBudget;
  if (!budget) return std::nullopt;
  budget->EstimatedTokens = static_cast<std::int32_t>(tokens);
  return budget;
}

// The result tells the caller whether a budget exists that may have to follow the new unit.
bool AgentSession::SetLiveUnit(const domain::ModelUnit& unit) {
  std::lock_guard lock(mu_);
  LiveTurnStatus& st = record_.Status();
  st.Unit = unit;
  return st.ContextBudget.has_value();
}

// Created on first use; later calls share the same object as long as it stays in the document. The
// lock covers fetching the pointer, not what the caller does with the calibration afterwards.
std::shared_ptr<tokenest::Calibration> AgentSession::CalibrationForUpdate() {
  std::lock_guard lock(mu_);
  if (!doc_.calibration) doc_.calibration = std::make_shared<tokenest::Calibration>();
  return doc_.calibration;
}

void AgentSession::ClearSummaries() {
  std::lock_guard lock(mu_);
  record_.Raw().SummarySegments.clear();
}

void AgentSession::SetCompactionOverride(domain::CompactionPolicy policy) {
  std::lock_guard lock(mu_);
  doc_.compaction_override = std::move(policy);
}

}  // namespace quillnest::agent::session

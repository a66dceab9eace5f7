// The session's operations for compaction: the compaction lock, the
// summaries and events a run keeps or takes back, the live budget's window,
// the steps a run or a storage discard rewrites, the turns a discard drops
// and the compaction turn's end in its record, each whole under the session
// lock.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/turn_lifecycle.h"

namespace quillnest::agent::session {

namespace {

// An empty state and the resumed alias count as finished too. EndTurnInRecord relies on this to
// leave such turns as they are.
bool Finished(std::string_view state) {
  return state.empty() || state == domain::kTurnResumedAlias || state == domain::kTurnCompleted ||
         state == domain::kTurnFailed || state == domain::kTurnCancelled || state == domain::kTurnAbandoned;
}

}  // namespace

// The result reads in reverse of a usual success value: nullopt means the lock was taken, and a
// value is the state of whoever holds it. Asking again for the same turn is refused as well.
std::optional<domain::CompactionLockState> AgentSession::TakeCompactionLock(std::string_view turn_id,
                                                                            std::string_view trigger) {
  std::lock_guard lock(mu_);
  if (const auto& held = record_.Raw().CompactionLock) return held;
  domain::CompactionLockState state;
  state.TurnID = std::string(turn_id);
  state.Trigger = std::string(trigger);
  state.StartedAt = Now();
  // Allocated only after the check above, so a refused attempt uses up no sequence number.
  state.Seq = record_.AllocSeq();
  record_.Raw().CompactionLock = std::move(state);
  return std::nullopt;
}

// Only the turn that holds the lock can drop it; a late call for another turn returns false and
// changes nothing.
bool AgentSession::DropCompactionLock(std::string_view turn_id) {
  std::lock_guard lock(mu_);
  auto& held = record_.Raw().CompactionLock;
  if (!held || held->TurnID != turn_id) return false;
  held.reset();
  return true;
}

void AgentSession::SetSummaries(std::vector<domain::SummarySegment> segments) {
  std::lock_guard lock(mu_);
  record_.Raw().SummarySegments = std::move(segments);
}

void AgentSession::AddCompactionEvent(domain::CompactionEvent event) {
  std::lock_guard lock(mu_);
  record_.Raw().CompactionEvents.push_back(std::move(event));
}

// Undoes only the newest event, matched by both sequence number and turn. If another event has
// followed, it returns false and leaves events and summaries alone, so newer summaries are not
// overwritten.
bool AgentSession::TakeBackCompaction(std::int64_t seq, std::string_view turn_id,
                                      std::vector<domain::SummarySegment> segments_before) {
  std::lock_guard lock(mu_);
  auto& events = record_.Raw().CompactionEvents;
  if (events.empty() || events.back().Seq != seq || events.back().TurnID != turn_id) return false;
  events.pop_back();
  record_.Raw().SummarySegments = std::move(segments_before);
  return true;
}

// Returns nullopt when there is no budget or the window is already this size; a different
// token_target alone changes nothing. Otherwise the caller gets a copy of the updated budget.
std::optional<domain::TurnContextBudgetPayload> AgentSession::AdoptBudgetWindow(std::int32_t window,
                                                                                std::int32_t token_target) {
  std::lock_guard lock(mu_);
  std::optional<domain::TurnContextBudgetPayload>& budget = record_.Status().ContextBudget;
  if (!budget || budget->ContextWindowSize == window) return std::nullopt;
  budget->ContextWindowSize = window;
  budget->TokenBudget = token_target;
  return budget;
}

// Planning and replacing happen under one lock, so the indices plan returns still fit the steps.
// They are not range-checked, and each should occur once: with a repeat, PutBackSteps would end on
// the first replacement instead of the original.
AgentSession::StepReplacements AgentSession::RewriteSteps(
    const std::function<StepReplacements(const SessionRecord&, const DocumentState&)>& plan) {
  std::lock_guard lock(mu_);
  StepReplacements changed = plan(record_, doc_);
  StepReplacements before;
  before.reserve(changed.size());
  for (auto& [i, step] : changed) {
    before.emplace_back(i, record_.Steps()[i]);
    record_.MutableStep(i) = std::move(step);
  }
  return before;
}

// Works by index, so it restores correctly only while no step has been inserted or removed ahead
// of those positions since RewriteSteps.
void AgentSession::PutBackSteps(StepReplacements before) {
  std::lock_guard lock(mu_);
  for (auto& [i, step] : before) record_.MutableStep(i) = std::move(step);
}

AgentSession::DroppedTurns AgentSession::DropLeadingTurns(std::size_t last,
                                                          const std::set<std::string, std::less<>>& ids,
                                                          const std::vector<std::size_t>& step_indices) {
  std::lock_guard lock(mu_);
  DroppedTurns out;
  // The turns kept stay as they are: the next save writes the index alone.
  const TurnRecords& turns = std::as_const(record_).Turns();
  // last is inclusive, hence the + 1, capped at the turns present: last 2 removes 3 of 5 turns, or
  // both of 2. A head of 4 less 3 removed becomes 1, and a head of 1 stops at 0.
  const std::size_t removed = std::min(turns.Turns.size(), last + 1);
  record_.EraseLeadingTurns(removed);
  record_.SetActiveHead(std::max<std::int32_t>(0, turns.ActiveHead - static_cast<std::int32_t>(removed)));
  std::erase_if(record_.Raw().CompactionEvents,
                [&ids](const domain::CompactionEvent& e) { return ids.contains(e.TurnID); });
  // An empty id among ids stands for steps that belong to no turn; these are reported, except
  // compaction steps.
  if (ids.contains(std::string_view())) {
    for (const domain::Step& s : record_.Steps()) {
      if (s.TurnID.empty() && !IsCompactionStep(s)) out.turnless_steps.push_back(s.ID);
    }
  }
  // The steps are not erased here, only named with their turns for the caller. The indices must be
  // valid for the current list.
  for (std::size_t i : step_indices) out.steps.emplace_back(record_.Steps()[i].ID, record_.Steps()[i].TurnID);
  return out;
}

// The result tells the outcomes apart: no before means the turn was not found, before alone means
// it had already finished, refused holds the error, and ended holds the turn with its event.
AgentSession::RecordTurnEnd AgentSession::EndTurnInRecord(std::string_view turn_id, const zarvo::base::Error* error,
                                                          const domain::Turn* restore) {
  std::lock_guard lock(mu_);
  RecordTurnEnd out;
  const auto& turns = std::as_const(record_).Turns().Turns;
  // The restore comes first, so the lookup below, and before with it, sees the restored turn when
  // both ids are the same.
  if (restore != nullptr) {
    auto it = std::find_if(turns.begin(), turns.end(), [&](const domain::Turn& t) { return t.ID == restore->ID; });
    if (it != turns.end()) record_.MutableTurn(static_cast<std::size_t>(it - turns.begin())) = *restore;
  }
  auto it = std::find_if(turns.begin(), turns.end(), [turn_id](const domain::Turn& t) { return t.ID == turn_id; });
  if (it == turns.end()) return out;
  out.before = *it;
  if (Finished(it->State)) return out;
  domain::TurnLifecycleEvent event;
  event.Kind = std::string(error ? domain::kTurnEventFailed : domain::kTurnEventCompleted);
  event.State = std::string(error ? domain::kTurnFailed : domain::kTurnCompleted);
  if (error) event.Error = error->Text();
  event.TurnID = std::string(turn_id);
  // The event carries the revision after the recorded one, so a turn at revision 3 ends at 4.
  event.Revision = it->Revision + 1;
  event.TurnOrder = it->TurnOrder;
  event.StartedAt = it->StartedAt;
  RecordOnlyResult applied = ApplyTurnLifecycleEventToRecordLocked(turn_id, event);
  if (applied.error) {
    out.refused = std::move(applied.error);
    return out;
  }
  out.ended.emplace(std::move(applied.turn), std::move(event));
  return out;
}

}  // namespace quillnest::agent::session

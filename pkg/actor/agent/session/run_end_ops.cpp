// The session's operations at a turn's end: the task lists, the engine's
// results folded into the record, the goal's turn count and review mark, and
// the choice of the user turn that starts next, each whole under the session
// lock.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

namespace {

constexpr std::string_view kTaskCompleted = "completed";
constexpr std::string_view kTaskCancelled = "cancelled";

// REQUIRES: the session lock held.
void FoldEngineResults(domain::RawSession& raw, const domain::AgentTurnCompleteReq& delta,
                       const AgentSession::SegmentMerge& merge) {
  // An empty list means the engine sent no new segments, and the stored ones stay without calling
  // `merge`. Compaction events are always added at the end with no check for repeats, so one delta
  // must be folded only once.
  if (!delta.SummarySegments.empty()) raw.SummarySegments = merge(raw.SummarySegments, delta.SummarySegments);
  raw.CompactionEvents.insert(raw.CompactionEvents.end(), delta.CompactionEvents.begin(), delta.CompactionEvents.end());
}

}  // namespace

// Moves completed and cancelled tasks to the history and keeps the rest in their order. The result
// is the whole list as it was before the move.
std::vector<domain::TurnTask> AgentSession::RetireFinishedTasks() {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  // Copied first, because the loop moves the tasks out of the list.
  std::vector<domain::TurnTask> tasks_before = raw.Tasks;
  std::vector<domain::TurnTask> open;
  for (domain::TurnTask& t : raw.Tasks) {
    if (t.Status == kTaskCompleted || t.Status == kTaskCancelled) {
      // The key is copied from the task before its contents are moved. A later task with the same
      // id replaces the older history entry.
      raw.TaskHistory[t.ID] = std::move(t);
    } else {
      open.push_back(std::move(t));
    }
  }
  raw.Tasks = std::move(open);
  return tasks_before;
}

// Unlike RetireFinishedTasks, this leaves cancelled tasks in the list and retires only completed
// ones. It also clears the live turn and the stored question; the flag tells the caller whether
// there was a question.
std::pair<std::vector<domain::TurnTask>, bool> AgentSession::ReleaseCancelledTurn() {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  std::vector<domain::TurnTask> tasks = raw.Tasks;
  std::vector<domain::TurnTask> kept;
  for (const domain::TurnTask& t : raw.Tasks) {
    if (t.Status == kTaskCompleted) {
      raw.TaskHistory[t.ID] = t;
    } else {
      kept.push_back(t);
    }
  }
  raw.Tasks = std::move(kept);
  record_.Status().TurnID.clear();
  // Has to be read before the reset, which makes the answer false from then on.
  const bool dropped_interaction = doc_.pending_interaction.has_value();
  doc_.pending_interaction.reset();
  return {std::move(tasks), dropped_interaction};
}

// Returns the head from before the move, which is the starting point MoveHeadToQueuedTurn needs to
// find turns queued meanwhile.
std::int32_t AgentSession::FoldFinishedTurn(const domain::AgentTurnCompleteReq& delta,
                                            const std::optional<domain::UsageData>& usage, bool waiting,
                                            const SegmentMerge& merge) {
  std::lock_guard lock(mu_);
  // Replaced even when `usage` is empty, so old figures do not remain under a new turn.
  record_.Status().Usage = usage;
  if (!waiting) record_.Status().TurnID.clear();
  // Read through a const view: a changing read of the turns would make the next snapshot rebuild
  // the published list.
  const std::int32_t previous_head = std::as_const(record_).Turns().ActiveHead;
  // Three turns put the head at 2; an empty list gives -1, meaning no head.
  record_.SetActiveHead(static_cast<std::int32_t>(std::as_const(record_).Turns().Turns.size()) - 1);
  domain::RawSession& raw = record_.Raw();
  FoldEngineResults(raw, delta, merge);
  // An index of 0 or less leaves the stored one in place.
  if (delta.NextIdx > 0) raw.NextIdx = delta.NextIdx;
  return previous_head;
}

void AgentSession::FoldCancelledTurn(const domain::AgentTurnCompleteReq& delta, const SegmentMerge& merge) {
  std::lock_guard lock(mu_);
  // The changing read of the turns is kept on purpose: it makes the next
  // snapshot rebuild the published turn list.
  record_.SetActiveHead(static_cast<std::int32_t>(record_.Turns().Turns.size()) - 1);
  FoldEngineResults(record_.Raw(), delta, merge);
}

void AgentSession::CountGoalTurn() {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  // Only a confirmed goal counts turns, and the count stops at the limit: with a limit of 5, a
  // count of 4 becomes 5 and then stays there.
  if (goal && goal->Confirmed && goal->TurnCount < goal->MaxTurns) ++goal->TurnCount;
}

// The goal as it was is returned for TakeBackGoalStatus, in case the change has to be undone. No
// value means there was no goal and nothing was marked.
std::optional<domain::SessionGoal> AgentSession::MarkGoalStatus(std::string_view status,
                                                                std::map<std::string, zarvo::schema::Any> outputs) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal> before;
  if (std::optional<domain::SessionGoal>& g = record_.Raw().Goal) {
    before = g;
    g->Status = std::string(status);
    g->Outputs = std::move(outputs);
  }
  return before;
}

void AgentSession::TakeBackGoalStatus(const std::optional<domain::SessionGoal>& before, std::string_view status) {
  std::lock_guard lock(mu_);
  std::optional<domain::SessionGoal>& g = record_.Raw().Goal;
  // The status must still be the one that was set. If another change has replaced it, or there was
  // no goal, nothing is undone.
  if (!before || !g || g->Status != status) return;
  // Only the two fields MarkGoalStatus writes go back; turns counted in the meantime are kept.
  g->Status = before->Status;
  g->Outputs = before->Outputs;
}

std::pair<std::optional<std::pair<std::int32_t, domain::Turn>>, std::optional<domain::SessionGoal>>
AgentSession::MoveHeadToQueuedTurn(std::int32_t previous_head, const TurnFilter& startable) {
  std::lock_guard lock(mu_);
  std::optional<std::pair<std::int32_t, domain::Turn>> queued;
  const auto& turns = std::as_const(record_).Turns().Turns;
  const std::int32_t last = static_cast<std::int32_t>(turns.size()) - 1;
  // Looks strictly between the old head and the last turn, which is the finished turn's own. With
  // an old head of 0 and three turns, only index 1 is tried. An old head of -1 starts the search
  // at 0.
  for (std::int32_t i = std::max(previous_head + 1, 0); i < last; ++i) {
    if (startable(turns[static_cast<std::size_t>(i)])) {
      queued.emplace(i, turns[static_cast<std::size_t>(i)]);
      break;
    }
  }
  if (queued) record_.SetActiveHead(queued->first);
  // Turn and goal are both copies taken under one lock, so they fit together and stay valid after
  // it is let go.
  return {std::move(queued), record_.Raw().Goal};
}

// Picks the turn to start while nothing runs. A goal in the blocking status stops every start, and
// the head moves only when a later turn is found.
std::optional<domain::Turn> AgentSession::MoveHeadToNextStartable(const TurnFilter& startable,
                                                                  std::string_view blocking_goal_status) {
  std::lock_guard lock(mu_);
  const std::optional<domain::SessionGoal>& goal = record_.Raw().Goal;
  if (goal && goal->Status == blocking_goal_status) return std::nullopt;
  const auto& turns = std::as_const(record_).Turns().Turns;
  const std::int32_t head = std::as_const(record_).Turns().ActiveHead;
  const std::int32_t last = static_cast<std::int32_t>(turns.size()) - 1;
  if (head < 0 || last < 0) return std::nullopt;
  // A head on the last turn may itself be waiting to start. A head further back is not tried
  // again; the search begins after it and includes the last turn.
  if (head == last) {
    if (startable(turns[static_cast<std::size_t>(head)])) return turns[static_cast<std::size_t>(head)];
    return std::nullopt;
  }
  for (std::int32_t i = head + 1; i <= last; ++i) {
    if (startable(turns[static_cast<std::size_t>(i)])) {
      domain::Turn found = turns[static_cast<std::size_t>(i)];
      record_.SetActiveHead(i);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace quillnest::agent::session

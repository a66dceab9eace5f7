// The session's operations on the agent's component mounts and on what
// their modes own in the session record (the goal, the workflow, the bound
// schedulers). Each holds the session lock for its whole change.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

// Both are replaced in one locked step, so no reader sees new mounts beside old card references.
// An empty card_refs clears the stored ones.
void AgentSession::StoreMounts(std::vector<domain::AgentComponentMount> mounts,
                               std::optional<std::vector<domain::CardRef>> card_refs) {
  std::lock_guard lock(mu_);
  doc_.component_mounts = std::move(mounts);
  doc_.card_refs = std::move(card_refs);
}

// Nothing is returned, so a caller that may have to undo this must have copied the state
// beforehand for RestoreModeOwnedState.
void AgentSession::ForgetModeOwnedState(bool goal, bool workflow, bool scheduler) {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  if (goal) raw.Goal.reset();
  if (workflow) raw.ActiveWorkflow.reset();
  if (scheduler) raw.ActiveScheduler.clear();
}

void AgentSession::RestoreModeOwnedState(const ModeOwnedState& before) {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  // Each part is filled in only where it is empty now. If the goal and the workflow were forgotten
  // and a new workflow was started since, the old goal returns and the new workflow stays.
  if (!raw.Goal) raw.Goal = before.goal;
  if (!raw.ActiveWorkflow) raw.ActiveWorkflow = before.workflow;
  if (raw.ActiveScheduler.empty()) raw.ActiveScheduler = before.scheduler;
}

std::vector<domain::ActiveSchedulerEntry> AgentSession::BindScheduler(std::string_view card_id, std::string_view name) {
  std::lock_guard lock(mu_);
  std::vector<domain::ActiveSchedulerEntry>& list = record_.Raw().ActiveScheduler;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const domain::ActiveSchedulerEntry& e) { return e.SchedulerCardID == card_id; });
  // Keeps one entry per card id: binding a known card again changes its name in place and leaves
  // the order alone.
  if (it != list.end()) {
    it->SchedulerName = std::string(name);
  } else {
    list.push_back({std::string(card_id), std::string(name)});
  }
  // Copied while the lock is held, so it is the list exactly as this call left it, fit to pass as
  // written to TakeBackSchedulers.
  return list;
}

std::vector<domain::ActiveSchedulerEntry> AgentSession::UnbindScheduler(std::string_view card_id) {
  std::lock_guard lock(mu_);
  std::vector<domain::ActiveSchedulerEntry>& list = record_.Raw().ActiveScheduler;
  // An unknown card id removes nothing, and the unchanged list is returned.
  std::erase_if(list, [&](const domain::ActiveSchedulerEntry& e) { return e.SchedulerCardID == card_id; });
  return list;
}

bool AgentSession::TakeBackSchedulers(const std::vector<domain::ActiveSchedulerEntry>& written,
                                      std::vector<domain::ActiveSchedulerEntry> before) {
  const auto same = [](const std::vector<domain::ActiveSchedulerEntry>& a,
                       const std::vector<domain::ActiveSchedulerEntry>& b) {
    // Given both ends, std::equal also finds lists of different length unequal. Order counts too.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const domain::ActiveSchedulerEntry& x, const domain::ActiveSchedulerEntry& y) {
                        return x.SchedulerCardID == y.SchedulerCardID && x.SchedulerName == y.SchedulerName;
                      });
  };
  std::lock_guard lock(mu_);
  std::vector<domain::ActiveSchedulerEntry>& list = record_.Raw().ActiveScheduler;
  // With A and B written, a list now holding A and C was changed by someone else and is kept. A
  // list emptied since does not block the take-back.
  if (!list.empty() && !same(list, written)) return false;
  list = std::move(before);
  return true;
}

}  // namespace quillnest::agent::session

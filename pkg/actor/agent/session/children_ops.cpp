// The session's operations on the agent's start and its delegated
// children: the seed the session starts from, and the results and progress
// the children report, each whole under the session lock.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

// The permission mode is set for every agent; the rest applies only to a delegated child, whose
// record starts with its task step.
void AgentSession::SeedSession(std::string permission_mode, std::optional<ChildSeed> child) {
  std::lock_guard lock(mu_);
  doc_.permission_mode = std::move(permission_mode);
  if (!child) return;
  record_.AppendStep(std::move(child->task_step));
  // Both counters are set outright, not advanced, so seeding belongs before other steps are
  // recorded; later it would turn the numbering back.
  record_.Raw().NextIdx = 1;
  record_.Raw().NextSeq = 2;
  record_.Status().Unit = std::move(child->unit);
}

// The list is moved into change, which must return everything to keep, not just additions. It runs
// under mu_, so it should stay clear of the session's locking methods.
void AgentSession::UpdateExploreResults(
    const std::function<std::vector<domain::ExploreResult>(std::vector<domain::ExploreResult>)>& change) {
  std::lock_guard lock(mu_);
  std::vector<domain::ExploreResult>& results = record_.Raw().ExploreResults;
  results = change(std::move(results));
}

// Updates the entry for this turn and step, or adds one. Counts replace the old ones: 3 then 5
// leaves 5. Timestamp is kept from the first report.
void AgentSession::NoteExploreProgress(std::string_view turn_id, std::string_view step_id, std::string summary,
                                       std::int32_t search_count, std::int32_t read_count, std::string timestamp) {
  std::lock_guard lock(mu_);
  std::vector<domain::ExploreResult>& results = record_.Raw().ExploreResults;
  auto it = std::find_if(results.begin(), results.end(),
                         [&](const domain::ExploreResult& r) { return r.TurnID == turn_id && r.StepID == step_id; });
  if (it == results.end()) {
    domain::ExploreResult fresh;
    fresh.TurnID = std::string(turn_id);
    fresh.StepID = std::string(step_id);
    fresh.Timestamp = std::move(timestamp);
    it = results.insert(results.end(), std::move(fresh));
  }
  it->Summary = std::move(summary);
  it->SearchCount = search_count;
  it->ReadCount = read_count;
}

}  // namespace quillnest::agent::session

// The workspace's core: the snapshots of its stored state and the named
// operations over it. Each takes its own area's lock only.
#include "pkg/actor/workspace/core/workspace_core.h"

#include <algorithm>
#include <utility>

#include "pkg/persist/encoding.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;

namespace {

// Joins the two ids into one map key, so project "p" and card "c" become "p/c".
// LoadEventWaitRecords files each record under it, and callers of EventWaitTable see the same
// keys.
std::string EventWaitKey(std::string_view project, std::string_view card) {
  return std::string(project) + "/" + std::string(card);
}

}  // namespace

WorkspaceCore::WorkspaceCore(RandomSource random) : random(std::move(random)) {}

WorkspaceCore::~WorkspaceCore() = default;

// Works on a private copy, so the lock covers only the copying and not the reordering. The
// partition is stable: user1, sys1, user2, sys2 comes out as sys1, sys2, user1, user2. Positions
// here therefore differ from those in `mounts`; an index meant for SetRespawnedActorID has to come
// from MountsInOrder.
std::vector<domain::ProjectRef> WorkspaceCore::MountsSnapshot() const {
  std::vector<domain::ProjectRef> out;
  {
    std::shared_lock lk(mount_mu);
    out = mounts;
  }
  std::stable_partition(out.begin(), out.end(), [](const domain::ProjectRef& p) { return p.System; });
  return out;
}

std::vector<domain::ProjectRef> WorkspaceCore::MountsInOrder() const {
  std::shared_lock lk(mount_mu);
  return mounts;
}

void WorkspaceCore::ReplaceMounts(std::vector<domain::ProjectRef> list) {
  std::unique_lock lk(mount_mu);
  mounts = std::move(list);
}

bool WorkspaceCore::SetRespawnedActorID(std::size_t index, const domain::ProjectRef& was, const std::string& actor_id) {
  std::unique_lock lk(mount_mu);
  // The list may have been replaced, shortened or reordered since the caller read `index`, so the
  // bound is tested first and the entry is then compared with the remembered one. On a mismatch
  // nothing is written.
  if (index >= mounts.size() || mounts[index].Name != was.Name || mounts[index].Path != was.Path) return false;
  mounts[index].ActorID = actor_id;
  return true;
}

// Agents -----------------------------------------------------------------------

void AgentsEdit::NoteWrite() {
  // An edit from EditAgents starts with counted_ set, because taking its lock already moved the
  // counter; only an uncounted edit gets past this line, and only once.
  if (counted_) return;
  mu_.NoteWrite();
  counted_ = true;
}

std::uint64_t AgentsEdit::Writes() const { return mu_.ExclusiveLocks(); }

std::optional<domain::AgentRef> WorkspaceCore::FindAgent(
    const std::function<bool(const domain::AgentRef&)>& match) const {
  std::shared_lock lk(agents_mu);
  // `match` runs with agents_mu held shared and must not call back into the core. The entry found
  // is returned as a copy, since a reference into the list could dangle once the lock is gone.
  auto it = std::find_if(agents.begin(), agents.end(), match);
  if (it == agents.end()) return std::nullopt;
  return *it;
}

bool WorkspaceCore::EraseAgent(const std::function<bool(const domain::AgentRef&)>& match) {
  // Taking this lock counts as a write of the "Agents" component even when no entry matches. Only
  // the list changes: the agent's entry in agent_runtime stays.
  std::unique_lock lk(agents_mu);
  auto it = std::find_if(agents.begin(), agents.end(), match);
  if (it == agents.end()) return false;
  agents.erase(it);
  return true;
}

void WorkspaceCore::ReplaceAgents(std::vector<domain::AgentRef> list) {
  std::unique_lock lk(agents_mu);
  // Swaps the list alone; agent_runtime keeps its entries, including those of agents the new list
  // no longer has.
  agents = std::move(list);
}

std::vector<domain::AgentRef> WorkspaceCore::AgentRegistrySnapshot() const {
  std::shared_lock lk(agents_mu);
  return agents;
}

zb::Result<std::string> WorkspaceCore::EncodedAgentRegistry() const {
  std::shared_lock lk(agents_mu);
  // Encodes the live list without copying it first, so the shared lock has to last until the
  // encoding is complete; writers of the registry wait that long.
  return persist::Encode(zarvo::transport::ConstValueRef::Of(agents));
}

std::vector<domain::AgentKindConfig> WorkspaceCore::KindConfigsSnapshot() const {
  std::shared_lock lk(kind_configs_mu);
  return kind_configs;
}

std::map<std::string, CloneState> WorkspaceCore::ClonesSnapshot() const {
  std::lock_guard lk(clone_mu);
  return clones;
}

DeletionRetryState WorkspaceCore::DeletionRetrySnapshot() const {
  std::shared_lock lk(deletion_mu);
  // Only errors and attempts are taken along. Running marks, generations and the sweep flag stay
  // behind, and LoadDeletionRetry restores just these same two maps.
  return DeletionRetryState{deletions.errors, deletions.attempts};
}

// Kinds ------------------------------------------------------------------------

void WorkspaceCore::PutKindConfig(const domain::AgentKindConfig& c) {
  // Lookup and write share one exclusive lock, so two callers putting the same new kind cannot
  // both append it. A replaced configuration keeps its position in the list.
  std::unique_lock lk(kind_configs_mu);
  auto it = std::find_if(kind_configs.begin(), kind_configs.end(),
                         [&](const domain::AgentKindConfig& e) { return e.Kind == c.Kind; });
  if (it == kind_configs.end()) {
    kind_configs.push_back(c);
  } else {
    *it = c;
  }
}

bool WorkspaceCore::AddKindConfig(const domain::AgentKindConfig& c) {
  std::unique_lock lk(kind_configs_mu);
  for (const domain::AgentKindConfig& e : kind_configs) {
    if (e.Kind == c.Kind) return false;
  }
  kind_configs.push_back(c);
  return true;
}

bool WorkspaceCore::EraseKindConfig(std::string_view kind) {
  std::unique_lock lk(kind_configs_mu);
  // Removes every entry of the kind, so duplicates that came in through ReplaceKindConfigs or
  // EditKinds go as well.
  return std::erase_if(kind_configs, [&](const domain::AgentKindConfig& c) { return c.Kind == kind; }) > 0;
}

void WorkspaceCore::ReplaceKindConfigs(std::vector<domain::AgentKindConfig> list) {
  std::unique_lock lk(kind_configs_mu);
  kind_configs = std::move(list);
}

// Preferences and layout ---------------------------------------------------------

domain::AccountPreferencesSnapshot WorkspaceCore::Prefs() const {
  std::shared_lock lk(mu);
  return account_prefs;
}

std::string WorkspaceCore::Preference(std::string_view key) const {
  std::shared_lock lk(mu);
  auto it = account_prefs.Preferences.find(std::string(key));
  // A preference stored as an empty string and one never set give the same answer.
  return it == account_prefs.Preferences.end() ? std::string() : it->second;
}

domain::AccountPreferencesSnapshot WorkspaceCore::ChangePrefs(
    const std::function<void(domain::AccountPreferencesSnapshot&)>& change) {
  std::unique_lock lk(mu);
  change(account_prefs);
  // Copied under the same lock as the change, so the caller gets exactly the state its own change
  // left, with no other writer's change mixed in.
  return account_prefs;
}

void WorkspaceCore::ReplacePrefs(domain::AccountPreferencesSnapshot prefs) {
  std::unique_lock lk(mu);
  account_prefs = std::move(prefs);
}

domain::WorkspaceUIModel WorkspaceCore::UI() const {
  std::shared_lock lk(mu);
  return ui;
}

domain::WorkspaceUIModel WorkspaceCore::ChangeUI(const std::function<void(domain::WorkspaceUIModel&)>& change) {
  std::unique_lock lk(mu);
  change(ui);
  return ui;
}

void WorkspaceCore::LoadUI(std::optional<domain::WorkspaceUIModel> stored, const domain::WorkspaceUIModel& fallback) {
  std::unique_lock lk(mu);
  if (stored) ui = std::move(*stored);
  // The test is on the layout now in place, not on `stored`: with nothing stored, a `ui` that
  // already has a workspace id is kept.
  if (ui.WorkspaceID.empty()) ui = fallback;
}

// Clones -----------------------------------------------------------------------

void WorkspaceCore::PutClone(const std::string& clone_actor_id, CloneState state) {
  std::lock_guard lk(clone_mu);
  clones[clone_actor_id] = std::move(state);
}

bool WorkspaceCore::EraseClone(const std::string& clone_actor_id) {
  std::lock_guard lk(clone_mu);
  return clones.erase(clone_actor_id) > 0;
}

void WorkspaceCore::MoveClone(const std::string& from, const std::string& to, CloneState state) {
  std::lock_guard lk(clone_mu);
  // Erasing comes before storing so that a move with `from` equal to `to` still ends with the new
  // record. A missing `from` is no error, and a record already under `to` is overwritten.
  clones.erase(from);
  clones[to] = std::move(state);
}

bool WorkspaceCore::AdvanceClone(const std::string& clone_actor_id, bool more) {
  std::lock_guard lk(clone_mu);
  auto it = clones.find(clone_actor_id);
  if (it == clones.end()) return false;
  if (more) {
    it->second.PendingHistory = true;
  } else {
    clones.erase(it);
  }
  return true;
}

void WorkspaceCore::ReplaceClones(std::map<std::string, CloneState> list) {
  std::lock_guard lk(clone_mu);
  clones = std::move(list);
}

// Deletions ----------------------------------------------------------------------

std::vector<ClaimedTeardown> WorkspaceCore::ClaimTeardowns(const std::vector<domain::AgentRef>& list, zb::Time now) {
  std::vector<ClaimedTeardown> out;
  std::unique_lock lk(deletion_mu);
  for (const domain::AgentRef& a : list) {
    // The lookup creates a false mark for an agent not seen before. An agent listed twice is
    // claimed once, as the second pass finds the mark set by the first.
    if (deletions.in_flight[a.ID]) continue;
    // Counts from zero, so the first claim carries 1. SettleTeardown and ResetTeardowns leave the
    // counter alone, which lets a later claim be told from an earlier one.
    const std::uint64_t generation = ++deletions.generation[a.ID];
    deletions.in_flight[a.ID] = true;
    deletions.in_flight_since[a.ID] = now;
    out.push_back(ClaimedTeardown{a, generation});
  }
  return out;
}

TeardownSettled WorkspaceCore::SettleTeardown(const std::string& agent_id, std::uint64_t generation,
                                              const std::optional<std::string>& failure) {
  std::unique_lock lk(deletion_mu);
  // Example: claim 1 runs too long, IdleTeardowns clears its mark, and claim 2 is given out. When
  // claim 1 reports at last, 2 != 1 makes it stale and the marks of claim 2 survive. An agent with
  // no generation entry is settled normally.
  if (auto g = deletions.generation.find(agent_id); g != deletions.generation.end() && g->second != generation) {
    return TeardownSettled{.stale = true};
  }
  deletions.in_flight.erase(agent_id);
  deletions.in_flight_since.erase(agent_id);
  if (!failure) {
    deletions.errors.erase(agent_id);
    deletions.attempts.erase(agent_id);
    return {};
  }
  deletions.errors[agent_id] = *failure;
  // A missing count starts at zero, so the first failure returns 1 and the next 2, until a success
  // or ResetTeardowns removes the count.
  return TeardownSettled{.attempts = ++deletions.attempts[agent_id]};
}

std::vector<domain::AgentRef> WorkspaceCore::IdleTeardowns(const std::vector<domain::AgentRef>& candidates,
                                                           zb::Time now, std::chrono::nanoseconds stale_after,
                                                           std::optional<std::int64_t> max_attempts,
                                                           std::vector<std::string>* cleared) {
  std::vector<domain::AgentRef> out;
  // Exclusive although this looks like a query: the map lookups below may insert entries, and
  // stale marks may be erased.
  std::unique_lock lk(deletion_mu);
  for (const domain::AgentRef& a : candidates) {
    // Looked up as the stored maps always were: an agent asked about gets
    // its entries.
    if (max_attempts && deletions.attempts[a.ID] >= *max_attempts) continue;
    if (deletions.in_flight[a.ID]) {
      auto since = deletions.in_flight_since.find(a.ID);
      // A teardown running for exactly `stale_after` still counts as running. A mark without a
      // start time counts as stale.
      if (since != deletions.in_flight_since.end() && now.Sub(since->second) <= stale_after) continue;
      // Without `max_attempts` the stale mark stays, so the agent is returned here but
      // ClaimTeardowns would still skip it.
      if (max_attempts) {
        deletions.in_flight.erase(a.ID);
        deletions.in_flight_since.erase(a.ID);
        if (cleared) cleared->push_back(a.ID);
      }
    }
    out.push_back(a);
  }
  return out;
}

void WorkspaceCore::ResetTeardowns(const std::vector<std::string>& marked_ids) {
  std::unique_lock lk(deletion_mu);
  deletions.in_flight.clear();
  deletions.in_flight_since.clear();
  // Recorded errors are kept, so the last failure stays readable after the attempts start over.
  for (const std::string& id : marked_ids) deletions.attempts.erase(id);
}

bool WorkspaceCore::ClaimDeletionSweep() {
  std::unique_lock lk(deletion_mu);
  // Test and set happen under one lock, so of several callers at once one gets true; the others
  // get false until ReleaseDeletionSweep.
  if (deletions.sweep_scheduled) return false;
  deletions.sweep_scheduled = true;
  return true;
}

void WorkspaceCore::ReleaseDeletionSweep() {
  std::unique_lock lk(deletion_mu);
  deletions.sweep_scheduled = false;
}

void WorkspaceCore::LoadDeletionRetry(DeletionRetryState state) {
  std::unique_lock lk(deletion_mu);
  deletions.errors = std::move(state.Errors);
  deletions.attempts = std::move(state.Attempts);
}

std::vector<SubMapInstance> WorkspaceCore::SubMapInstancesSnapshot() const {
  std::shared_lock lk(sub_map_mu);
  return sub_map_instances;
}

std::vector<EventWaitRecord> WorkspaceCore::EventWaitsSnapshot() const {
  std::shared_lock lk(event_wait_mu);
  // The helper takes no lock itself, because locking a std::shared_mutex again on the thread that
  // holds it is undefined.
  return EventWaitsSnapshotLocked();
}

std::vector<EventWaitRecord> WorkspaceCore::EventWaitsSnapshotLocked() const {
  std::vector<EventWaitRecord> out;
  out.reserve(event_waits.size());
  for (const auto& [key, s] : event_waits) out.push_back(s.record);
  // The map's key order is not enough: '-' sorts before '/', so key "a-b/x" precedes "a/x", while
  // project "a" belongs before "a-b".
  std::sort(out.begin(), out.end(), [](const EventWaitRecord& a, const EventWaitRecord& b) {
    return a.ProjectID != b.ProjectID ? a.ProjectID < b.ProjectID : a.TaskCardID < b.TaskCardID;
  });
  return out;
}

std::map<std::string, EventWaitState> WorkspaceCore::EventWaitTable() const {
  std::shared_lock lk(event_wait_mu);
  return event_waits;
}

void WorkspaceCore::LoadSubMapInstances(std::vector<SubMapInstance> instances) {
  std::unique_lock lk(sub_map_mu);
  sub_map_instances = std::move(instances);
}

void WorkspaceCore::LoadScatterFanouts(std::vector<ScatterFanout> fanouts) {
  std::unique_lock lk(scatter_mu);
  scatter_fanouts = std::move(fanouts);
}

bool WorkspaceCore::ClaimScatterSweep() {
  std::unique_lock lk(scatter_mu);
  if (scatter_sweep_scheduled) return false;
  scatter_sweep_scheduled = true;
  return true;
}

void WorkspaceCore::ReleaseScatterSweep() {
  std::unique_lock lk(scatter_mu);
  scatter_sweep_scheduled = false;
}

bool WorkspaceCore::ScatterSweepScheduled() const {
  std::shared_lock lk(scatter_mu);
  return scatter_sweep_scheduled;
}

std::vector<ScatterFanout> WorkspaceCore::ScatterFanoutsSnapshot() const {
  std::shared_lock lk(scatter_mu);
  return scatter_fanouts;
}

void WorkspaceCore::LoadEventWaitRecords(const std::vector<EventWaitRecord>& records) {
  // Built and parsed before the lock is taken, so readers wait only for the final move and see
  // either the old table or the whole new one.
  std::map<std::string, EventWaitState> table;
  for (const EventWaitRecord& r : records) {
    EventWaitState s;
    s.record = r;
    if (!r.Deadline.empty()) {
      // On a parse failure `deadline` stays unset, while the record keeps its original text.
      if (zb::Result<zb::Time> t = zb::Time::ParseRFC3339(r.Deadline)) s.deadline = *t;
    }
    // Of two records with the same project and card, the later one wins.
    table.insert_or_assign(EventWaitKey(r.ProjectID, r.TaskCardID), std::move(s));
  }
  std::unique_lock lk(event_wait_mu);
  event_waits = std::move(table);
}

void WorkspaceCore::LogError(std::string_view message, const zb::Error& error) const {
  // Before the start sets the logger, the message is dropped silently.
  if (logger) logger->Error(message, {"error", error.Text()});
}

}  // namespace quillnest::workspace

// The workspace's core: what every area of the workspace shares. Its
// identity (actor id, logger, the start's context), the random source, and
// the stored state, each area under a lock of its own: the registries of
// projects, agents and agent kinds, the user's preferences and layout, and
// the bookkeeping of long-running work (clones, agent deletions, the
// workflow engine's sub-maps, event waits and scatter fan-outs). The shell
// builds it first; every wing holds a reference to it.
//
// Every handler is stateless and runs on a task of its own, so each area
// has its own lock, named beside its field. The stored state is private
// and only the core takes its locks: wings read through the
// snapshots, the small queries and the Read* views (a const view, the
// area's lock held shared for the call), and change it through the named
// operations and the Edit* views (a mutable view, the lock held
// exclusively), each taking its area's lock inside. A function given to a
// view runs under that lock: it reads or changes what it is shown and
// returns; it never calls back into the core, another actor, a save, a
// publish or a file. Every operation takes one area's lock only, so the
// core imposes no lock order of its own; a wing's own lock may be held
// around a core call, and never the other way round but for one kind: a
// leaf lock of the wing's that guards only the wing's note of what a view
// showed or changed, taken inside the view's function and held around
// nothing (the registry's touched entries, registry/registry_wing.h). No
// core lock is held
// across a store write: the savers copy, then write, under locks of their
// own (cards/cards_wing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/counted_mutex.h"
#include "pkg/actor/workspace/core/random_source.h"
#include "pkg/actor/workspace/core/records.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::workspace {

// An armed event wait of the workflow engine.
struct EventWaitState {
  EventWaitRecord record;
  std::optional<zarvo::base::Time> deadline;  // unset when none or unparsable
};

// The agent registry and the agents' run states, as a view shows them.
struct AgentsView {
  const std::vector<domain::AgentRef>& list;
  const std::map<std::string, domain::AgentRuntimeState>& runtime;
  // The "Agents" component's change counter as of this view: every counted
  // write so far is visible in it.
  std::uint64_t writes;
};
// The same, to change. An edit counts as one write of the "Agents"
// component at most: a counted edit (EditAgents) from the start, an
// uncounted one (EditAgentsUncounted) once its editor calls NoteWrite,
// which it does when it writes the list.
class AgentsEdit {
 public:
  std::vector<domain::AgentRef>& list;
  std::map<std::string, domain::AgentRuntimeState>& runtime;
  // Counts this edit as a write; a second call, or one in a counted edit,
  // counts nothing more.
  void NoteWrite();
  // Whether this edit counts as a write (so far).
  bool Counted() const { return counted_; }
  // The change counter, this edit's own write included.
  std::uint64_t Writes() const;

 private:
  friend class WorkspaceCore;
  AgentsEdit(std::vector<domain::AgentRef>& l, std::map<std::string, domain::AgentRuntimeState>& r,
             CountedSharedMutex& mu, bool counted)
      : list(l), runtime(r), mu_(mu), counted_(counted) {}
  CountedSharedMutex& mu_;
  bool counted_;
};

// The bookkeeping of agent deletions: the last failure and the attempts of
// each marked agent, which teardowns run now, since when and under which
// generation, and whether the sweep is scheduled.
struct DeletionBook {
  std::map<std::string, std::string> errors;
  std::map<std::string, std::int64_t> attempts;
  std::map<std::string, bool> in_flight;
  std::map<std::string, zarvo::base::Time> in_flight_since;
  std::map<std::string, std::uint64_t> generation;
  bool sweep_scheduled = false;
};

// A teardown the deletion bookkeeping gave out: the agent and the
// generation its result must carry.
struct ClaimedTeardown {
  domain::AgentRef agent;
  std::uint64_t generation = 0;
};

// What the bookkeeping made of a teardown's result.
struct TeardownSettled {
  bool stale = false;         // a newer teardown owns the agent: nothing changed
  std::int64_t attempts = 0;  // the failed attempts so far (0 after a success)
};

class WorkspaceCore {
 public:
  // `random`: where random bytes come from (the shell picks the system's
  // when the options name none).
  explicit WorkspaceCore(RandomSource random);
  WorkspaceCore(const WorkspaceCore&) = delete;
  WorkspaceCore& operator=(const WorkspaceCore&) = delete;
  ~WorkspaceCore();

  // Snapshots, each under its own area's lock only.
  // System projects first, each group in registry order.
  std::vector<domain::ProjectRef> MountsSnapshot() const;
  // The registry's own order.
  std::vector<domain::ProjectRef> MountsInOrder() const;
  std::vector<domain::AgentRef> AgentRegistrySnapshot() const;
  // The agent list as the store keeps it, encoded under agents_mu.
  zarvo::base::Result<std::string> EncodedAgentRegistry() const;
  std::vector<domain::AgentKindConfig> KindConfigsSnapshot() const;
  std::map<std::string, CloneState> ClonesSnapshot() const;
  DeletionRetryState DeletionRetrySnapshot() const;
  std::vector<SubMapInstance> SubMapInstancesSnapshot() const;
  // Ordered by project, then card.
  std::vector<EventWaitRecord> EventWaitsSnapshot() const;
  // The armed event waits by project "/" card.
  std::map<std::string, EventWaitState> EventWaitTable() const;
  std::vector<ScatterFanout> ScatterFanoutsSnapshot() const;

  // Mounted projects (mount_mu) ----------------------------------------------
  // Runs fn(const std::vector<ProjectRef>&) under the lock held shared.
  template <typename F>
  std::invoke_result_t<F&, const std::vector<domain::ProjectRef>&> ReadMounts(F&& fn) const {
    std::shared_lock lk(mount_mu);
    return fn(std::as_const(mounts));
  }
  // Runs fn(std::vector<ProjectRef>&) under the lock held exclusively.
  template <typename F>
  std::invoke_result_t<F&, std::vector<domain::ProjectRef>&> EditMounts(F&& fn) {
    std::unique_lock lk(mount_mu);
    return fn(mounts);
  }
  void ReplaceMounts(std::vector<domain::ProjectRef> list);
  // Records a respawned project's actor id at `index`, unless the entry
  // there is no longer the one respawned (same name and path); true when
  // recorded.
  bool SetRespawnedActorID(std::size_t index, const domain::ProjectRef& was, const std::string& actor_id);

  // The agent registry and run states (agents_mu) -------------------------------
  // Every exclusive lock counts as a change of the "Agents" component
  // except an uncounted edit's, which counts only what it notes.
  template <typename F>
  std::invoke_result_t<F&, const AgentsView&> ReadAgents(F&& fn) const {
    std::shared_lock lk(agents_mu);
    const AgentsView view{agents, agent_runtime, agents_mu.ExclusiveLocks()};
    return fn(view);
  }
  template <typename F>
  std::invoke_result_t<F&, AgentsEdit&> EditAgents(F&& fn) {
    std::unique_lock lk(agents_mu);
    AgentsEdit edit(agents, agent_runtime, agents_mu, true);
    return fn(edit);
  }
  // For an edit that may find it has nothing to write of the list (a
  // report of a state the entry already shows).
  template <typename F>
  std::invoke_result_t<F&, AgentsEdit&> EditAgentsUncounted(F&& fn) {
    UncountedLock lk(agents_mu);
    AgentsEdit edit(agents, agent_runtime, agents_mu, false);
    return fn(edit);
  }
  // The change counter, read without the lock.
  std::uint64_t AgentWrites() const { return agents_mu.ExclusiveLocks(); }
  // The first entry `match` accepts.
  std::optional<domain::AgentRef> FindAgent(const std::function<bool(const domain::AgentRef&)>& match) const;
  // Removes the first entry `match` accepts; true when one went.
  bool EraseAgent(const std::function<bool(const domain::AgentRef&)>& match);
  void ReplaceAgents(std::vector<domain::AgentRef> list);

  // Agent kinds (kind_configs_mu) --------------------------------------------
  template <typename F>
  std::invoke_result_t<F&, const std::vector<domain::AgentKindConfig>&> ReadKinds(F&& fn) const {
    std::shared_lock lk(kind_configs_mu);
    return fn(std::as_const(kind_configs));
  }
  template <typename F>
  std::invoke_result_t<F&, std::vector<domain::AgentKindConfig>&> EditKinds(F&& fn) {
    std::unique_lock lk(kind_configs_mu);
    return fn(kind_configs);
  }
  // Adds the configuration, or replaces the one of its kind.
  void PutKindConfig(const domain::AgentKindConfig& c);
  // Adds the configuration unless its kind has one; false when it had.
  bool AddKindConfig(const domain::AgentKindConfig& c);
  // Removes the kind's configuration; false when it had none.
  bool EraseKindConfig(std::string_view kind);
  void ReplaceKindConfigs(std::vector<domain::AgentKindConfig> list);

  // Preferences and layout (mu) -----------------------------------------------
  domain::AccountPreferencesSnapshot Prefs() const;
  // The preference's value, or "" when unset.
  std::string Preference(std::string_view key) const;
  // Runs `change` on the preferences under the lock and returns them as
  // it left them.
  domain::AccountPreferencesSnapshot ChangePrefs(
      const std::function<void(domain::AccountPreferencesSnapshot&)>& change);
  void ReplacePrefs(domain::AccountPreferencesSnapshot prefs);
  domain::WorkspaceUIModel UI() const;
  domain::WorkspaceUIModel ChangeUI(const std::function<void(domain::WorkspaceUIModel&)>& change);
  // Takes the stored layout when one was read; a layout without a
  // workspace id (none stored, or an empty one) becomes `fallback`.
  void LoadUI(std::optional<domain::WorkspaceUIModel> stored, const domain::WorkspaceUIModel& fallback);

  // Clone records (clone_mu) -----------------------------------------------
  void PutClone(const std::string& clone_actor_id, CloneState state);
  bool EraseClone(const std::string& clone_actor_id);
  // Files the record under the clone's new actor id.
  void MoveClone(const std::string& from, const std::string& to, CloneState state);
  // After a copied page: the record keeps pending while more follow and
  // goes after the last; false when there was none (nothing changed).
  bool AdvanceClone(const std::string& clone_actor_id, bool more);
  void ReplaceClones(std::map<std::string, CloneState> clones);

  // Deletion bookkeeping (deletion_mu) -----------------------------------------
  // Gives each agent whose teardown is not running one, under a new
  // generation, marked running since `now`; skips the others.
  std::vector<ClaimedTeardown> ClaimTeardowns(const std::vector<domain::AgentRef>& agents, zarvo::base::Time now);
  // Records a teardown's result unless a newer generation owns the agent:
  // it no longer runs; a success clears the agent's failure and attempts,
  // a failure (`failure` set) records its reason and counts an attempt.
  TeardownSettled SettleTeardown(const std::string& agent_id, std::uint64_t generation,
                                 const std::optional<std::string>& failure);
  // The agents among `candidates` whose teardown does not run, or ran
  // longer than `stale_after`. With `max_attempts` set, those with that many
  // failed attempts are left out and a stale teardown's mark is cleared;
  // `cleared` gets their ids.
  std::vector<domain::AgentRef> IdleTeardowns(const std::vector<domain::AgentRef>& candidates, zarvo::base::Time now,
                                              std::chrono::nanoseconds stale_after,
                                              std::optional<std::int64_t> max_attempts = std::nullopt,
                                              std::vector<std::string>* cleared = nullptr);
  // A start: no teardown runs, and each marked agent has fresh attempts.
  void ResetTeardowns(const std::vector<std::string>& marked_ids);
  // The deletion sweep's one pending wake-up, as the scatter sweep's.
  bool ClaimDeletionSweep();
  void ReleaseDeletionSweep();
  template <typename F>
  std::invoke_result_t<F&, const DeletionBook&> ReadDeletions(F&& fn) const {
    std::shared_lock lk(deletion_mu);
    return fn(std::as_const(deletions));
  }
  template <typename F>
  std::invoke_result_t<F&, DeletionBook&> EditDeletions(F&& fn) {
    std::unique_lock lk(deletion_mu);
    return fn(deletions);
  }
  void LoadDeletionRetry(DeletionRetryState state);

  // Replaces the event-wait table with the stored records (a deadline that
  // does not parse is none).
  void LoadEventWaitRecords(const std::vector<EventWaitRecord>& records);
  // Replaces the sub-map instances with the stored ones.
  void LoadSubMapInstances(std::vector<SubMapInstance> instances);
  // Replaces the scatter fan-outs with the stored ones.
  void LoadScatterFanouts(std::vector<ScatterFanout> fanouts);
  // The scatter sweep's one pending wake-up: Claim marks it scheduled and
  // answers false when it already was; Release clears the mark.
  bool ClaimScatterSweep();
  void ReleaseScatterSweep();
  bool ScatterSweepScheduled() const;

  // Logs `message` with the error once the logger is set.
  void LogError(std::string_view message, const zarvo::base::Error& error) const;

  // Identity, written once by the start (OnInit, OnStart) before any
  // handler runs, then read only.
  const RandomSource random;
  std::string actor_id;
  wendrel::actor::LoggerPtr logger;
  // The start's context: emitters and self-calls of background work.
  wendrel::actor::ContextPtr lifecycle_ctx;
  // The clone copies running now; the shell waits for them before its
  // wings and this core go.
  wendrel::concurrency::WaitGroup clone_jobs;

 private:
  // REQUIRES: event_wait_mu held.
  std::vector<EventWaitRecord> EventWaitsSnapshotLocked() const;

  std::vector<domain::ProjectRef> mounts;  // component "Mounts"; guarded by mount_mu
  mutable std::shared_mutex mount_mu;
  std::vector<domain::AgentRef> agents;                            // component "Agents"; guarded by agents_mu
  std::map<std::string, domain::AgentRuntimeState> agent_runtime;  // guarded by agents_mu
  // Counts its exclusive locks (and an uncounted edit's NoteWrite): the
  // "Agents" component's change counter.
  mutable CountedSharedMutex agents_mu;
  std::vector<domain::AgentKindConfig> kind_configs;  // component "AgentKindConfigs"; guarded by kind_configs_mu
  mutable std::shared_mutex kind_configs_mu;
  domain::WorkspaceUIModel ui;                       // component "UI"; guarded by mu
  domain::AccountPreferencesSnapshot account_prefs;  // guarded by mu
  mutable std::shared_mutex mu;
  std::map<std::string, CloneState> clones;  // guarded by clone_mu
  mutable std::mutex clone_mu;
  DeletionBook deletions;  // guarded by deletion_mu
  mutable std::shared_mutex deletion_mu;
  std::vector<SubMapInstance> sub_map_instances;  // guarded by sub_map_mu
  mutable std::shared_mutex sub_map_mu;
  std::map<std::string, EventWaitState> event_waits;  // guarded by event_wait_mu; key project "/" card
  mutable std::shared_mutex event_wait_mu;
  std::vector<ScatterFanout> scatter_fanouts;  // guarded by scatter_mu
  bool scatter_sweep_scheduled = false;        // guarded by scatter_mu
  mutable std::shared_mutex scatter_mu;
};

}  // namespace quillnest::workspace

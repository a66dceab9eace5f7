// The workspace's core: what every area of the workspace shares. Its
// identity (actor id, logger, the start's context), the random source, and
// the stored state, each area under a lock of its own: the registries of
// projects, agents and agent kinds, the user's preferences and layout, and
// the bookkeeping of long-running work (clones, agent deletions, the
// workflow engine's sub-maps, event waits and scatter fan-outs). The shell
// builds it first; every wing holds a reference to it, or to the fields
// it is given.
//
// Every handler is stateless and runs on a task of its own, so each area
// has its own lock, named beside its field. Where two are held at once the
// order is mu before kind_configs_mu, the registry wing's agent_list_mu_
// before agents_mu and kind_configs_mu, and agents_mu before mount_mu and
// before kind_configs_mu; agents_mu and deletion_mu are never held
// together. No lock is held across a call to another actor;
// clone_persist_mu is the only one held across a store write. Most fields
// are still public: the wings and the documents read and write them under
// their locks. The workflow engine's bookkeeping (event waits, scatter
// fan-outs) is private: only the core takes its locks, inside the
// operations below, and so are the workflow engine's sub-map instances.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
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
  std::vector<domain::AgentRef> AgentRegistrySnapshot() const;
  // The agent list as the store keeps it, encoded under agents_mu.
  zarvo::base::Result<std::string> EncodedAgentRegistry() const;
  std::vector<domain::AgentKindConfig> KindConfigsSnapshot() const;
  std::map<std::string, CloneState> ClonesSnapshot();
  DeletionRetryState DeletionRetrySnapshot() const;
  std::vector<SubMapInstance> SubMapInstancesSnapshot() const;
  // Ordered by project, then card.
  std::vector<EventWaitRecord> EventWaitsSnapshot() const;
  // The armed event waits by project "/" card.
  std::map<std::string, EventWaitState> EventWaitTable() const;
  std::vector<ScatterFanout> ScatterFanoutsSnapshot() const;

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

  std::vector<domain::ProjectRef> mounts;  // component "Mounts"; guarded by mount_mu
  mutable std::shared_mutex mount_mu;
  std::vector<domain::AgentRef> agents;                            // component "Agents"; guarded by agents_mu
  std::map<std::string, domain::AgentRuntimeState> agent_runtime;  // guarded by agents_mu
  // Counts its exclusive locks: the "Agents" component's change counter.
  mutable CountedSharedMutex agents_mu;
  std::vector<domain::AgentKindConfig> kind_configs;  // component "AgentKindConfigs"; guarded by kind_configs_mu
  mutable std::shared_mutex kind_configs_mu;
  domain::WorkspaceUIModel ui;                       // component "UI"; guarded by mu
  domain::AccountPreferencesSnapshot account_prefs;  // guarded by mu
  mutable std::shared_mutex mu;
  std::map<std::string, CloneState> clones;  // guarded by clone_persist_mu
  std::mutex clone_persist_mu;
  // The clone copies running now; the shell waits for them before its
  // wings and this core go.
  wendrel::concurrency::WaitGroup clone_jobs;
  std::map<std::string, std::string> deletion_errors;                 // guarded by deletion_mu
  std::map<std::string, std::int64_t> deletion_attempts;              // guarded by deletion_mu
  std::map<std::string, bool> deletion_in_flight;                     // guarded by deletion_mu
  std::map<std::string, zarvo::base::Time> deletion_in_flight_since;  // guarded by deletion_mu
  std::map<std::string, std::uint64_t> deletion_generation;           // guarded by deletion_mu
  bool deletion_sweep_scheduled = false;                              // guarded by deletion_mu
  mutable std::shared_mutex deletion_mu;

 private:
  // REQUIRES: event_wait_mu held.
  std::vector<EventWaitRecord> EventWaitsSnapshotLocked() const;

  std::vector<SubMapInstance> sub_map_instances;  // guarded by sub_map_mu
  mutable std::shared_mutex sub_map_mu;
  std::map<std::string, EventWaitState> event_waits;  // guarded by event_wait_mu; key project "/" card
  mutable std::shared_mutex event_wait_mu;
  std::vector<ScatterFanout> scatter_fanouts;  // guarded by scatter_mu
  bool scatter_sweep_scheduled = false;        // guarded by scatter_mu
  mutable std::shared_mutex scatter_mu;
};

}  // namespace quillnest::workspace

// The workspace's core: the snapshots of its stored state and the
// event-wait table's load. Each snapshot copies under its own area's lock
// only.
#include "pkg/actor/workspace/core/workspace_core.h"

#include <algorithm>
#include <utility>

#include "pkg/persist/encoding.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;

namespace {

std::string EventWaitKey(std::string_view project, std::string_view card) {
  return std::string(project) + "/" + std::string(card);
}

}  // namespace

WorkspaceCore::WorkspaceCore(RandomSource random) : random(std::move(random)) {}

WorkspaceCore::~WorkspaceCore() = default;

std::vector<domain::ProjectRef> WorkspaceCore::MountsSnapshot() const {
  std::vector<domain::ProjectRef> out;
  {
    std::shared_lock lk(mount_mu);
    out = mounts;
  }
  std::stable_partition(out.begin(), out.end(), [](const domain::ProjectRef& p) { return p.System; });
  return out;
}

std::vector<domain::AgentRef> WorkspaceCore::AgentRegistrySnapshot() const {
  std::shared_lock lk(agents_mu);
  return agents;
}

zb::Result<std::string> WorkspaceCore::EncodedAgentRegistry() const {
  std::shared_lock lk(agents_mu);
  return persist::Encode(zarvo::transport::ConstValueRef::Of(agents));
}

std::vector<domain::AgentKindConfig> WorkspaceCore::KindConfigsSnapshot() const {
  std::shared_lock lk(kind_configs_mu);
  return kind_configs;
}

std::map<std::string, CloneState> WorkspaceCore::ClonesSnapshot() {
  std::lock_guard lk(clone_persist_mu);
  return clones;
}

DeletionRetryState WorkspaceCore::DeletionRetrySnapshot() const {
  std::shared_lock lk(deletion_mu);
  return DeletionRetryState{deletion_errors, deletion_attempts};
}

std::vector<SubMapInstance> WorkspaceCore::SubMapInstancesSnapshot() const {
  std::shared_lock lk(sub_map_mu);
  return sub_map_instances;
}

std::vector<EventWaitRecord> WorkspaceCore::EventWaitsSnapshot() const {
  std::shared_lock lk(event_wait_mu);
  return EventWaitsSnapshotLocked();
}

std::vector<EventWaitRecord> WorkspaceCore::EventWaitsSnapshotLocked() const {
  std::vector<EventWaitRecord> out;
  out.reserve(event_waits.size());
  for (const auto& [key, s] : event_waits) out.push_back(s.record);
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
  std::map<std::string, EventWaitState> table;
  for (const EventWaitRecord& r : records) {
    EventWaitState s;
    s.record = r;
    if (!r.Deadline.empty()) {
      if (zb::Result<zb::Time> t = zb::Time::ParseRFC3339(r.Deadline)) s.deadline = *t;
    }
    table.insert_or_assign(EventWaitKey(r.ProjectID, r.TaskCardID), std::move(s));
  }
  std::unique_lock lk(event_wait_mu);
  event_waits = std::move(table);
}

void WorkspaceCore::LogError(std::string_view message, const zb::Error& error) const {
  if (logger) logger->Error(message, {"error", error.Text()});
}

}  // namespace quillnest::workspace

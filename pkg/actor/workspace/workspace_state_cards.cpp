// The savers of single documents, their logging wrappers, and the snapshots
// every save writes from. Each snapshot copies under its own area's lock
// only; no saver holds a lock across the write except the clones saver.
#include <algorithm>

#include "pkg/actor/workspace/workspace.h"
#include "pkg/persist/encoding.h"

namespace quillnest::workspace {

// Snapshots -----------------------------------------------------------------------

std::vector<domain::ProjectRef> Actor::MountsSnapshot() const {
  std::vector<domain::ProjectRef> out;
  {
    std::shared_lock lk(mount_mu_);
    out = mounts_;
  }
  // System projects first, each group in registry order.
  std::stable_partition(out.begin(), out.end(), [](const domain::ProjectRef& p) { return p.System; });
  return out;
}

std::vector<domain::AgentRef> Actor::AgentRegistrySnapshot() const {
  std::shared_lock lk(agents_mu_);
  return agents_;
}

Result<std::string> Actor::EncodedAgentRegistry() const {
  std::shared_lock lk(agents_mu_);
  return persist::Encode(zarvo::transport::ConstValueRef::Of(agents_));
}

std::vector<domain::AgentKindConfig> Actor::KindConfigsSnapshot() const {
  std::shared_lock lk(kind_configs_mu_);
  return kind_configs_;
}

std::map<std::string, CloneState> Actor::ClonesSnapshot() {
  std::lock_guard lk(clone_persist_mu_);
  return clones_;
}

DeletionRetryState Actor::DeletionRetrySnapshot() const {
  std::shared_lock lk(deletion_mu_);
  return DeletionRetryState{deletion_errors_, deletion_attempts_};
}

std::vector<SubMapInstance> Actor::SubMapInstancesSnapshot() const {
  std::shared_lock lk(sub_map_mu_);
  return sub_map_instances_;
}

std::vector<EventWaitRecord> Actor::EventWaitsSnapshot() const {
  std::shared_lock lk(event_wait_mu_);
  return EventWaitsSnapshotLocked();
}

std::vector<ScatterFanout> Actor::ScatterFanoutsSnapshot() const {
  std::shared_lock lk(scatter_mu_);
  return scatter_fanouts_;
}

// Savers --------------------------------------------------------------------------

Status Actor::SaveMountsCard() {
  if (Status st = RefuseUnread(Card::kMounts); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  const std::vector<domain::ProjectRef> mounts = MountsSnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kMounts), mounts)});
}

void Actor::SaveMountsOrLog() {
  if (Status st = SaveMountsCard(); !st) LogError("workspace: save mounts card failed", st.error());
}

Status Actor::SaveAgentKindConfigsCard() {
  if (Status st = RefuseUnread(Card::kKinds); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  const std::vector<domain::AgentKindConfig> kinds = KindConfigsSnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kKinds), kinds)});
}

void Actor::SaveAgentKindConfigsOrLog() {
  if (Status st = SaveAgentKindConfigsCard(); !st) LogError("workspace: save agent kind configs card failed", st.error());
}

Status Actor::SaveAccountPrefsCardLocked() {
  if (Status st = RefuseUnread(Card::kPrefs); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  if (Status st = SaveDocs({persist::Doc::Of(DocName(Card::kPrefs), account_prefs_)}); !st) return st;
  WriteBootThemeCacheFrom(account_prefs_);
  return {};
}

void Actor::SaveAccountPrefsOrLogLocked() {
  if (Status st = SaveAccountPrefsCardLocked(); !st) LogError("workspace: save account prefs card failed", st.error());
}

Status Actor::SaveUICardLocked() {
  if (Status st = RefuseUnread(Card::kUI); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  return SaveDocs({persist::Doc::Of(DocName(Card::kUI), ui_)});
}

void Actor::SaveUIOrLogLocked() {
  if (Status st = SaveUICardLocked(); !st) LogError("workspace: save ui card failed", st.error());
}

Status Actor::SaveDeletionRetryCard() {
  if (Status st = RefuseUnread(Card::kDeletion); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  const DeletionRetryState deletion = DeletionRetrySnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kDeletion), deletion)});
}

void Actor::SaveDeletionRetryOrLog() {
  if (Status st = SaveDeletionRetryCard(); !st) LogError("workspace: save deletion retry card failed", st.error());
}

Status Actor::SaveSubMapInstancesSnapshot(const std::vector<SubMapInstance>& list) {
  if (Status st = RefuseUnread(Card::kSubMaps); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  return SaveDocs({persist::Doc::Of(DocName(Card::kSubMaps), list)});
}

Status Actor::SaveEventWaitsSnapshot(const std::vector<EventWaitRecord>& list) {
  if (Status st = RefuseUnread(Card::kEventWaits); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  return SaveDocs({persist::Doc::Of(DocName(Card::kEventWaits), list)});
}

Status Actor::SaveScatterFanoutsSnapshot(const std::vector<ScatterFanout>& list) {
  if (Status st = RefuseUnread(Card::kScatter); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  return SaveDocs({persist::Doc::Of(DocName(Card::kScatter), list)});
}

}  // namespace quillnest::workspace

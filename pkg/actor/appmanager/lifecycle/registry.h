// What an app's lifecycle needs of the registry it runs in: the tables
// under the registry's mutex, the document write, the audit trail, the
// lifecycle events, the per-app locks and the protocol manager. The actor
// implements it; the lifecycle holds a reference and nothing else of it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/appmanager/state/records.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/domain/gen/app.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"

namespace quillnest::protocol {
class Manager;
}  // namespace quillnest::protocol

namespace quillnest::appmanager::lifecycle {

// The tables a lifecycle step reads and writes; valid only while Mu() is
// held.
struct Tables {
  state::ManifestTable& apps;
  state::RecordTable& records;
  std::map<std::string, std::string>& children;                  // app id -> child actor id or "pluginhost"
  std::map<std::string, std::string>& plugin_agent_surface_ids;  // app id, NUL, slot -> agent id
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Guards every table; held only for short sections, never across a call
  // to another actor, a document write or a per-app lock wait.
  virtual std::mutex& Mu() = 0;
  virtual Tables TablesLocked() = 0;  // REQUIRES: Mu() held
  // The free-agent policy of a manifest, bound or unbound.
  virtual void BindFreeAgentPolicyLocked(const domain::AppManifest& manifest) = 0;    // REQUIRES: Mu() held
  virtual void UnbindFreeAgentPolicyLocked(const domain::AppManifest& manifest) = 0;  // REQUIRES: Mu() held

  // Writes the document from the tables as they stand.
  virtual zarvo::base::Status Save() = 0;
  virtual void Audit(appbinding::AuditRecord record) = 0;
  virtual void AuditLifecycle(const std::string& app_id, std::string_view action, std::string reason) = 0;
  virtual void EmitLifecycle(const wendrel::actor::PureContextPtr& ctx, std::string kind, const std::string& app_id,
                             std::string runtime, std::string state, std::string version, std::string error) = 0;
  // Takes the app's own lock and gives the function that releases it.
  // Never called with Mu() held.
  virtual std::function<void()> LockApp(const std::string& app_id) = 0;
  // The manifest with its bundle permissions expanded.
  virtual zarvo::base::Result<domain::AppManifest> LoadAuthManifest(const domain::AppManifest& manifest) = 0;
  // Null when the program runs without one.
  virtual protocol::Manager* Protocol() = 0;
  // Registers the record's schemas (descriptors or manifest references).
  virtual zarvo::base::Status RegisterRecordProtocol(const state::AppRecord& record) = 0;
  virtual appbinding::Registry& Bindings() = 0;
  virtual wendrel::actor::LoggerPtr Log() = 0;

  // Plug-in processes and views --------------------------------------------
  // A lifecycle event that carries the app's generation (a route switched
  // or re-attached).
  virtual void EmitLifecycleGeneration(const wendrel::actor::PureContextPtr& ctx, std::string kind,
                                       const std::string& app_id, std::string runtime, std::string state,
                                       std::string version, std::int64_t generation, std::string error) {
    (void)generation;
    EmitLifecycle(ctx, std::move(kind), app_id, std::move(runtime), std::move(state), std::move(version),
                  std::move(error));
  }
  // The free-agent policy stored under that key (app id, NUL, agent id or
  // "*"); none when there is none.
  virtual std::optional<appbinding::FreeAgentPolicy> FreeAgentPolicyLocked(
      const std::string& key) {  // REQUIRES: Mu() held
    (void)key;
    return std::nullopt;
  }
  // Removal and reload --------------------------------------------------------
  // The native plug-ins whose reload is past its security check and not yet
  // finished; never stored. Null in a registry that reloads nothing.
  virtual std::set<std::string>* ReloadingAppsLocked() { return nullptr; }  // REQUIRES: Mu() held
  // True while a reload of the app is in flight: work that would move the
  // app's backend or routes under it (a process-state report) waits for
  // the reload to settle them.
  bool ReloadInFlight(const std::string& app_id) {
    std::lock_guard lk(Mu());
    const std::set<std::string>* reloading = ReloadingAppsLocked();
    return reloading && reloading->contains(app_id);
  }
  // The native reloads between their two phases, stored with the document.
  // Null in a registry that reloads nothing.
  virtual state::PendingReloadTable* PendingReloadsLocked() { return nullptr; }  // REQUIRES: Mu() held
  // Writes the document with these two tables in place of the live ones
  // (the rest as it stands): a removal is on disk before memory forgets.
  virtual zarvo::base::Status SaveTables(const state::ManifestTable& apps, const state::RecordTable& records) {
    (void)apps;
    (void)records;
    return Save();
  }
  // Forgets every view session of the app.
  virtual void DropAppSessionsLocked(const std::string& app_id) { (void)app_id; }  // REQUIRES: Mu() held
  // Removes the app's folder in the asset side store; errors are ignored.
  virtual void RemoveAppAssetDir(const std::string& app_id) { (void)app_id; }
  // The apps whose manifests name the app as a dependency, by id.
  virtual std::vector<std::string> DependentsOf(const std::string& app_id) {
    (void)app_id;
    return {};
  }
  // A lifecycle event that carries the app's generation.
  virtual void EmitLifecycleGeneration(const wendrel::actor::PureContextPtr& ctx, std::string kind,
                                       const std::string& app_id, std::string runtime, std::string state,
                                       std::string version, std::int64_t generation) {
    (void)generation;
    EmitLifecycle(ctx, std::move(kind), app_id, std::move(runtime), std::move(state), std::move(version), "");
  }
  // Fills the audit record's agent, role and project from the call's
  // identity and the agent the request names.
  virtual void StampCaller(const wendrel::actor::PureContextPtr& ctx, const std::string& agent_id,
                           appbinding::AuditRecord& record) {
    (void)ctx;
    record.AgentID = agent_id;
  }
};

}  // namespace quillnest::appmanager::lifecycle

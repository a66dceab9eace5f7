// The registry's state and the operations its handlers share: the tables
// under `mu`, the document writes, the audit ring, the events, the restore
// sequence and the queries. Only the registry's own sources include it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/appmanager.h"
#include "pkg/actor/appmanager/installer/installer.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/actor/appmanager/lifecycle/reload.h"
#include "pkg/actor/appmanager/lifecycle/removal.h"
#include "pkg/actor/appmanager/state/assets.h"
#include "pkg/actor/appmanager/state/audit.h"
#include "pkg/actor/appmanager/state/records.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/appmanager_component.h"
#include "pkg/domain/gen/appmanager_dev_icons.h"
#include "pkg/persist/document/document.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"

namespace quillnest::protocol {
class Manager;
}  // namespace quillnest::protocol
namespace quillnest::vault {
class KeyVault;
}  // namespace quillnest::vault

namespace quillnest::appmanager {

namespace access {
class Access;
}  // namespace access
namespace devloop {
class DevLoop;
}  // namespace devloop

// Who a call acts for, after the runtime's caller identity was applied.
struct CallerIdentity {
  std::string AgentID;
  std::string Role;
  std::string ProjectID;
  std::string WorkspaceID;  // kept only for callers without a runtime identity
};

// The claimed values, overridden by the identity the runtime attached to
// the call: its subject replaces the agent, its role the role, and the
// workspace is cleared. Without such an identity a claimed role is no
// identity at all and is dropped; agent, project and workspace stand.
CallerIdentity ResolveCallerWorkspace(const wendrel::actor::PureContextPtr& ctx, std::string agent_id, std::string role,
                                      std::string project_id, std::string workspace_id);
// The first callable of the manifest with exactly that id.
zarvo::base::Result<domain::AppCallableDescriptor> LookupCallable(const domain::AppManifest& manifest,
                                                                  std::string_view callable_id);
// The status of an app from its manifest and record (dependencies and
// dependents left empty).
domain::AppStatus StatusFromRecord(const domain::AppManifest& manifest, const state::AppRecord& record);

// The key of an app's free-agent policy for one agent ("*": every agent).
std::string FreeAgentKey(std::string_view app_id, std::string_view agent_id);

// Runs a restore step; a fault in it is logged with the step's name, its
// value and stack, and the sequence goes on.
void RecoverStep(const wendrel::actor::LoggerPtr& log, std::string_view step, const std::function<void()>& fn);
// The function's error, a fault turned into "appmanager: restore panicked: ...".
zarvo::base::Status RunGuarded(const std::function<zarvo::base::Status()>& fn);

struct Actor::Impl : std::enable_shared_from_this<Impl>, lifecycle::Registry {
  Options options;
  std::atomic<bool> state_loaded{false};
  std::string actor_id;
  std::string session_key;  // drawn at every start; never stored
  wendrel::actor::LoggerPtr log;
  wendrel::actor::ContextPtr ctx;  // the start's: events are published through it

  // Set in OnInit, before any handler runs; read-only afterwards.
  std::shared_ptr<vault::KeyVault> vault;
  std::shared_ptr<protocol::Manager> protocol;  // null without the resource

  // Guards the store handle and the document; writes of the document take
  // turns under it. Taken before `mu`.
  std::mutex save_mu;
  std::shared_ptr<persist::Persist> store;  // guarded by save_mu
  // Made with the store once the actor's id is known; guarded by save_mu.
  std::unique_ptr<persist::document::Document> doc;

  std::mutex mu;
  state::ManifestTable apps;                                      // guarded by mu
  state::RecordTable records;                                     // guarded by mu
  state::PendingReloadTable pending_reloads;                      // guarded by mu
  std::map<std::string, appbinding::FreeAgentPolicy> free_agent;  // guarded by mu
  std::map<std::string, std::string> plugin_agent_surface_ids;    // guarded by mu
  std::map<std::string, std::string> children;                    // guarded by mu
  std::set<std::string> reloading_apps;                           // guarded by mu
  std::string export_sig_key;                                     // guarded by mu
  state::AuditRing audit;                                         // guarded by mu
  // Set while a write of a filled audit batch is queued and has not begun:
  // batches filled meanwhile ride on that write.
  std::atomic<bool> audit_flush_queued{false};
  // When the last such write began (steady clock, nanoseconds): batches
  // filled faster than kAuditFlushEvery are written together.
  std::atomic<std::int64_t> audit_flushed_at{0};
  state::GeneratedManifestTable generated_manifests;  // guarded by mu
  std::uint64_t apps_revision = 0;                    // guarded by mu

  appbinding::Registry bindings;  // its own lock

  // Registration, runtimes, native load and unload, app agents; made in
  // OnInit, before any handler runs.
  std::unique_ptr<lifecycle::Lifecycle> lifecycle;
  // Package installs and registration previews over that lifecycle; made
  // right after it.
  std::unique_ptr<installer::Installer> installer;
  // View sessions, route tokens, invocations, app events and the audit
  // query; made in OnInit once the session key is drawn.
  std::shared_ptr<access::Access> access;
  // The developer loop's calls over the generation records; made in
  // OnInit, before any handler runs.
  std::shared_ptr<devloop::DevLoop> devloop;
  // Unregistration with its clean-up, and reload in place; made in OnInit
  // right after the lifecycle.
  std::unique_ptr<lifecycle::Removal> removal;
  std::unique_ptr<lifecycle::Reloads> reloads;

  // A per-app lock is a semaphore, not a mutex: the operation that takes
  // it may end (and release it) on another thread than the one it began on.
  std::mutex app_locks_mu;
  std::map<std::string, std::shared_ptr<std::binary_semaphore>> app_locks;  // guarded by app_locks_mu

  // State -------------------------------------------------------------------
  zarvo::base::Status OpenStore();  // REQUIRES: save_mu held
  state::AssetStore AssetStoreOf(const std::shared_ptr<persist::Persist>& s) const;
  zarvo::base::Status SaveState(const state::ManifestTable* apps_override = nullptr,
                                const state::RecordTable* records_override = nullptr);
  zarvo::base::Status LoadDocument(const state::WarnSink& warn, bool for_init);
  void RecordAudit(appbinding::AuditRecord record);
  // Writes the document for the audit records that filled a batch.
  void FlushAudit();
  void BindFreeAgentPolicy(const domain::AppManifest& manifest);    // REQUIRES: mu held
  void UnbindFreeAgentPolicy(const domain::AppManifest& manifest);  // REQUIRES: mu held
  // The Ed25519 key that signs exported packages (seed and public key, 64
  // bytes), made and written once when the stored one is not a key.
  zarvo::base::Result<std::string> ExportSigningKey();

  // Events ------------------------------------------------------------------
  zarvo::base::Status EmitAppEvent(const wendrel::actor::PureContextPtr& c, const std::string& app_id,
                                   std::string event, zarvo::schema::Bytes payload, std::string sender);
  void EmitLifecycleEvent(const wendrel::actor::PureContextPtr& c, std::string kind, const std::string& app_id,
                          std::string runtime, std::string state, std::string version, std::int64_t generation,
                          std::string error);
  void ForwardHostEvent(const wendrel::actor::PureContextPtr& c, std::string_view kind,
                        const zarvo::schema::Any& value);

  // Restore -----------------------------------------------------------------
  void RunRestoreSequence(const wendrel::actor::ContextPtr& c);
  void FailRestoredApp(const wendrel::actor::PureContextPtr& c, const std::string& app_id,
                       const zarvo::base::Error& error, state::AppRecord record);
  // A script app whose registration was cut after its record was written
  // as starting and before it ran: once the restore started it, its record
  // says running, as the registration would have left it.
  void FinishCutRegistration(const wendrel::actor::PureContextPtr& c, const std::string& app_id);
  void ActivateDeferredGeneration(const wendrel::actor::PureContextPtr& c, const std::string& app_id,
                                  bool was_restart_pending, const state::AppRecord& record);
  void ReregisterProtocolDescriptors(const wendrel::actor::PureContextPtr& c);
  void StopRestoredRuntime(const wendrel::actor::PureContextPtr& c, const std::string& app_id,
                           const std::string& runtime_ref);

  // What the lifecycle needs of the registry ----------------------------------
  std::mutex& Mu() override { return mu; }
  lifecycle::Tables TablesLocked() override { return {apps, records, children, plugin_agent_surface_ids}; }
  void BindFreeAgentPolicyLocked(const domain::AppManifest& m) override { BindFreeAgentPolicy(m); }
  void UnbindFreeAgentPolicyLocked(const domain::AppManifest& m) override { UnbindFreeAgentPolicy(m); }
  zarvo::base::Status Save() override;
  void Audit(appbinding::AuditRecord record) override { RecordAudit(std::move(record)); }
  void AuditLifecycle(const std::string& app_id, std::string_view action, std::string reason) override;
  void EmitLifecycle(const wendrel::actor::PureContextPtr& c, std::string kind, const std::string& app_id,
                     std::string runtime, std::string state, std::string version, std::string error) override {
    EmitLifecycleEvent(c, std::move(kind), app_id, std::move(runtime), std::move(state), std::move(version), 0,
                       std::move(error));
  }
  // Takes the app's own lock (waiting for it) and gives the function that
  // releases it; calling that more than once releases once. Never called
  // with `mu` held: the order is per-app lock, then `mu`.
  std::function<void()> LockApp(const std::string& app_id) override;
  // A copy of the manifest with its bundle permissions expanded into the
  // exact callable permissions, checked against the registered apps.
  zarvo::base::Result<domain::AppManifest> LoadAuthManifest(const domain::AppManifest& manifest) override;
  protocol::Manager* Protocol() override { return protocol.get(); }
  zarvo::base::Status RegisterRecordProtocol(const state::AppRecord& record) override;
  appbinding::Registry& Bindings() override { return bindings; }
  wendrel::actor::LoggerPtr Log() override { return log; }
  // Plug-in processes and views.
  void EmitLifecycleGeneration(const wendrel::actor::PureContextPtr& c, std::string kind, const std::string& app_id,
                               std::string runtime, std::string state, std::string version, std::int64_t generation,
                               std::string error) override {
    EmitLifecycleEvent(c, std::move(kind), app_id, std::move(runtime), std::move(state), std::move(version), generation,
                       std::move(error));
  }
  std::optional<appbinding::FreeAgentPolicy> FreeAgentPolicyLocked(const std::string& key) override {
    auto it = free_agent.find(key);
    if (it == free_agent.end()) return std::nullopt;
    return it->second;
  }
  // Removal and reload.
  std::set<std::string>* ReloadingAppsLocked() override { return &reloading_apps; }
  state::PendingReloadTable* PendingReloadsLocked() override { return &pending_reloads; }
  zarvo::base::Status SaveTables(const state::ManifestTable& a, const state::RecordTable& r) override {
    return SaveState(&a, &r);
  }
  void DropAppSessionsLocked(const std::string& app_id) override;
  void RemoveAppAssetDir(const std::string& app_id) override;
  void EmitLifecycleGeneration(const wendrel::actor::PureContextPtr& c, std::string kind, const std::string& app_id,
                               std::string runtime, std::string state, std::string version,
                               std::int64_t generation) override {
    EmitLifecycleEvent(c, std::move(kind), app_id, std::move(runtime), std::move(state), std::move(version), generation,
                       "");
  }
  void StampCaller(const wendrel::actor::PureContextPtr& c, const std::string& agent_id,
                   appbinding::AuditRecord& record) override;

  // Queries -----------------------------------------------------------------
  domain::AppManagerListResp List();
  zarvo::base::Result<domain::AppManagerGetResp> Get(const std::string& id);
  std::vector<std::string> DependentsOf(const std::string& app_id) override;
  std::vector<std::string> DependentsOfLocked(const std::string& app_id);  // REQUIRES: mu held
  std::vector<domain::ComponentDescriptor> AppBundleDescriptors();
  zarvo::base::Result<domain::AppManagerComponentGetResp> ComponentGet(const std::string& card_id);
};

}  // namespace quillnest::appmanager

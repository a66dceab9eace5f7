// An app's lifecycle in the registry: registration from a package held in
// memory, the start of its runtime (a script app's child actor, a native
// app's route through the plug-in host), the load and unload of native
// plug-ins with their loopback backend and panel proxy, and the agents an
// app declares.
//
// Guarantees:
//   - a registration that fails a check changes nothing; one that fails
//     later leaves the state its failure table names, and never an
//     earlier runtime running beside the new one;
//   - a script app's child runs under the id its record holds, so that a
//     restart brings back exactly that actor;
//   - a native app's three backend fields are set together or cleared
//     together, and no panel route outlives the backend it points at;
//   - a dependency walk visits each app at most once, across nested loads.
//
// Concurrency: every table access is a short section under the registry's
// mutex; no section spans a call to another actor or a document write. A
// native load or unload holds the app's own lock across its plug-in host
// calls, taking it only after its dependencies are loaded, so one load
// holds at most one app lock at a time.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/actor/appmanager/lifecycle/script_app.h"
#include "pkg/actor/appmanager/packages/inventory.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "pkg/domain/gen/plugin_build.h"

namespace quillnest::appmanager::lifecycle {

// Builds an app's status from its manifest and record.
using StatusBuilder = std::function<domain::AppStatus(const domain::AppManifest&, const state::AppRecord&)>;

// Where a registration's package comes from, as the signer rule
// (signer.h) needs to know it.
struct Provenance {
  // The package's signer as found by the caller that read and verified the
  // package itself (a local install); unset: the request's PackageSig and
  // PackagePub are checked against the package hash.
  std::optional<std::string> verified_signer;
  // The developer loop's registration of a project: the project's folder,
  // not a signature, is its authority, and a project app may take any app
  // over (the origin rule), so the signer rule does not bind it.
  bool from_project = false;
};

class Lifecycle {
 public:
  Lifecycle(Registry& registry, StatusBuilder status, ScriptAppFactory script_apps, packages::Inventory inventory);

  // The whole registration pipeline. `restart_pending`: the plug-in host
  // already holds an in-process artifact of the app, so nothing starts
  // until the next host start. `in_start`: the registry itself is starting
  // (a built-in app), so a script child starts after it and is not waited
  // for, as in the restore. The signer rule is judged for the caller of
  // `ctx`, and the record keeps the package's signer.
  zarvo::base::Result<domain::AppStatus> Register(const wendrel::actor::PureContextPtr& ctx, bool restart_pending,
                                                  const domain::AppManagerRegisterReq& req, bool in_start = false,
                                                  const Provenance& provenance = {});

  // Starts the app's runtime from a copy of its record and stores the
  // record; never writes the document. `fresh`: a registration, as opposed
  // to the restore at start.
  zarvo::base::Status SpawnChild(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                                 state::AppRecord record, bool fresh, bool in_start = false);

  // Native plug-ins.
  zarvo::base::Result<domain::AppStatus> PluginLoad(const wendrel::actor::PureContextPtr& ctx,
                                                    const std::string& app_id);
  zarvo::base::Result<domain::AppStatus> PluginUnload(const wendrel::actor::PureContextPtr& ctx,
                                                      const std::string& app_id);
  // Loads the native dependencies of the app, deepest first.
  zarvo::base::Status EnsureDependenciesLoaded(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                                               const domain::AppManifest& manifest);
  zarvo::base::Status PushNativeAssets(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                                       const state::AssetMap& assets);

  // A native artifact loaded ahead of its registration (a package
  // install): the request gets the app's backend configuration, and the
  // host's answer comes back with the session secret it was given. The
  // host is called as is; the caller checks the answer.
  struct ArtifactLoad {
    zarvo::schema::Any Answer;
    std::string Secret;
  };
  zarvo::base::Result<ArtifactLoad> LoadArtifact(const wendrel::actor::PureContextPtr& ctx,
                                                 domain::PluginArtifactLoadReq req);
  // Unloads the plug-in the host holds under that id; the outcome is not
  // looked at (a clean-up after a failed install).
  void UnloadArtifact(const wendrel::actor::PureContextPtr& ctx, const std::string& plugin_id);

  // App-owned agents.
  zarvo::base::Status ReconcilePluginAgent(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id);
  void ReconcilePluginAgentsOnStart(const wendrel::actor::PureContextPtr& ctx);

  // Backend of a native app: records the listener a load reported (or
  // clears the fields), writes the document and attaches or detaches the
  // panel route.
  void CommitBackend(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id, const std::string& secret,
                     const std::string& listener);

  // Plug-in processes: a report of one process's state, and the plug-in
  // host's notice that it (re)started. Both fail only when the document
  // cannot be written; the records then stay changed in memory and
  // nothing is routed or published.
  zarvo::base::Status ReportProcessState(const wendrel::actor::PureContextPtr& ctx,
                                         const domain::AppManagerReportProcessStateReq& req);
  zarvo::base::Status PluginhostOnline(const wendrel::actor::PureContextPtr& ctx);
  // At start, before any app is restored: puts back the native artifacts
  // gone from disk from their package archives; reports only in the log.
  void HealMissingArtifacts();

 private:
  // Removal and reload drive the backend steps and the proxy themselves.
  friend class Removal;
  friend class Reloads;

  // One dependency walk, carried into the nested loads it starts: every
  // app it has reached, and those whose dependencies it is still loading.
  struct Walk {
    std::set<std::string> visited;
    std::set<std::string> path;
  };
  zarvo::base::Result<domain::AppStatus> PluginLoadWalking(const wendrel::actor::PureContextPtr& ctx,
                                                           const std::string& app_id, Walk& walk);
  zarvo::base::Status DependenciesLoaded(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                                         const domain::AppManifest& manifest, Walk& walk);
  zarvo::base::Status VisitDependency(const wendrel::actor::PureContextPtr& ctx, const std::string& dep_id, Walk& walk);
  // Handled, and then its status or error; not handled: the full load goes on.
  bool LoadFastPath(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                    zarvo::base::Result<domain::AppStatus>& out, domain::AppManifest& manifest);
  zarvo::base::Result<bool> VerifyNativeRestored(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                                                 const state::AppRecord& record);
  // Fills the load request's backend configuration; gives the secret used.
  zarvo::base::Result<std::string> WithBackendLoadReq(domain::PluginArtifactLoadReq& req);
  std::string ResolveBackendAppDir(const std::string& app_id, const std::string& artifact_path) const;
  void AttachBackendProxy(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                          const state::AppRecord& record);
  void DetachBackendProxy(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id);
  // Tells the diagnostics service of a crashed or failed plug-in, unawaited.
  void ReportPluginProblem(const wendrel::actor::PureContextPtr& ctx, const std::string& plugin_id,
                           const std::string& state_text, const std::string& cause);
  zarvo::base::Status BindPluginAgentSurface(const std::string& app_id, const domain::PluginAgentBinding& slot,
                                             const std::string& agent_id, const domain::AppManifest& manifest);
  domain::AppStatus StatusOf(const std::string& app_id);
  // Stops a script app's earlier child before a new one takes its name.
  void StopEarlierChild(const wendrel::actor::PureContextPtr& ctx, const std::string& child_ref);

  Registry& registry_;
  const StatusBuilder status_;
  const ScriptAppFactory script_apps_;
  const packages::Inventory inventory_;
};

}  // namespace quillnest::appmanager::lifecycle

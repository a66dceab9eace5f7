// The developer loop of the app registry: the host call surface, the SDK
// copy in an app folder, the generation of a native plug-in project in the
// caller's working folder (its worktree when bound), the registration gates
// run without registering, and the developer reference and guide.
//
// Every call works in the folder the caller may reach: the project is the
// request's or the calling agent's, the folder the agent's bound worktree
// or else the project's first root, and an app folder whose real path
// leaves that root (through a link inside the project) is refused before
// anything is written. An agent calling as itself is always taken as that
// agent, whatever agent id its request names.
//
// Concurrency: the generation records live in the registry's table and are
// touched only under the registry's mutex, held for short sections and
// never across a call. The host call surface is resolved once, under
// `surface_mu_` (its own lock, so that building the system manifest, which
// reads every actor's components, never waits on the registry's mutex).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/actor/appmanager/devloop/host_protocol.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/lifecycle/reload.h"
#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/actor/appmanager/packages/inventory.h"
#include "pkg/actor/appmanager/state/records.h"
#include "pkg/codegen/bundlecalls/bundlecalls.h"
#include "pkg/domain/gen/appmanager_dev_gate.h"
#include "pkg/domain/gen/appmanager_dev_generate.h"
#include "pkg/domain/gen/appmanager_project.h"
#include "pkg/domain/gen/appmanager_sdk_vendor.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::devloop {

inline constexpr std::string_view kCallHostProtocol = "appmanager.host_protocol";
inline constexpr std::string_view kCallSdkVendor = "appmanager.sdk_vendor";
inline constexpr std::string_view kCallDevGenerate = "appmanager.dev_generate";
inline constexpr std::string_view kCallDevGate = "appmanager.dev_gate";
inline constexpr std::string_view kCallCallableInfo = "appmanager.callable_info";
inline constexpr std::string_view kCallDevGuide = "appmanager.dev_guide";
inline constexpr std::string_view kCallRegisterProject = "appmanager.register_project";
inline constexpr std::string_view kCallReloadProject = "appmanager.reload_project";

// The key of a generation record: the project id, preceded by "wt", 16 hex
// digits of the worktree root's SHA-256 and "::" when there is a worktree,
// followed by "::" and the app folder when there is one.
std::string GeneratedManifestKey(std::string_view project_id, std::string_view app_dir, std::string_view worktree_root);

// What the developer loop asks of the app manager beyond the registry's
// tables; the manager implements it. Called from the developer calls' tasks.
class DevLoopHost {
 public:
  virtual ~DevLoopHost() = default;
  // The program's schema manifest as JSON text.
  virtual zarvo::base::Result<std::string> ExportManifest(const wendrel::actor::PureContextPtr& ctx) = 0;
  // Gives a zip-installed app back to its project folder (the record stops
  // naming its stored archive, which is removed); the path removed, or
  // empty. `operation` names the caller's operation in the audit trail.
  virtual std::string HandBack(const std::string& app_id, std::string_view operation) = 0;
};

// What the developer loop needs beside the registry's tables.
struct DevLoopOptions {
  // The program's schema manifest (read once, at the first successful use)
  // and the hand-back of an app to its project; null: neither is there.
  std::shared_ptr<DevLoopHost> host;
  // The registry's stored files, swept of an app's binaries no record
  // needs once a reload handed the app back to its project.
  packages::Inventory inventory{""};
  // Whether generation tidies the module file ("go mod tidy"); benchmarks
  // turn it off to time the generation alone.
  bool tidy = true;
};

class DevLoop {
 public:
  // `generated` is the registry's table of generation records, guarded by
  // `registry.Mu()`; both outlive this object.
  DevLoop(lifecycle::Registry& registry, lifecycle::Lifecycle& lifecycle, lifecycle::Reloads& reloads,
          state::GeneratedManifestTable& generated, DevLoopOptions options);

  // Registers the developer calls on the actor's start; the handlers keep
  // `owner` (what holds this object and the registry) alive.
  zarvo::base::Status Register(const wendrel::actor::ContextPtr& ctx, std::shared_ptr<void> owner);

  // The surface, resolved on first success and kept.
  zarvo::base::Result<HostCallSurface> HostCalls(const wendrel::actor::PureContextPtr& ctx);
  // Every registered app with its descriptors and package hash.
  std::map<std::string, codegen::bundlecalls::BundleDep> BundleDepsSnapshot();

  domain::AppManagerSdkVendorResp SdkVendor(const wendrel::actor::PureContextPtr& ctx,
                                            const domain::AppManagerSdkVendorReq& req);
  domain::AppManagerDevGenerateResp DevGenerate(const wendrel::actor::PureContextPtr& ctx,
                                                const domain::AppManagerDevGenerateReq& req);
  domain::AppManagerDevGateResp DevGate(const wendrel::actor::PureContextPtr& ctx,
                                        const domain::AppManagerDevGateReq& req);
  zarvo::base::Result<domain::AppManagerRegisterProjectResp> RegisterProject(
      const wendrel::actor::PureContextPtr& ctx, const domain::AppManagerRegisterProjectReq& req);
  zarvo::base::Result<domain::AppManagerReloadProjectResp> ReloadProject(const wendrel::actor::PureContextPtr& ctx,
                                                                         const domain::AppManagerReloadProjectReq& req);

 private:
  // Why a running plug-in's listing may not be this build's; empty when
  // nothing suggests so.
  std::string StaleRegistryDiagnostic(const std::string& app_id, const std::string& built_hash);

  // Loads the artifact; one that conflicts with a differing artifact
  // loaded under the same id replaces it (audited).
  zarvo::base::Result<lifecycle::Lifecycle::ArtifactLoad> LoadArtifactWithReplace(
      const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& host,
      const domain::PluginArtifactLoadReq& req);
  // The app's project, kept in its record and written.
  void RecordProjectBinding(const std::string& app_id, const std::string& project_id);
  // Removes the builds of the plug-in named `name` that lie beside
  // `artifact` and that no record names; logs how many went.
  void SweepSupersededBuilds(const std::string& app_id, const std::string& name, const std::string& artifact);
  // After a reload from the project: a stored archive the app was
  // installed from no longer speaks for it, nor do its stored binaries.
  void DropStoredPackage(const std::string& app_id);

  lifecycle::Registry& registry_;
  lifecycle::Lifecycle& lifecycle_;
  lifecycle::Reloads& reloads_;
  state::GeneratedManifestTable& generated_;  // guarded by registry_.Mu()
  const DevLoopOptions options_;

  std::mutex surface_mu_;
  std::optional<HostCallSurface> surface_;  // guarded by surface_mu_
};

}  // namespace quillnest::appmanager::devloop

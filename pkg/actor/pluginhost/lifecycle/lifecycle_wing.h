// The plug-in host's lifecycle wing: loading an artifact, the two-phase
// reload and the unload, with the dependency check; the persisted loads
// replayed at start in dependency order (one that fails is listed "error"
// and the start goes on); deferred in-process loads; and the placeholders
// that answer the callables of a stopped plug-in.
//
// Thread safety: the calls run one at a time on the owner lane. The
// prepared reloads are guarded by `pending_mu_`, which is never held while
// the loader, the store or the core runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/plugin_build.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::pluginhost {

class PluginCore;  // pkg/actor/pluginhost/core/plugin_core.h
class PanelWing;   // pkg/actor/pluginhost/panel/panel_wing.h

// The restore order of the stored loads: ascending ids, each after the
// stored plug-ins it depends on; plain ascending order when they form a
// cycle.
std::vector<std::string> ArtifactLoadOrder(const std::map<std::string, domain::PluginArtifactLoadReq>& loads);

class LifecycleWing {
 public:
  LifecycleWing(PluginCore& core, PanelWing& panel) : core_(core), panel_(panel) {}

  // The handlers of "artifact_load", the three reload calls and
  // "artifact_unload"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // Forgets the reloads prepared before a restart.
  void ForgetPendingReloads();
  // Loads the persisted artifacts again, in dependency order.
  void Restore(const wendrel::actor::ContextPtr& ctx);

  zarvo::base::Result<domain::PluginArtifactLoadResp> HandleArtifactLoad(const domain::PluginArtifactLoadReq& req);
  zarvo::base::Result<domain::PluginArtifactReloadPrepareResp> HandleArtifactReloadPrepare(
      const domain::PluginArtifactReloadPrepareReq& req);
  zarvo::base::Result<domain::PluginArtifactReloadCommitResp> HandleArtifactReloadCommit(
      const domain::PluginArtifactReloadCommitReq& req);
  zarvo::base::Result<domain::PluginArtifactReloadAbortResp> HandleArtifactReloadAbort(
      const domain::PluginArtifactReloadAbortReq& req);
  zarvo::base::Result<domain::PluginArtifactUnloadResp> HandleArtifactUnload(
      const domain::PluginArtifactUnloadReq& req);

 private:
  // Persists a load that can only take effect at the next start.
  zarvo::base::Result<domain::PluginArtifactLoadResp> DeferArtifactLoad(const domain::PluginArtifactLoadReq& req);
  // The dependencies neither loaded, persisted nor registered, in order.
  std::vector<std::string> MissingDependencies(const std::vector<domain::AppDependency>& deps) const;
  // Answers every callable of a stopped plug-in with the text that says so.
  void RegisterTombstoneHandlers(const std::string& plugin_id,
                                 const std::vector<domain::AppCallableDescriptor>& callables);
  PluginCore& core_;
  PanelWing& panel_;
  std::mutex pending_mu_;
  std::map<std::string, domain::PluginArtifactLoadReq> pending_reloads_;               // guarded by pending_mu_
  std::map<std::string, std::map<std::string, zarvo::schema::Bytes>> pending_assets_;  // guarded by pending_mu_
};

}  // namespace quillnest::pluginhost

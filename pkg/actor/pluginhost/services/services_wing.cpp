// The services wing: the host-service and local dispatch of the plug-ins'
// reverse calls, the transports built over them, and the plug-ins' reach
// with the filesystem service.
#include "pkg/actor/pluginhost/services/services_wing.h"

#include <vector>

#include "pkg/actor/pluginhost/appstate/appstate_wing.h"
#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/actor/pluginhost/services/media.h"
#include "pkg/actor/pluginhost/services/services.h"
#include "pkg/actor/pluginhost/transport/inprocess.h"
#include "pkg/actor/pluginhost/transport/opener.h"
#include "pkg/actor/pluginhost/transport/select.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/pluginreach/pluginreach.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;

namespace {

// The project and the app folder of a loaded plug-in, from its recorded
// load; both empty when it is not loaded.
std::pair<std::string, std::string> PluginProjectAndAppDir(const PluginCore& core, std::string_view plugin_id) {
  std::string config;
  std::string artifact;
  const bool found = core.Read([&](const PluginCore::View& v) {
    auto it = v.doc.ArtifactLoads.find(std::string(plugin_id));
    if (it == v.doc.ArtifactLoads.end()) return false;
    config = it->second.OnLoadConfig.str();
    artifact = it->second.ArtifactPath;
    return true;
  });
  if (!found) return {};
  return {services::ParseOnLoadProjectID(config), appbinding::AppDirFromArtifactPath(artifact)};
}

}  // namespace

void ServicesWing::Wire(const wa::ContextPtr& ctx, std::shared_ptr<ArtifactOpener> opener) {
  services::DispatchDeps deps;
  deps.cache =
      std::make_shared<services::ServiceCache>([ctx](std::string_view name) { return ctx->LookupService(name); });
  deps.life = ctx->Lifecycle();
  // A plug-in's file calls reach its bound project's folders and its app
  // folder, read from its load at the time of each call. The filesystem
  // service asks on its own task; a host gone meanwhile vouches for nothing.
  plugin_reach_ = pluginreach::Install([alive = core_.Liveness(), deps](std::string_view plugin_id) {
    std::pair<std::string, std::string> load;
    {
      std::lock_guard lk(alive->mu);
      if (!alive->self) return std::vector<std::string>{};
      load = PluginProjectAndAppDir(*alive->self, plugin_id);
    }
    if (load.first.empty() && load.second.empty()) return std::vector<std::string>{};
    return services::PluginFolders(deps, load.first, load.second);
  });
  if (opener) {
    core_.loader_->SetOpener(std::move(opener));
    return;
  }
  // The host-service dispatch is built once, here: it looks the services
  // up now and keeps finding later ones through the cache. Each artifact
  // runs in process or as a child, as its trust, isolation and file call
  // for; only a child streams chunks of a reverse call.
  // The callable registry reads the provider as published at call time.
  deps.resources = ctx->Resources();
  auto dispatch = std::make_shared<services::PluginDispatch>(deps, this);
  transport::OpenerOptions child;
  child.sink = core_.observer_;
  child.logger = ctx->Logger();
  child.services = dispatch;
  transport::InProcessOptions inprocess;
  inprocess.sink = core_.observer_;
  inprocess.logger = ctx->Logger();
  inprocess.services = std::move(dispatch);
  core_.loader_->SetOpener(std::make_shared<transport::TransportOpener>(
      std::make_shared<transport::InProcessTransport>(std::move(inprocess)),
      std::make_shared<transport::SubprocessTransport>(std::move(child))));
}

void ServicesWing::Unwire() { plugin_reach_.reset(); }

std::string ServicesWing::ProjectOf(std::string_view plugin_id) const {
  std::string config;
  const bool found = core_.Read([&](const PluginCore::View& v) {
    auto it = v.doc.ArtifactLoads.find(std::string(plugin_id));
    if (it == v.doc.ArtifactLoads.end()) return false;
    config = it->second.OnLoadConfig.str();
    return true;
  });
  if (!found) return "";
  return services::ParseOnLoadProjectID(config);
}

services::MediaPlacement ServicesWing::MediaPlacementOf(std::string_view plugin_id) const {
  services::MediaPlacement out;
  std::string config;
  const bool found = core_.Read([&](const PluginCore::View& v) {
    auto it = v.doc.ArtifactLoads.find(std::string(plugin_id));
    if (it == v.doc.ArtifactLoads.end()) return false;
    config = it->second.OnLoadConfig.str();
    out.artifact_path = it->second.ArtifactPath;
    return true;
  });
  if (!found) return out;
  out.static_dir = services::ParseOnLoadStaticDir(config);
  return out;
}

zarvo::base::Result<std::string> ServicesWing::StateCall(std::string_view call_id, std::string_view req) {
  return app_state_.LocalDispatch(call_id, req);
}

}  // namespace quillnest::pluginhost

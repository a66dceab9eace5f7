// The plug-in host's panel wing: a plug-in's stored asset bundle and the
// backend proxy attached to its panel, and the routes that serve them at
// the plug-in's own panel origin.
//
// Thread safety: the calls run on the owner lane; `proxies_mu_` guards the
// attached proxies and is taken only to read or change them, never while
// the router, the store or the core runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/domain/gen/plugin_build.h"
#include "pkg/domain/gen/pluginhost_proxy.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::pluginhost {

class PluginCore;  // pkg/actor/pluginhost/core/plugin_core.h

class PanelWing {
 public:
  explicit PanelWing(PluginCore& core) : core_(core) {}

  // The handlers of "assets_put", "assets_remove", "proxy_attach" and
  // "proxy_detach"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  zarvo::base::Result<domain::PluginAssetsPutResp> HandleAssetsPut(const domain::PluginAssetsPutReq& req);
  zarvo::base::Result<domain::PluginAssetsRemoveResp> HandleAssetsRemove(const domain::PluginAssetsRemoveReq& req);
  zarvo::base::Result<domain::PluginProxyAttachResp> HandleProxyAttach(const domain::PluginProxyAttachReq& req);
  zarvo::base::Result<domain::PluginProxyDetachResp> HandleProxyDetach(const domain::PluginProxyDetachReq& req);

  // Serves a bundle with at least one file as the plug-in's panel.
  void ApplyAssetsRouter(const std::string& plugin_id, const std::map<std::string, zarvo::schema::Bytes>& bundle);
  // Every stored bundle becomes a route again.
  void RestoreAssetRoutes();
  // Drops an attached proxy; the panel falls back to the bundle, if any.
  void DetachProxy(const std::string& plugin_id);

 private:
  PluginCore& core_;
  // The backends attached to panels, by plug-in id: their address and the
  // token they get with every request. In memory only.
  struct ProxyAttach {
    std::string addr;
    std::string token;
  };
  std::mutex proxies_mu_;
  std::map<std::string, ProxyAttach> proxies_;  // guarded by proxies_mu_
};

}  // namespace quillnest::pluginhost

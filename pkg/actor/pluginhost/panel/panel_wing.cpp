// The panel wing: asset bundles, the backend proxy, and their routes.
#include "pkg/actor/pluginhost/panel/panel_wing.h"

#include <optional>
#include <utility>

#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/pluginhost/assets.h"
#include "pkg/pluginhost/panel_origin.h"
#include "pkg/pluginhost/proxy.h"
#include "pkg/pluginhost/router.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/context.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Answers four plug-in calls that store or remove an asset bundle and attach or detach a backend
// proxy, and keeps one route per plug-in id in step with them. HandlerFor picks the handler, which
// rejects an empty id, changes the stored bundle or `proxies_`, and then updates the route and the
// panel origin. A bundle goes through the core and must be saved before its route changes. Bundle
// and proxy share the route, so the one registered last serves it, and detaching a proxy falls
// back to the stored bundle.
constexpr std::string_view kErrPanelPluginIDRequired = "pluginhost: plugin id is required";
constexpr std::string_view kErrProxyAddrRequired = "pluginhost: proxy addr is required";

// The result holds its own copy of every file under the same path, so it does not depend on how
// long the caller's bundle lives.
std::map<std::string, std::string> Files(const std::map<std::string, zs::Bytes>& bundle) {
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : bundle) out.emplace(path, bytes.str());
  return out;
}

}  // namespace

// Each returned lambda captures `this`, so the wing must outlive the handlers it gives out. The
// lambda's parameter type also fixes the request type of the call.
wa::Handler PanelWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallAssetsPut) {
    return [this](const wa::ContextPtr&, domain::PluginAssetsPutReq req) { return HandleAssetsPut(req); };
  }
  if (call_id == kCallAssetsRemove) {
    return [this](const wa::ContextPtr&, domain::PluginAssetsRemoveReq req) { return HandleAssetsRemove(req); };
  }
  if (call_id == kCallProxyAttach) {
    return [this](const wa::ContextPtr&, domain::PluginProxyAttachReq req) { return HandleProxyAttach(req); };
  }
  if (call_id == kCallProxyDetach) {
    return [this](const wa::ContextPtr&, domain::PluginProxyDetachReq req) { return HandleProxyDetach(req); };
  }
  return {};
}

// Without a router, or with an empty bundle, neither the route nor the origin is touched.
// Otherwise the route is registered first, so the origin has something to serve once it opens.
void PanelWing::ApplyAssetsRouter(const std::string& plugin_id, const std::map<std::string, zs::Bytes>& bundle) {
  if (!core_.router_ || bundle.empty()) return;
  core_.router_->Register(plugin_id, AssetsHandler(Files(bundle)));
  core_.OpenPanelOrigin(plugin_id);
}

void PanelWing::RestoreAssetRoutes() {
  // The whole map is copied out, so the router and the origins work after the read callback has
  // returned rather than inside it.
  const std::map<std::string, std::map<std::string, zs::Bytes>> stores =
      core_.Read([](const PluginCore::View& v) { return v.doc.AssetStores; });
  for (const auto& [id, bundle] : stores) ApplyAssetsRouter(id, bundle);
}

Result<domain::PluginAssetsPutResp> PanelWing::HandleAssetsPut(const domain::PluginAssetsPutReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  std::map<std::string, zs::Bytes> bundle = req.Assets;
  // The new bundle goes in before Save, and what it replaced is kept here so that a failed save
  // can hand it to RestoreAssetStore.
  std::optional<std::map<std::string, zs::Bytes>> previous = core_.PutAssetStore(req.PluginID, bundle);
  if (Status st = core_.Save(); !st) {
    core_.RestoreAssetStore(req.PluginID, std::move(previous));
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: persist asset bundle: {}", st.error().Text()));
  }
  // A bundle with files takes the route, an attached proxy's included; an
  // empty one is kept but leaves the route as it was.
  ApplyAssetsRouter(req.PluginID, bundle);
  domain::PluginAssetsPutResp resp;
  // Counts the files of this request, not the newly added ones: putting the same two files twice
  // answers 2 both times, and an empty bundle answers 0.
  resp.Registered = static_cast<std::int32_t>(bundle.size());
  return resp;
}

Result<domain::PluginAssetsRemoveResp> PanelWing::HandleAssetsRemove(const domain::PluginAssetsRemoveReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  // Decides two things: an id without a stored bundle skips Save, as the document did not change,
  // and the reply then says 0 instead of 1.
  const bool existed = core_.EraseAssetStore(req.PluginID);
  if (existed) {
    if (Status st = core_.Save(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: persist asset removal: {}", st.error().Text()));
    }
  }
  // The route goes whatever it served, also without a bundle.
  if (core_.router_) core_.router_->Unregister(req.PluginID);
  core_.ClosePanelOrigin(req.PluginID);
  domain::PluginAssetsRemoveResp resp;
  resp.Removed = existed ? 1 : 0;
  return resp;
}

Result<domain::PluginProxyAttachResp> PanelWing::HandleProxyAttach(const domain::PluginProxyAttachReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  if (req.Addr.empty()) return zb::Fail(std::string(kErrProxyAddrRequired));
  // Built before the lock is taken, so `proxies_mu_` covers only the map assignment. Attaching
  // again under the same id overwrites the earlier address and token.
  auto proxy = NewPluginProxy(req.Addr, req.Token);
  {
    std::lock_guard lk(proxies_mu_);
    proxies_[req.PluginID] = ProxyAttach{req.Addr, req.Token};
  }
  if (core_.router_) core_.router_->Register(req.PluginID, std::move(proxy));
  // The backend behind the proxy holds the secret of its load: its panels
  // then come with a view session signed by it.
  core_.OpenPanelOrigin(req.PluginID, core_.LiveOnLoadSecret(req.PluginID));
  return domain::PluginProxyAttachResp{};
}

Result<domain::PluginProxyDetachResp> PanelWing::HandleProxyDetach(const domain::PluginProxyDetachReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  // Detaching an id that has no proxy still answers success, since DetachProxy then just returns.
  DetachProxy(req.PluginID);
  return domain::PluginProxyDetachResp{};
}

void PanelWing::DetachProxy(const std::string& plugin_id) {
  {
    std::lock_guard lk(proxies_mu_);
    // Nothing erased means no proxy was attached, and returning here leaves a bundle's route
    // alone. A bundle put over a proxy does not remove the proxy's entry, so a later detach passes
    // this check and registers the bundle again.
    if (proxies_.erase(plugin_id) == 0) return;
  }
  // An id with no stored bundle and one with an empty bundle both give an empty map, so both end
  // with the route and the origin gone.
  const std::map<std::string, zs::Bytes> bundle = core_.Read([&](const PluginCore::View& v) {
    auto it = v.doc.AssetStores.find(plugin_id);
    return it == v.doc.AssetStores.end() ? std::map<std::string, zs::Bytes>{} : it->second;
  });
  if (!core_.router_) return;
  if (!bundle.empty()) {
    core_.router_->Register(plugin_id, AssetsHandler(Files(bundle)));
    core_.OpenPanelOrigin(plugin_id);  // the bundle's files need no session
  } else {
    core_.router_->Unregister(plugin_id);
    core_.ClosePanelOrigin(plugin_id);
  }
}

}  // namespace quillnest::pluginhost

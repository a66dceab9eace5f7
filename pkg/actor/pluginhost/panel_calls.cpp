// The panel calls: asset bundles, the backend proxy, and their routes.
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/pluginhost/assets.h"
#include "pkg/pluginhost/panel_origin.h"
#include "pkg/pluginhost/proxy.h"
#include "pkg/pluginhost/router.h"

namespace quillnest::pluginhost {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Serves a plug-in's panel from its stored asset bundle or an attached proxy, and records the
// panel's origin in the plug-in's descriptor. The handlers change `doc_.AssetStores` and
// `proxies_` under `mu_`, release it, and only then save, register routes or open origins. That
// order is required: OpenPanelOrigin and ClosePanelOrigin lock `mu_` themselves, so calling them
// with it held would deadlock. Each descriptor change they make raises `changes_`.
constexpr std::string_view kErrPanelPluginIDRequired = "pluginhost: plugin id is required";
constexpr std::string_view kErrProxyAddrRequired = "pluginhost: proxy addr is required";

std::map<std::string, std::string> Files(const std::map<std::string, zs::Bytes>& bundle) {
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : bundle) out.emplace(path, bytes.str());
  return out;
}

}  // namespace

// A failure is logged when there is an actor context and otherwise dropped. The caller is not
// told, so its call still succeeds and the route it registered stays, while the descriptor keeps
// the origin it had.
void Actor::OpenPanelOrigin(const std::string& plugin_id, std::string session_secret) {
  if (!origins_) return;
  zb::Result<std::string> origin = origins_->Ensure(plugin_id, std::move(session_secret));
  if (!origin) {
    if (actor_ctx_) {
      actor_ctx_->Logger()->Warn("pluginhost: panel origin not started", {"plugin", plugin_id, "error", origin.error().Text()});
    }
    return;
  }
  std::unique_lock lk(mu_);
  for (PluginDescriptor& d : plugins_) {
    // Only a different origin counts as a change: opening the same one again leaves `changes_` as
    // it is.
    if (d.ID == plugin_id && d.PanelOrigin != *origin) {
      d.PanelOrigin = *origin;
      ++changes_;
    }
  }
}

// Asks `origins_` rather than the descriptors, so an id with an open origin but no entry in
// `plugins_` gets its answer too.
std::string Actor::PanelOrigin(const std::string& plugin_id) const {
  return origins_ ? origins_->Origin(plugin_id) : std::string();
}

void Actor::ClosePanelOrigin(const std::string& plugin_id) {
  if (!origins_) return;
  // The origin is closed before `mu_` is taken, so the lock is held only while the descriptors are
  // updated.
  origins_->Close(plugin_id);
  std::unique_lock lk(mu_);
  for (PluginDescriptor& d : plugins_) {
    // A descriptor whose origin is already empty is skipped, so closing twice raises `changes_`
    // once.
    if (d.ID == plugin_id && !d.PanelOrigin.empty()) {
      d.PanelOrigin.clear();
      ++changes_;
    }
  }
}

void Actor::ApplyAssetsRouter(const std::string& plugin_id, const std::map<std::string, zs::Bytes>& bundle) {
  if (!router_ || bundle.empty()) return;
  router_->Register(plugin_id, AssetsHandler(Files(bundle)));
  OpenPanelOrigin(plugin_id);
}

void Actor::RestoreAssetRoutes() {
  std::map<std::string, std::map<std::string, zs::Bytes>> stores;
  {
    std::shared_lock lk(mu_);
    // Copied so that the shared lock can end before the loop: ApplyAssetsRouter leads to
    // OpenPanelOrigin, which needs `mu_` exclusively.
    stores = doc_.AssetStores;
  }
  for (const auto& [id, bundle] : stores) ApplyAssetsRouter(id, bundle);
}

Result<domain::PluginAssetsPutResp> Actor::HandleAssetsPut(const domain::PluginAssetsPutReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  std::map<std::string, zs::Bytes> bundle = req.Assets;
  // Stays without a value when the id had no bundle, which differs from holding an empty one. The
  // rollback needs the difference: it erases the entry in the first case and puts the empty bundle
  // back in the second.
  std::optional<std::map<std::string, zs::Bytes>> previous;
  {
    std::unique_lock lk(mu_);
    // The lookup has to come before the assignment below, which creates the entry or overwrites
    // the old bundle.
    if (auto it = doc_.AssetStores.find(req.PluginID); it != doc_.AssetStores.end()) previous = it->second;
    doc_.AssetStores[req.PluginID] = bundle;
  }
  if (Status st = Save(); !st) {
    std::unique_lock lk(mu_);
    if (previous) {
      doc_.AssetStores[req.PluginID] = std::move(*previous);
    } else {
      doc_.AssetStores.erase(req.PluginID);
    }
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: persist asset bundle: {}", st.error().Text()));
  }
  // A bundle with files takes the route, an attached proxy's included; an
  // empty one is kept but leaves the route as it was.
  ApplyAssetsRouter(req.PluginID, bundle);
  domain::PluginAssetsPutResp resp;
  resp.Registered = static_cast<std::int32_t>(bundle.size());
  return resp;
}

Result<domain::PluginAssetsRemoveResp> Actor::HandleAssetsRemove(const domain::PluginAssetsRemoveReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  bool existed;
  {
    std::unique_lock lk(mu_);
    // Erasing by key from a map gives 0 or 1, so this is true exactly when a bundle was stored,
    // even an empty one.
    existed = doc_.AssetStores.erase(req.PluginID) > 0;
  }
  if (existed) {
    if (Status st = Save(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: persist asset removal: {}", st.error().Text()));
    }
  }
  // The route goes whatever it served, also without a bundle.
  if (router_) router_->Unregister(req.PluginID);
  ClosePanelOrigin(req.PluginID);
  domain::PluginAssetsRemoveResp resp;
  resp.Removed = existed ? 1 : 0;
  return resp;
}

Result<domain::PluginProxyAttachResp> Actor::HandleProxyAttach(const domain::PluginProxyAttachReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  if (req.Addr.empty()) return zb::Fail(std::string(kErrProxyAddrRequired));
  // Made outside the lock and moved into the router later. `proxies_` keeps only the address and
  // token, and its entry is what DetachProxy checks for.
  auto proxy = NewPluginProxy(req.Addr, req.Token);
  {
    std::unique_lock lk(mu_);
    proxies_[req.PluginID] = ProxyAttach{req.Addr, req.Token};
  }
  if (router_) router_->Register(req.PluginID, std::move(proxy));
  // The backend behind the proxy holds the secret of its load: its panels
  // then come with a view session signed by it.
  OpenPanelOrigin(req.PluginID, LiveOnLoadSecret(req.PluginID));
  return domain::PluginProxyAttachResp{};
}

Result<domain::PluginProxyDetachResp> Actor::HandleProxyDetach(const domain::PluginProxyDetachReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPanelPluginIDRequired));
  DetachProxy(req.PluginID);
  return domain::PluginProxyDetachResp{};
}

// Takes the proxy out and returns the panel to the stored bundle, or closes it when there is no
// file to serve. An id without a proxy is left entirely alone, so a plain bundle keeps its route.
void Actor::DetachProxy(const std::string& plugin_id) {
  std::map<std::string, zs::Bytes> bundle;
  {
    std::unique_lock lk(mu_);
    if (proxies_.erase(plugin_id) == 0) return;
    // Read under the same lock as the erase, so no change to the stored bundle can fall between
    // the two steps. The copy is then used after the lock ends.
    if (auto it = doc_.AssetStores.find(plugin_id); it != doc_.AssetStores.end()) bundle = it->second;
  }
  if (!router_) return;
  // A stored bundle without files counts as none here, just as ApplyAssetsRouter does not register
  // one.
  if (!bundle.empty()) {
    router_->Register(plugin_id, AssetsHandler(Files(bundle)));
    OpenPanelOrigin(plugin_id);  // the bundle's files need no session
  } else {
    router_->Unregister(plugin_id);
    ClosePanelOrigin(plugin_id);
  }
}

}  // namespace quillnest::pluginhost

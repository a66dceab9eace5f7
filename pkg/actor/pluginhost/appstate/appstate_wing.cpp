// The app state wing: the state calls, the purge, the app data grants and the data-folder
// usage report of the plug-in host.
#include "pkg/actor/pluginhost/appstate/appstate_wing.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// A handler of the administrator's only: the registration's visibility is
// not the check, the service is.
template <class Req, class F>
auto AdminOnly(F f) {
  // The role is checked on each call and before f runs, so a refused caller gets the policy's
  // error and neither the store nor the folders are touched. The return type is taken from f, so f
  // has to return a Result: a plain response type would leave no way to hand back the failure.
  return [f](const wa::ContextPtr& ctx, Req req) -> decltype(f(req)) {
    if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
    return f(req);
  };
}

}  // namespace

// The core is held by reference and has to outlive the wing. The opener is moved into the app
// state, which the wing owns alone.
AppStateWing::AppStateWing(PluginCore& core, appstate::StoreOpener open, appstate::Limits limits)
    : core_(core), app_state_(std::make_unique<appstate::AppState>(std::move(open), limits)) {}

// The returned handlers hold a raw pointer to the app state or to the wing itself, so none of them
// may be called once the wing is gone. The plain state calls go straight to the store, while the
// purge and the usage report go through the wing because they also need the grants.
wa::Handler AppStateWing::HandlerFor(std::string_view call_id) {
  appstate::AppState* s = app_state_.get();
  if (call_id == kCallStateGet) {
    return AdminOnly<domain::PluginStateGetReq>([s](const domain::PluginStateGetReq& req) { return s->Get(req); });
  }
  if (call_id == kCallStateSet) {
    return AdminOnly<domain::PluginStateSetReq>([s](const domain::PluginStateSetReq& req) { return s->Set(req); });
  }
  if (call_id == kCallStateDelete) {
    return AdminOnly<domain::PluginStateDeleteReq>(
        [s](const domain::PluginStateDeleteReq& req) { return s->Delete(req); });
  }
  if (call_id == kCallStateList) {
    return AdminOnly<domain::PluginStateListReq>([s](const domain::PluginStateListReq& req) { return s->List(req); });
  }
  if (call_id == kCallStateAppend) {
    return AdminOnly<domain::PluginStateAppendReq>(
        [s](const domain::PluginStateAppendReq& req) { return s->Append(req); });
  }
  if (call_id == kCallStateGetMany) {
    return AdminOnly<domain::PluginStateGetManyReq>(
        [s](const domain::PluginStateGetManyReq& req) { return s->GetMany(req); });
  }
  if (call_id == kCallStateSetMany) {
    return AdminOnly<domain::PluginStateSetManyReq>(
        [s](const domain::PluginStateSetManyReq& req) { return s->SetMany(req); });
  }
  if (call_id == kCallStatePurge) {
    return AdminOnly<domain::PluginStatePurgeReq>(
        [this](const domain::PluginStatePurgeReq& req) { return HandleStatePurge(req); });
  }
  if (call_id == kCallAppDataUsage) {
    return AdminOnly<domain::PluginAppDataUsageReq>(
        [this](const domain::PluginAppDataUsageReq& req) -> Result<domain::PluginAppDataUsageResp> {
          // HandleAppDataUsage returns a bare response, so the lambda names its Result type to
          // give AdminOnly something that can carry a refusal.
          return HandleAppDataUsage(req);
        });
  }
  return {};
}

Result<std::string> AppStateWing::LocalDispatch(std::string_view call_id, std::string_view req) {
  bool found = false;
  // found tells an unknown call from a known one that failed: a known call's own error is returned
  // as it is, and only an unknown id gets the text below.
  Result<std::string> r = app_state_->DispatchReverse(call_id, req, found);
  if (found) return r;
  return zb::Fail(zb::Errorf("pluginhost: unknown state callID {}", zb::Quote(call_id)));
}

std::string AppStateWing::AppDataDirOf(const std::string& plugin_id) const {
  return core_.Read([&](const PluginCore::View& v) -> std::string {
    // A grant wins over the built artifact and counts even when the plug-in has no load entry.
    if (auto it = v.doc.AppDataGrants.find(plugin_id); it != v.doc.AppDataGrants.end()) return it->second;
    auto load = v.doc.ArtifactLoads.find(plugin_id);
    if (load == v.doc.ArtifactLoads.end()) return "";
    const std::string app_dir = appbinding::AppDirFromArtifactPath(load->second.ArtifactPath);
    // Joining onto an empty path would give a relative folder, and the purge would then delete
    // below the working directory.
    if (app_dir.empty()) return "";
    return (fs::path(app_dir) / ".vadaduvaz" / "appdata").string();
  });
}

Result<domain::PluginStatePurgeResp> AppStateWing::HandleStatePurge(const domain::PluginStatePurgeReq& req) {
  // The documents go first; a folder that cannot be removed keeps its
  // grant, so a repeated purge finds it again.
  if (Status st = app_state_->PurgeDocuments(req.PluginID); !st) return zb::Fail(st.error());
  // The folder has to be looked up while the grant still exists; once it is erased, the lookup
  // could only fall back to the artifact's folder.
  if (const std::string dir = AppDataDirOf(req.PluginID); !dir.empty()) {
    std::error_code ec;
    // A folder that does not exist is no error for remove_all, so purging twice, or purging an app
    // that never wrote a file, still succeeds.
    fs::remove_all(dir, ec);
    if (ec) {
      return zb::Fail(zb::Wrapf(zb::Error(ec.message()), "pluginhost: state.purge appdata: {}", ec.message()));
    }
  }
  const bool had = core_.EraseAppDataGrant(req.PluginID);
  // A failed save is not reported: the grant is gone from memory, and the
  // next save drops it from disk.
  if (had) (void)core_.Save();
  domain::PluginStatePurgeResp out;
  // This is true even when there was nothing to delete; failures have returned earlier.
  out.Removed = true;
  return out;
}

domain::PluginAppDataUsageResp AppStateWing::HandleAppDataUsage(const domain::PluginAppDataUsageReq& req) const {
  std::map<std::string, std::string> grants;
  std::set<std::string> loaded;
  core_.Read([&](const PluginCore::View& v) {
    for (const auto& [id, dir] : v.doc.AppDataGrants) {
      // An empty id in the request selects every grant. Only grants are listed, so a folder known
      // just from its artifact path does not appear.
      if (req.PluginID.empty() || id == req.PluginID) grants[id] = dir;
    }
    for (const auto& [id, load] : v.doc.ArtifactLoads) loaded.insert(id);
  });
  // The walks run without the lock, in ascending id order (the map's).
  domain::PluginAppDataUsageResp out;
  for (const auto& [id, dir] : grants) {
    const appstate::Footprint f = appstate::DirFootprint(dir);
    domain::PluginAppDataUsageItem item;
    item.PluginID = id;
    item.DataDir = dir;
    item.Bytes = f.bytes;
    item.Files = f.files;
    item.Loaded = loaded.contains(id);
    out.TotalBytes += f.bytes;
    out.Items.push_back(std::move(item));
  }
  // The limit is only reported next to the total; nothing here refuses or trims data above it.
  out.SoftLimitBytes = appstate::kAppDataSoftLimitBytes;
  return out;
}

}  // namespace quillnest::pluginhost

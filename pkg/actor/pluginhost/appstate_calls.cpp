// The app state calls, the purge, the app data grants and the data-folder
// usage report of the plug-in host.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/actor/pluginhost/services/media.h"
#include "pkg/actor/pluginhost/services/services.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/policy/roles.h"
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
  // The wrapped function sees only the request, so the identity has to be checked here, where the
  // context is at hand. A refusal returns before f is called, and f's Result type serves for both
  // outcomes.
  return [f](const wa::ContextPtr& ctx, Req req) -> decltype(f(req)) {
    if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
    return f(req);
  };
}

}  // namespace

Status Actor::RegisterAppStateCalls(const wa::ContextPtr& ctx) {
  // State calls take turns on their loop; a long folder scan has its own,
  // so it holds up neither the state calls nor the owner lane.
  for (std::string_view loop : {kLoopAppState, kLoopAppDataScan}) {
    // Both loops have to exist before the calls that name them are registered. A loop that fails
    // ends the function here, with no call registered yet.
    if (Status st = ctx->RegisterLoop(loop, wa::kStateful); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: register loop {}: {}", loop, st.error().Text()));
    }
  }
  // The purge shares these options with the state calls, so no other call on this loop runs
  // between its deletion of the documents and its removal of the folder.
  const wa::RegisterOptions on_state{wa::WithVisibility(wa::kVisibilityAdmin),
                                     wa::WithLoop(std::string(kLoopAppState))};
  // The handlers keep this raw pointer, and two of them keep the actor itself, so app_state_ must
  // stay in place for as long as calls can arrive.
  appstate::AppState* s = app_state_.get();
  (void)ctx->Register(kCallStateGet, AdminOnly<domain::PluginStateGetReq>([s](const domain::PluginStateGetReq& req) {
                        return s->Get(req);
                      }),
                      on_state);
  (void)ctx->Register(kCallStateSet, AdminOnly<domain::PluginStateSetReq>([s](const domain::PluginStateSetReq& req) {
                        return s->Set(req);
                      }),
                      on_state);
  (void)ctx->Register(
      kCallStateDelete,
      AdminOnly<domain::PluginStateDeleteReq>([s](const domain::PluginStateDeleteReq& req) { return s->Delete(req); }),
      on_state);
  (void)ctx->Register(kCallStateList, AdminOnly<domain::PluginStateListReq>([s](const domain::PluginStateListReq& req) {
                        return s->List(req);
                      }),
                      on_state);
  (void)ctx->Register(
      kCallStateAppend,
      AdminOnly<domain::PluginStateAppendReq>([s](const domain::PluginStateAppendReq& req) { return s->Append(req); }),
      on_state);
  (void)ctx->Register(kCallStateGetMany,
                      AdminOnly<domain::PluginStateGetManyReq>(
                          [s](const domain::PluginStateGetManyReq& req) { return s->GetMany(req); }),
                      on_state);
  (void)ctx->Register(kCallStateSetMany,
                      AdminOnly<domain::PluginStateSetManyReq>(
                          [s](const domain::PluginStateSetManyReq& req) { return s->SetMany(req); }),
                      on_state);
  (void)ctx->Register(kCallStatePurge,
                      AdminOnly<domain::PluginStatePurgeReq>(
                          [this](const domain::PluginStatePurgeReq& req) { return HandleStatePurge(req); }),
                      on_state);
  (void)ctx->Register(kCallAppDataUsage,
                      AdminOnly<domain::PluginAppDataUsageReq>(
                          [this](const domain::PluginAppDataUsageReq& req) -> Result<domain::PluginAppDataUsageResp> {
                            // The explicit Result type on this lambda is needed because
                            // HandleAppDataUsage returns a bare response, and AdminOnly must be
                            // able to return a refusal through the same type.
                            return HandleAppDataUsage(req);
                          }),
                      {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kLoopAppDataScan))});
  return {};
}

// The request is passed on as it came, so the plug-in id in it must already be the host's own
// value, as the bridge's InjectPluginID sets it.
Result<std::string> Actor::LocalDispatch(std::string_view call_id, std::string_view req) {
  bool found = false;
  Result<std::string> r = app_state_->DispatchReverse(call_id, req, found);
  // A known call that fails keeps its own error; only an id the app state does not recognise falls
  // through to the text below.
  if (found) return r;
  return zb::Fail(zb::Errorf("pluginhost: unknown state callID {}", zb::Quote(call_id)));
}

// The configuration is copied under the shared lock and parsed after the lock is released, so
// writers do not wait for the parsing. A plug-in without a load entry gives "".
std::string Actor::PluginProjectID(std::string_view plugin_id) const {
  std::string config;
  {
    std::shared_lock lk(mu_);
    auto it = doc_.ArtifactLoads.find(std::string(plugin_id));
    if (it == doc_.ArtifactLoads.end()) return "";
    config = it->second.OnLoadConfig.str();
  }
  return services::ParseOnLoadProjectID(config);
}

// Both values are copied under one lock, so they belong to the same load entry. Two separate
// lookups could mix an old configuration with a new artifact path if the entry changed in between.
std::pair<std::string, std::string> Actor::PluginProjectAndAppDir(std::string_view plugin_id) const {
  std::string config;
  std::string artifact;
  {
    std::shared_lock lk(mu_);
    auto it = doc_.ArtifactLoads.find(std::string(plugin_id));
    // An unknown plug-in gives a pair of empty strings.
    if (it == doc_.ArtifactLoads.end()) return {};
    config = it->second.OnLoadConfig.str();
    artifact = it->second.ArtifactPath;
  }
  return {services::ParseOnLoadProjectID(config), appbinding::AppDirFromArtifactPath(artifact)};
}

// This follows the same pattern of copying under the lock and parsing outside it. An unknown
// plug-in gets a default placement, and callers have to be ready for its empty fields.
services::MediaPlacement Actor::PluginMediaPlacement(std::string_view plugin_id) const {
  services::MediaPlacement out;
  std::string config;
  {
    std::shared_lock lk(mu_);
    auto it = doc_.ArtifactLoads.find(std::string(plugin_id));
    if (it == doc_.ArtifactLoads.end()) return out;
    config = it->second.OnLoadConfig.str();
    out.artifact_path = it->second.ArtifactPath;
  }
  out.static_dir = services::ParseOnLoadStaticDir(config);
  return out;
}

// The caller must hold mu_ exclusively, since the document is changed here without taking the
// lock. The change is made in memory only, and saving it is left to the caller.
void Actor::RecordAppDataGrantLocked(const std::string& plugin_id, std::string_view on_load_config) {
  std::string dir = appstate::ParseOnLoadDataDir(on_load_config);
  // No folder in the configuration leaves an earlier grant standing.
  if (!dir.empty()) doc_.AppDataGrants[plugin_id] = std::move(dir);
}

// This takes mu_ itself, so it must not be called with the lock held. The path is returned by
// value and stays usable after the lock is gone.
std::string Actor::AppDataDirOf(const std::string& plugin_id) const {
  std::shared_lock lk(mu_);
  // The recorded grant comes first, and no load entry is needed for it, so the data of a plug-in
  // that is no longer loaded can still be found.
  if (auto it = doc_.AppDataGrants.find(plugin_id); it != doc_.AppDataGrants.end()) return it->second;
  auto load = doc_.ArtifactLoads.find(plugin_id);
  if (load == doc_.ArtifactLoads.end()) return "";
  const std::string app_dir = appbinding::AppDirFromArtifactPath(load->second.ArtifactPath);
  // Without this return the result would be the relative path ".vadaduvaz/appdata", and a purge
  // would delete it below the working directory.
  if (app_dir.empty()) return "";
  // An app folder "/apps/inlib" gives "/apps/inlib/.vadaduvaz/appdata".
  return (fs::path(app_dir) / ".vadaduvaz" / "appdata").string();
}

Result<domain::PluginStatePurgeResp> Actor::HandleStatePurge(const domain::PluginStatePurgeReq& req) {
  // The documents go first; a folder that cannot be removed keeps its
  // grant, so a repeated purge finds it again.
  if (Status st = app_state_->PurgeDocuments(req.PluginID); !st) return zb::Fail(st.error());
  // The lookup has to come before the grant is erased, or a granted folder elsewhere could no
  // longer be found. An empty answer means there is no folder to remove, and the purge goes on.
  if (const std::string dir = AppDataDirOf(req.PluginID); !dir.empty()) {
    std::error_code ec;
    // The removal can take long and runs without mu_. With the error code given, a missing folder
    // counts as success and a real failure does not throw.
    fs::remove_all(dir, ec);
    if (ec) {
      return zb::Fail(zb::Wrapf(zb::Error(ec.message()), "pluginhost: state.purge appdata: {}", ec.message()));
    }
  }
  bool had = false;
  {
    std::unique_lock lk(mu_);
    // erase returns 0 or 1 here, so had is true only if a grant was really dropped. A folder found
    // through the artifact path leaves nothing to erase and causes no save.
    had = doc_.AppDataGrants.erase(req.PluginID) > 0;
  }
  // A failed save is not reported: the grant is gone from memory, and the
  // next save drops it from disk.
  if (had) (void)Save();
  domain::PluginStatePurgeResp out;
  // The answer is the same whether or not anything existed, which makes a repeated purge harmless
  // to the caller.
  out.Removed = true;
  return out;
}

domain::PluginAppDataUsageResp Actor::HandleAppDataUsage(const domain::PluginAppDataUsageReq& req) const {
  std::map<std::string, std::string> grants;
  std::set<std::string> loaded;
  {
    // Grants and load entries are copied under one lock, so the Loaded flags match the same moment
    // as the list of folders.
    std::shared_lock lk(mu_);
    for (const auto& [id, dir] : doc_.AppDataGrants) {
      // An empty id selects all grants; another id selects at most one, and an unknown id leaves
      // the report empty.
      if (req.PluginID.empty() || id == req.PluginID) grants[id] = dir;
    }
    for (const auto& [id, load] : doc_.ArtifactLoads) loaded.insert(id);
  }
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
    // The total covers the selected grants only, so a request for one plug-in gets that plug-in's
    // size as its total.
    out.TotalBytes += f.bytes;
    out.Items.push_back(std::move(item));
  }
  out.SoftLimitBytes = appstate::kAppDataSoftLimitBytes;
  return out;
}

}  // namespace quillnest::pluginhost

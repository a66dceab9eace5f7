// The lifecycle wing: load, the two-phase reload and unload, with
// the dependency check, the persisted loads replayed at start, deferred
// in-process loads and the placeholders of stopped plug-ins.
#include "pkg/actor/pluginhost/lifecycle/lifecycle_wing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "pkg/actor/pluginhost/bridge/bridge.h"
#include "pkg/actor/pluginhost/appstate/appstate.h"
#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/actor/pluginhost/panel/panel_wing.h"
#include "pkg/pluginhost/digest.h"
#include "pkg/pluginhost/router.h"
#include "pkg/pluginhost/validate.h"
#include "pkg/runtime/topo/topo.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

constexpr std::string_view kErrNoLoader = "pluginhost: artifact loader not initialized";
constexpr std::string_view kErrTokenNotFound = "pluginhost: reload token not found";
constexpr std::string_view kStateRestartPending = "restart_pending";
constexpr std::string_view kLogRestoreFailed = "pluginhost: restore artifact failed";

zb::Error Wrapped(std::string_view what, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", what, cause.Text());
}

// The SHA-256 of the file, or nothing when it cannot be read.
std::optional<std::string> FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return Sha256Hex(bytes);
}

}  // namespace

std::vector<std::string> ArtifactLoadOrder(const std::map<std::string, domain::PluginArtifactLoadReq>& loads) {
  std::vector<std::string> ids;
  for (const auto& [id, req] : loads) ids.push_back(id);  // the map's order: ascending bytes
  if (ids.empty()) return ids;
  std::map<std::string, std::vector<std::string>> deps;
  for (const auto& [id, req] : loads) {
    for (const domain::AppDependency& d : req.Manifest.Dependencies) {
      if (loads.contains(d.ID)) deps[id].push_back(d.ID);
    }
  }
  zb::Result<std::vector<std::string>> sorted = topo::Sort(ids, deps);
  return sorted ? *sorted : ids;
}

wa::Handler LifecycleWing::HandlerFor(std::string_view call_id) {
  // Stateful: one lifecycle call at a time on the owner lane.
  auto guarded = [](const wa::ContextPtr& c) { return policy::RequireAdmin(c->Identity().Role.Text()); };
  if (call_id == kCallArtifactLoad) {
    return [this, guarded](const wa::ContextPtr& c,
                           domain::PluginArtifactLoadReq req) -> Result<domain::PluginArtifactLoadResp> {
      if (Status st = guarded(c); !st) return zb::Fail(st.error());
      return HandleArtifactLoad(req);
    };
  }
  if (call_id == kCallArtifactReloadPrepare) {
    return
        [this, guarded](const wa::ContextPtr& c,
                        domain::PluginArtifactReloadPrepareReq req) -> Result<domain::PluginArtifactReloadPrepareResp> {
          if (Status st = guarded(c); !st) return zb::Fail(st.error());
          return HandleArtifactReloadPrepare(req);
        };
  }
  if (call_id == kCallArtifactReloadCommit) {
    return
        [this, guarded](const wa::ContextPtr& c,
                        domain::PluginArtifactReloadCommitReq req) -> Result<domain::PluginArtifactReloadCommitResp> {
          if (Status st = guarded(c); !st) return zb::Fail(st.error());
          return HandleArtifactReloadCommit(req);
        };
  }
  if (call_id == kCallArtifactReloadAbort) {
    return [this, guarded](const wa::ContextPtr& c,
                           domain::PluginArtifactReloadAbortReq req) -> Result<domain::PluginArtifactReloadAbortResp> {
      if (Status st = guarded(c); !st) return zb::Fail(st.error());
      return HandleArtifactReloadAbort(req);
    };
  }
  if (call_id == kCallArtifactUnload) {
    return [this, guarded](const wa::ContextPtr& c,
                           domain::PluginArtifactUnloadReq req) -> Result<domain::PluginArtifactUnloadResp> {
      if (Status st = guarded(c); !st) return zb::Fail(st.error());
      return HandleArtifactUnload(req);
    };
  }
  return {};
}

void LifecycleWing::ForgetPendingReloads() {
  std::lock_guard lk(pending_mu_);
  pending_reloads_.clear();
  pending_assets_.clear();
}

void LifecycleWing::Restore(const wa::ContextPtr& ctx) {
  for (const std::string& id : ArtifactLoadOrder(core_.ArtifactLoads())) {
    domain::PluginArtifactLoadReq req;
    const bool stored = core_.Read([&](const PluginCore::View& v) {
      auto it = v.doc.ArtifactLoads.find(id);
      if (it == v.doc.ArtifactLoads.end()) return false;
      req = it->second;
      return true;
    });
    if (!stored) continue;
    Result<domain::PluginArtifactLoadResp> loaded = core_.loader_->Load(ctx->Lifecycle(), req);
    if (loaded) continue;
    // The stored request stays, so the next start tries again.
    PluginDescriptor d;
    d.ID = id;
    d.Name = req.Manifest.Name;
    d.Version = req.Manifest.Version;
    d.Runtime = req.Manifest.Runtime;
    d.Status = std::string(kPluginError);
    core_.PutDescriptor(std::move(d));
    ctx->Logger()->Error(kLogRestoreFailed, {"plugin", id, "error", loaded.error().Text()});
  }
}

std::vector<std::string> LifecycleWing::MissingDependencies(const std::vector<domain::AppDependency>& deps) const {
  std::vector<std::string> missing;
  if (deps.empty()) return missing;
  core_.Read([&](const PluginCore::View& v) {
    for (const domain::AppDependency& d : deps) {
      // Deferred loads count as known: they load at the next start.
      bool known = v.doc.ArtifactLoads.contains(d.ID);
      for (const PluginDescriptor& p : v.plugins) known = known || p.ID == d.ID;
      if (!known) missing.push_back(d.ID);
    }
  });
  return missing;
}

namespace {

// Stores the load with the "dataDir" of its configuration as the plug-in's
// grant; returns what to put back if it cannot be saved. No folder in the
// configuration leaves an earlier grant standing.
PluginCore::SavedLoad PutLoad(PluginCore& core, const std::string& id, domain::PluginArtifactLoadReq req) {
  std::string dir = appstate::ParseOnLoadDataDir(req.OnLoadConfig.str());
  return core.PutArtifactLoad(id, std::move(req), std::move(dir));
}

}  // namespace

Result<domain::PluginArtifactLoadResp> LifecycleWing::HandleArtifactLoad(const domain::PluginArtifactLoadReq& req) {
  if (!core_.loader_) return zb::Fail(std::string(kErrNoLoader));
  const std::string& id = req.Manifest.ID;
  if (std::vector<std::string> missing = MissingDependencies(req.Manifest.Dependencies); !missing.empty()) {
    return zb::Fail(
        zb::Errorf("pluginhost: dependencies not loaded for {}: {}", zb::Quote(id), fmt::join(missing, ",")));
  }
  Result<domain::PluginArtifactLoadResp> loaded = core_.loader_->Load(core_.actor_ctx_->Lifecycle(), req);
  if (!loaded) {
    if (IsInProcessDeferredError(loaded.error()) && req.Abi.Isolation == kIsolationInProcess) {
      return DeferArtifactLoad(req);
    }
    return zb::Fail(loaded.error());
  }
  domain::PluginArtifactLoadReq stored = req;
  stored.ArtifactHash = loaded->ArtifactHash;
  const PluginCore::SavedLoad before = PutLoad(core_, id, std::move(stored));
  if (Status st = core_.Save(); !st) {
    // Withdrawn, so a load that was refused is not replayed at the next
    // start.
    core_.RestoreArtifactLoad(id, before);
    domain::PluginArtifactUnloadReq unload;
    unload.PluginID = id;
    (void)core_.loader_->Unload(core_.actor_ctx_->Lifecycle(), unload);
    return zb::Fail(Wrapped("pluginhost: persist artifact load", st.error()));
  }
  return loaded;
}

Result<domain::PluginArtifactLoadResp> LifecycleWing::DeferArtifactLoad(const domain::PluginArtifactLoadReq& req) {
  const std::string& id = req.Manifest.ID;
  std::string hash = req.ArtifactHash;
  if (hash.empty()) {
    // The restore must check the artifact it loads: an empty hash would
    // let any file at that path in.
    std::optional<std::string> digest = FileDigest(req.ArtifactPath);
    if (!digest) {
      return zb::Fail(zb::Errorf("pluginhost: defer artifact load: cannot read artifact {} to hash it",
                                 zb::Quote(req.ArtifactPath)));
    }
    hash = *digest;
  }
  domain::PluginArtifactLoadReq stored = req;
  stored.ArtifactHash = hash;
  const PluginCore::SavedLoad before = PutLoad(core_, id, std::move(stored));
  if (Status st = core_.Save(); !st) {
    core_.RestoreArtifactLoad(id, before);
    return zb::Fail(Wrapped("pluginhost: persist deferred artifact load", st.error()));
  }
  domain::PluginArtifactLoadResp out;
  out.PluginID = id;
  out.ArtifactHash = hash;
  out.Status.ID = id;
  out.Status.Runtime = std::string(kRuntimeNative);
  out.Status.State = std::string(kStateRestartPending);
  out.Status.Version = req.Manifest.Version;
  out.Status.Namespace = req.Manifest.Namespace;
  out.Status.ArtifactHash = hash;
  return out;
}

Result<domain::PluginArtifactReloadPrepareResp> LifecycleWing::HandleArtifactReloadPrepare(
    const domain::PluginArtifactReloadPrepareReq& req) {
  if (!core_.loader_) return zb::Fail(std::string(kErrNoLoader));
  Result<domain::PluginArtifactReloadPrepareResp> prepared =
      core_.loader_->PrepareReload(core_.actor_ctx_->Lifecycle(), req);
  if (!prepared) return zb::Fail(prepared.error());
  domain::PluginArtifactLoadReq pending;
  pending.Manifest = req.Manifest;
  pending.Abi = req.Abi;
  pending.ArtifactPath = req.ArtifactPath;
  pending.ArtifactHash = prepared->ArtifactHash;
  pending.EntrySymbol = req.EntrySymbol;
  pending.OnLoadConfig = req.OnLoadConfig;
  pending.AgentID = req.AgentID;
  pending.RequestID = req.RequestID;
  std::lock_guard lk(pending_mu_);
  pending_reloads_[prepared->Token] = std::move(pending);
  // A request that names no assets keeps the panel's; an empty map drops
  // them at commit. Only the decoded record tells the two apart.
  if (req.Assets.has_value()) pending_assets_[prepared->Token] = *req.Assets;
  return prepared;
}

Result<domain::PluginArtifactReloadCommitResp> LifecycleWing::HandleArtifactReloadCommit(
    const domain::PluginArtifactReloadCommitReq& req) {
  if (!core_.loader_) return zb::Fail(std::string(kErrNoLoader));
  std::string id;
  domain::PluginArtifactLoadReq candidate;
  std::optional<std::map<std::string, zs::Bytes>> assets;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_reloads_.find(req.Token);
    if (it == pending_reloads_.end()) return zb::Fail(std::string(kErrTokenNotFound));
    id = it->second.Manifest.ID;
    candidate = it->second;
    if (auto p = pending_assets_.find(req.Token); p != pending_assets_.end()) assets = p->second;
  }
  const PluginCore::SavedReload before = core_.PutReloadCandidate(id, std::move(candidate), assets);
  auto restore = [&] { core_.RestoreReloadCandidate(id, before); };
  if (Status st = core_.Save(); !st) {
    restore();
    (void)core_.loader_->AbortReload(core_.actor_ctx_->Lifecycle(), req.Token);
    return zb::Fail(Wrapped("pluginhost: persist reload candidate", st.error()));
  }
  Result<domain::PluginArtifactReloadCommitResp> committed =
      core_.loader_->CommitReload(core_.actor_ctx_->Lifecycle(), req.Token);
  if (!committed) {
    restore();
    if (Status st = core_.Save(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: commit reload: {}; restore persisted artifact: {}",
                                committed.error().Text(), st.error().Text()));
    }
    return zb::Fail(committed.error());
  }
  if (assets) {
    if (!assets->empty()) {
      panel_.ApplyAssetsRouter(id, *assets);
    } else if (core_.router_) {
      core_.router_->Unregister(id);
      core_.ClosePanelOrigin(id);
    }
  }
  {
    std::lock_guard lk(pending_mu_);
    pending_reloads_.erase(req.Token);
    pending_assets_.erase(req.Token);
  }
  return committed;
}

Result<domain::PluginArtifactReloadAbortResp> LifecycleWing::HandleArtifactReloadAbort(
    const domain::PluginArtifactReloadAbortReq& req) {
  if (!core_.loader_) return zb::Fail(std::string(kErrNoLoader));
  if (Status st = core_.loader_->AbortReload(core_.actor_ctx_->Lifecycle(), req.Token); !st)
    return zb::Fail(st.error());
  std::lock_guard lk(pending_mu_);
  pending_reloads_.erase(req.Token);
  pending_assets_.erase(req.Token);
  return domain::PluginArtifactReloadAbortResp{};
}

void LifecycleWing::RegisterTombstoneHandlers(const std::string& plugin_id,
                                              const std::vector<domain::AppCallableDescriptor>& callables) {
  const std::string body = bridge::HostErrorEnvelope(
      fmt::format("plugin {} is stopped; call appmanager.plugin_load to start it", plugin_id));
  for (const domain::AppCallableDescriptor& c : callables) {
    core_.RegisterHandler(
        PluginCallID(plugin_id, c.ID),
        [body](const wendrel::concurrency::ContextPtr&, std::string_view) -> Result<std::string> { return body; });
  }
}

Result<domain::PluginArtifactUnloadResp> LifecycleWing::HandleArtifactUnload(
    const domain::PluginArtifactUnloadReq& req) {
  if (!core_.loader_) return zb::Fail(std::string(kErrNoLoader));
  Result<domain::PluginArtifactUnloadResp> unloaded = core_.loader_->Unload(core_.actor_ctx_->Lifecycle(), req);
  if (!unloaded) return zb::Fail(unloaded.error());
  const std::optional<domain::PluginArtifactLoadReq> entry = core_.ForgetArtifact(req.PluginID);
  if (entry) RegisterTombstoneHandlers(req.PluginID, entry->Manifest.Callables);
  if (core_.router_) core_.router_->Unregister(req.PluginID);
  core_.ClosePanelOrigin(req.PluginID);
  core_.RemoveDescriptor(req.PluginID);
  core_.observer_->Reset(req.PluginID);
  if (Status st = core_.Save(); !st) return zb::Fail(Wrapped("pluginhost: persist artifact unload", st.error()));
  return unloaded;
}

}  // namespace quillnest::pluginhost

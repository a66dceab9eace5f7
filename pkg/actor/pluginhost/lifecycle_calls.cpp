// The artifact lifecycle calls: load, the two-phase reload and unload, with
// the dependency check, the persisted loads replayed at start, deferred
// in-process loads and the placeholders of stopped plug-ins.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "pkg/actor/pluginhost/bridge/bridge.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/pluginhost/digest.h"
#include "pkg/pluginhost/router.h"
#include "pkg/pluginhost/validate.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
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

Status Actor::RegisterLifecycleCalls(const wa::ContextPtr& ctx) {
  // Stateful: one lifecycle call at a time on the owner lane.
  const wa::RegisterOptions admin{wa::WithVisibility(wa::kVisibilityAdmin)};
  auto guarded = [](const wa::ContextPtr& c) { return policy::RequireAdmin(c->Identity().Role.Text()); };
  (void)ctx->Register(
      kCallArtifactLoad,
      [this, guarded](const wa::ContextPtr& c,
                      domain::PluginArtifactLoadReq req) -> Result<domain::PluginArtifactLoadResp> {
        if (Status st = guarded(c); !st) return zb::Fail(st.error());
        return HandleArtifactLoad(req);
      },
      admin);
  (void)ctx->Register(
      kCallArtifactReloadPrepare,
      [this, guarded](const wa::ContextPtr& c,
                      domain::PluginArtifactReloadPrepareReq req) -> Result<domain::PluginArtifactReloadPrepareResp> {
        if (Status st = guarded(c); !st) return zb::Fail(st.error());
        return HandleArtifactReloadPrepare(req);
      },
      admin);
  (void)ctx->Register(
      kCallArtifactReloadCommit,
      [this, guarded](const wa::ContextPtr& c,
                      domain::PluginArtifactReloadCommitReq req) -> Result<domain::PluginArtifactReloadCommitResp> {
        if (Status st = guarded(c); !st) return zb::Fail(st.error());
        return HandleArtifactReloadCommit(req);
      },
      admin);
  (void)ctx->Register(
      kCallArtifactReloadAbort,
      [this, guarded](const wa::ContextPtr& c,
                      domain::PluginArtifactReloadAbortReq req) -> Result<domain::PluginArtifactReloadAbortResp> {
        if (Status st = guarded(c); !st) return zb::Fail(st.error());
        return HandleArtifactReloadAbort(req);
      },
      admin);
  (void)ctx->Register(
      kCallArtifactUnload,
      [this, guarded](const wa::ContextPtr& c,
                      domain::PluginArtifactUnloadReq req) -> Result<domain::PluginArtifactUnloadResp> {
        if (Status st = guarded(c); !st) return zb::Fail(st.error());
        return HandleArtifactUnload(req);
      },
      admin);
  return {};
}

std::vector<std::string> Actor::MissingDependencies(const std::vector<domain::AppDependency>& deps) const {
  std::vector<std::string> missing;
  if (deps.empty()) return missing;
  std::shared_lock lk(mu_);
  for (const domain::AppDependency& d : deps) {
    // Deferred loads count as known: they load at the next start.
    bool known = doc_.ArtifactLoads.contains(d.ID);
    for (const PluginDescriptor& p : plugins_) known = known || p.ID == d.ID;
    if (!known) missing.push_back(d.ID);
  }
  return missing;
}

Actor::SavedLoad Actor::PutLoadLocked(const std::string& id, domain::PluginArtifactLoadReq req) {
  SavedLoad before;
  if (auto it = doc_.ArtifactLoads.find(id); it != doc_.ArtifactLoads.end()) before.load = it->second;
  if (auto it = doc_.AppDataGrants.find(id); it != doc_.AppDataGrants.end()) before.grant = it->second;
  const std::string config(req.OnLoadConfig.str());
  doc_.ArtifactLoads[id] = std::move(req);
  RecordAppDataGrantLocked(id, config);
  return before;
}

void Actor::RestoreLoad(const std::string& id, const SavedLoad& before) {
  std::unique_lock lk(mu_);
  if (before.load) {
    doc_.ArtifactLoads[id] = *before.load;
  } else {
    doc_.ArtifactLoads.erase(id);
  }
  if (before.grant) {
    doc_.AppDataGrants[id] = *before.grant;
  } else {
    doc_.AppDataGrants.erase(id);
  }
}

Result<domain::PluginArtifactLoadResp> Actor::HandleArtifactLoad(const domain::PluginArtifactLoadReq& req) {
  if (!loader_) return zb::Fail(std::string(kErrNoLoader));
  const std::string& id = req.Manifest.ID;
  if (std::vector<std::string> missing = MissingDependencies(req.Manifest.Dependencies); !missing.empty()) {
    return zb::Fail(
        zb::Errorf("pluginhost: dependencies not loaded for {}: {}", zb::Quote(id), fmt::join(missing, ",")));
  }
  Result<domain::PluginArtifactLoadResp> loaded = loader_->Load(actor_ctx_->Lifecycle(), req);
  if (!loaded) {
    if (IsInProcessDeferredError(loaded.error()) && req.Abi.Isolation == kIsolationInProcess) {
      return DeferArtifactLoad(req);
    }
    return zb::Fail(loaded.error());
  }
  domain::PluginArtifactLoadReq stored = req;
  stored.ArtifactHash = loaded->ArtifactHash;
  SavedLoad before;
  {
    std::unique_lock lk(mu_);
    before = PutLoadLocked(id, std::move(stored));
  }
  if (Status st = Save(); !st) {
    // Withdrawn, so a load that was refused is not replayed at the next
    // start.
    RestoreLoad(id, before);
    domain::PluginArtifactUnloadReq unload;
    unload.PluginID = id;
    (void)loader_->Unload(actor_ctx_->Lifecycle(), unload);
    return zb::Fail(Wrapped("pluginhost: persist artifact load", st.error()));
  }
  return loaded;
}

Result<domain::PluginArtifactLoadResp> Actor::DeferArtifactLoad(const domain::PluginArtifactLoadReq& req) {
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
  SavedLoad before;
  {
    std::unique_lock lk(mu_);
    before = PutLoadLocked(id, std::move(stored));
  }
  if (Status st = Save(); !st) {
    RestoreLoad(id, before);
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

Result<domain::PluginArtifactReloadPrepareResp> Actor::HandleArtifactReloadPrepare(
    const domain::PluginArtifactReloadPrepareReq& req) {
  if (!loader_) return zb::Fail(std::string(kErrNoLoader));
  Result<domain::PluginArtifactReloadPrepareResp> prepared = loader_->PrepareReload(actor_ctx_->Lifecycle(), req);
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
  std::unique_lock lk(mu_);
  pending_reloads_[prepared->Token] = std::move(pending);
  // A request that names no assets keeps the panel's; an empty map drops
  // them at commit. Only the decoded record tells the two apart.
  if (req.Assets.has_value()) pending_assets_[prepared->Token] = *req.Assets;
  return prepared;
}

Result<domain::PluginArtifactReloadCommitResp> Actor::HandleArtifactReloadCommit(
    const domain::PluginArtifactReloadCommitReq& req) {
  if (!loader_) return zb::Fail(std::string(kErrNoLoader));
  std::string id;
  SavedLoad before;
  std::optional<std::map<std::string, zs::Bytes>> assets_before;
  std::optional<std::map<std::string, zs::Bytes>> assets;
  {
    std::unique_lock lk(mu_);
    auto it = pending_reloads_.find(req.Token);
    if (it == pending_reloads_.end()) return zb::Fail(std::string(kErrTokenNotFound));
    id = it->second.Manifest.ID;
    if (auto l = doc_.ArtifactLoads.find(id); l != doc_.ArtifactLoads.end()) before.load = l->second;
    doc_.ArtifactLoads[id] = it->second;
    if (auto a = doc_.AssetStores.find(id); a != doc_.AssetStores.end()) assets_before = a->second;
    if (auto p = pending_assets_.find(req.Token); p != pending_assets_.end()) {
      assets = p->second;
      if (assets->empty()) {
        doc_.AssetStores.erase(id);
      } else {
        doc_.AssetStores[id] = *assets;
      }
    }
  }
  auto restore = [&] {
    std::unique_lock lk(mu_);
    if (before.load) {
      doc_.ArtifactLoads[id] = *before.load;
    } else {
      doc_.ArtifactLoads.erase(id);
    }
    if (assets_before) {
      doc_.AssetStores[id] = *assets_before;
    } else {
      doc_.AssetStores.erase(id);
    }
  };
  if (Status st = Save(); !st) {
    restore();
    (void)loader_->AbortReload(actor_ctx_->Lifecycle(), req.Token);
    return zb::Fail(Wrapped("pluginhost: persist reload candidate", st.error()));
  }
  Result<domain::PluginArtifactReloadCommitResp> committed = loader_->CommitReload(actor_ctx_->Lifecycle(), req.Token);
  if (!committed) {
    restore();
    if (Status st = Save(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: commit reload: {}; restore persisted artifact: {}",
                                committed.error().Text(), st.error().Text()));
    }
    return zb::Fail(committed.error());
  }
  if (assets) {
    if (!assets->empty()) {
      ApplyAssetsRouter(id, *assets);
    } else if (router_) {
      router_->Unregister(id);
      ClosePanelOrigin(id);
    }
  }
  {
    std::unique_lock lk(mu_);
    pending_reloads_.erase(req.Token);
    pending_assets_.erase(req.Token);
  }
  return committed;
}

Result<domain::PluginArtifactReloadAbortResp> Actor::HandleArtifactReloadAbort(
    const domain::PluginArtifactReloadAbortReq& req) {
  if (!loader_) return zb::Fail(std::string(kErrNoLoader));
  if (Status st = loader_->AbortReload(actor_ctx_->Lifecycle(), req.Token); !st) return zb::Fail(st.error());
  std::unique_lock lk(mu_);
  pending_reloads_.erase(req.Token);
  pending_assets_.erase(req.Token);
  return domain::PluginArtifactReloadAbortResp{};
}

void Actor::RegisterTombstoneHandlers(const std::string& plugin_id,
                                      const std::vector<domain::AppCallableDescriptor>& callables) {
  const std::string body = bridge::HostErrorEnvelope(
      fmt::format("plugin {} is stopped; call appmanager.plugin_load to start it", plugin_id));
  for (const domain::AppCallableDescriptor& c : callables) {
    RegisterHandler(
        PluginCallID(plugin_id, c.ID),
        [body](const wendrel::concurrency::ContextPtr&, std::string_view) -> Result<std::string> { return body; });
  }
}

Result<domain::PluginArtifactUnloadResp> Actor::HandleArtifactUnload(const domain::PluginArtifactUnloadReq& req) {
  if (!loader_) return zb::Fail(std::string(kErrNoLoader));
  Result<domain::PluginArtifactUnloadResp> unloaded = loader_->Unload(actor_ctx_->Lifecycle(), req);
  if (!unloaded) return zb::Fail(unloaded.error());
  std::optional<domain::PluginArtifactLoadReq> entry;
  {
    std::unique_lock lk(mu_);
    if (auto it = doc_.ArtifactLoads.find(req.PluginID); it != doc_.ArtifactLoads.end()) {
      entry = std::move(it->second);
      doc_.ArtifactLoads.erase(it);
    }
    doc_.AssetStores.erase(req.PluginID);
  }
  if (entry) RegisterTombstoneHandlers(req.PluginID, entry->Manifest.Callables);
  if (router_) router_->Unregister(req.PluginID);
  ClosePanelOrigin(req.PluginID);
  RemoveDescriptor(req.PluginID);
  observer_->Reset(req.PluginID);
  if (Status st = Save(); !st) return zb::Fail(Wrapped("pluginhost: persist artifact unload", st.error()));
  return unloaded;
}

}  // namespace quillnest::pluginhost

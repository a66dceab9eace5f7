// The plug-in host's core: the store and document, the descriptors, the
// handler tables and their lookups, the panel origins and the host
// operations the artifact loader uses.
#include "pkg/actor/pluginhost/core/plugin_core.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "pkg/pluginhost/panel_origin.h"
#include "pkg/pluginhost/router.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using zarvo::base::Quote;

// Holds the host's shared tables: the saved document, the descriptors, the unary and streaming
// handlers and the closers, all guarded by mu_. Register calls fill them, invocations copy
// handlers out, and WithdrawPlugin or ReplaceArtifact takes entries away. The store and the error
// texts have locks of their own, so opening the store does not hold up a lookup. Changes to the
// document stay in memory until Save; the Put calls return the earlier values so that a caller can
// undo them with the matching Restore call. Closers run outside mu_, since they may wait.
ZARVO_RECORD_DEFINE(PluginHostDocument, "pluginhost",
                    ZARVO_FIELD(ArtifactLoads, "ArtifactLoads", R"(json:"artifactLoads")"),
                    ZARVO_FIELD(AssetStores, "AssetStores", R"(json:"assetStores,omitempty")"),
                    ZARVO_FIELD(AppDataGrants, "AppDataGrants", R"(json:"appDataGrants,omitempty")"));

namespace {

constexpr std::string_view kCapabilityInvokeAny = "app.invoke";

// The length test comes first and keeps the dot lookup inside the string. The dot stops the ID
// "note" from claiming the calls of "notes", where the character after the ID is an 's'.
bool Owns(const PluginDescriptor& d, const std::string& call_id) {
  return call_id.size() > kCallPrefix.size() + d.ID.size() && call_id.starts_with(kCallPrefix) &&
         std::string_view(call_id).substr(kCallPrefix.size()).starts_with(d.ID) &&
         call_id[kCallPrefix.size() + d.ID.size()] == '.';
}

// PanelOrigin is not set here and stays empty, which is what makes PutDescriptorLocked look up the
// open origin.
PluginDescriptor FromData(PluginDescriptorData d) {
  PluginDescriptor out;
  out.ID = std::move(d.ID);
  out.Name = std::move(d.Name);
  out.Version = std::move(d.Version);
  out.Namespace = std::move(d.Namespace);
  out.Runtime = std::move(d.Runtime);
  out.AbiName = std::move(d.AbiName);
  out.AbiVersion = d.AbiVersion;
  out.Encoding = std::move(d.Encoding);
  out.SchemaHash = std::move(d.SchemaHash);
  out.Capabilities = std::move(d.Capabilities);
  out.Callables = std::move(d.Callables);
  out.Isolation = std::move(d.Isolation);
  out.TrustClass = std::move(d.TrustClass);
  out.Signer = std::move(d.Signer);
  out.Trusted = d.Trusted;
  out.Status = std::move(d.Status);
  return out;
}

}  // namespace

// Turns whatever the handler throws into an error, so a plug-in's exception does not unwind into
// the host. A context that has already ended is refused before the handler starts; an end during
// the run is left to the handler, which gets ctx.
Result<std::string> SafeInvoke(const wc::ContextPtr& ctx, const HandlerFunc& h, std::string_view payload) {
  if (std::optional<zb::Error> ended = ctx->Err()) {
    return zb::Fail(zb::Wrapf(*ended, "plugin invoke cancelled: {}", ended->Text()));
  }
  try {
    return h(ctx, payload);
  } catch (...) {
    return zb::Fail(zb::Errorf("plugin crashed: {}", wc::DescribePanic(std::current_exception())));
  }
}

PluginCore::PluginCore(persist::PersistConfig store, std::shared_ptr<persist::Persist> opened)
    : store_config_(std::move(store)), opened_(std::move(opened)) {
  // Publishes this core through the alive_ record; Retire takes it back.
  alive_->self = this;
}

PluginCore::~PluginCore() { Retire(); }

// Clears the pointer under the record's mutex, so a holder that locks it before reading self finds
// either this core or null. A second call changes nothing, so the destructor can follow an earlier
// Retire.
void PluginCore::Retire() {
  std::lock_guard lk(alive_->mu);
  alive_->self = nullptr;
}

// Without an actor context the background context stands in, so callers get a context either way.
wc::ContextPtr PluginCore::Lifecycle() const { return actor_ctx_ ? actor_ctx_->Lifecycle() : wc::Background(); }

// Store and document --------------------------------------------------------------

Status PluginCore::OpenStore() {
  std::lock_guard lk(store_mu_);
  // A store that is open is kept, which lets Load and Save both begin with OpenStore. After a
  // failed open store_ is still null, so the next call tries again.
  if (store_) return {};
  if (opened_) {
    store_ = opened_;
  } else {
    // The default backend is filled in on a copy, leaving store_config_ as it was given.
    persist::PersistConfig cfg = store_config_;
    if (cfg.Backend.empty()) cfg.Backend = std::string(persist::kLevelDBBackend);
    Result<std::shared_ptr<persist::Persist>> opened = persist::New(cfg);
    if (!opened) return zb::Fail(opened.error());
    store_ = *opened;
  }
  stored_ =
      std::make_unique<persist::document::Stored<PluginHostDocument>>(std::string(kServiceName), store_, actor_id_);
  return {};
}

// Reads into a local document first, so an unreadable one leaves doc_ as it was, and mu_ is held
// only for the final move.
Status PluginCore::Load() {
  if (Status st = OpenStore(); !st) return st;
  PluginHostDocument doc;
  if (stored_->Load(doc) == persist::document::Outcome::kUnreadable) return zb::Fail(*stored_->Unreadable());
  std::unique_lock lk(mu_);
  doc_ = std::move(doc);
  return {};
}

Status PluginCore::Save() {
  if (Status st = OpenStore(); !st) return st;
  // Shared, so lookups go on during the write while changes to doc_ wait for it. The caller must
  // not hold mu_.
  std::shared_lock lk(mu_);
  return stored_->Save(doc_);
}

std::optional<zb::Error> PluginCore::Unreadable() const {
  std::lock_guard lk(store_mu_);
  // Before the store is opened there is no read to report on, so the answer is no error.
  return stored_ ? stored_->Unreadable() : std::nullopt;
}

// Descriptors -------------------------------------------------------------------------

std::vector<PluginDescriptor> PluginCore::Plugins() const {
  std::shared_lock lk(mu_);
  // Returned as a copy, so the caller can walk it without the lock while plug-ins come and go.
  return plugins_;
}

std::map<std::string, domain::PluginArtifactLoadReq> PluginCore::ArtifactLoads() const {
  std::shared_lock lk(mu_);
  return doc_.ArtifactLoads;
}

bool PluginCore::PluginExists(const std::string& plugin_id) const {
  std::shared_lock lk(mu_);
  for (const PluginDescriptor& d : plugins_) {
    if (d.ID == plugin_id) return true;
  }
  return false;
}

void PluginCore::PutDescriptor(PluginDescriptor d) {
  std::unique_lock lk(mu_);
  PutDescriptorLocked(std::move(d));
}

// Takes the handlers and the closer out under one lock, so no lookup sees a plug-in half
// withdrawn. The closer is handed back uncalled for the caller to run once the lock is gone. The
// descriptor stays in the table, marked unloaded, and the saved document is not touched.
PluginCore::Withdrawn PluginCore::WithdrawPlugin(const std::string& plugin_id) {
  const std::string prefix = std::string(kCallPrefix) + plugin_id + ".";
  const auto owned = [&prefix](const std::string& id) { return id.size() > prefix.size() && id.starts_with(prefix); };
  Withdrawn out;
  std::unique_lock lk(mu_);
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    if (owned(it->first)) {
      it = handlers_.erase(it);
      // Counts unary handlers only; the streaming ones erased below are not in the figure.
      ++out.handlers;
    } else {
      ++it;
    }
  }
  // The streaming handlers go too: left behind, they would still reach
  // the instance the caller closes.
  std::erase_if(handler_streams_, [&owned](const auto& kv) { return owned(kv.first); });
  if (auto it = closers_.find(plugin_id); it != closers_.end()) {
    out.closer = std::move(it->second);
    closers_.erase(it);
  }
  for (PluginDescriptor& d : plugins_) {
    if (d.ID != plugin_id) continue;
    d.Status = std::string(kPluginUnloaded);
    ++changes_;
    break;
  }
  return out;
}

// The callback runs under the shared lock, so it must not call methods of this class that lock
// mu_, and it should copy what it needs later.
void PluginCore::ReadComponents(const std::function<void()>& read) const {
  std::shared_lock lk(mu_);
  read();
}

// The document by concern ---------------------------------------------------------

PluginCore::SavedLoad PluginCore::PutArtifactLoad(const std::string& plugin_id, domain::PluginArtifactLoadReq req,
                                                  std::string data_dir) {
  std::unique_lock lk(mu_);
  SavedLoad before;
  // Copied before the overwrite. An optional left empty records that there was no entry, which
  // RestoreArtifactLoad turns back into an erase.
  if (auto it = doc_.ArtifactLoads.find(plugin_id); it != doc_.ArtifactLoads.end()) before.load = it->second;
  if (auto it = doc_.AppDataGrants.find(plugin_id); it != doc_.AppDataGrants.end()) before.grant = it->second;
  doc_.ArtifactLoads[plugin_id] = std::move(req);
  // An empty data_dir leaves an earlier grant standing; it does not withdraw it.
  if (!data_dir.empty()) doc_.AppDataGrants[plugin_id] = std::move(data_dir);
  return before;
}

// Undoes the latest PutArtifactLoad for this plug-in. It writes back both entries without
// comparing, so any change made to them since then is lost.
void PluginCore::RestoreArtifactLoad(const std::string& plugin_id, const SavedLoad& before) {
  std::unique_lock lk(mu_);
  if (before.load) {
    doc_.ArtifactLoads[plugin_id] = *before.load;
  } else {
    doc_.ArtifactLoads.erase(plugin_id);
  }
  if (before.grant) {
    doc_.AppDataGrants[plugin_id] = *before.grant;
  } else {
    doc_.AppDataGrants.erase(plugin_id);
  }
}

// Drops the load and the assets but keeps the app data grant, which EraseAppDataGrant removes
// separately. Only the load is returned, empty when there was none.
std::optional<domain::PluginArtifactLoadReq> PluginCore::ForgetArtifact(const std::string& plugin_id) {
  std::optional<domain::PluginArtifactLoadReq> entry;
  std::unique_lock lk(mu_);
  if (auto it = doc_.ArtifactLoads.find(plugin_id); it != doc_.ArtifactLoads.end()) {
    entry = std::move(it->second);
    doc_.ArtifactLoads.erase(it);
  }
  doc_.AssetStores.erase(plugin_id);
  return entry;
}

PluginCore::SavedReload PluginCore::PutReloadCandidate(const std::string& plugin_id, domain::PluginArtifactLoadReq load,
                                                       const std::optional<std::map<std::string, zs::Bytes>>& assets) {
  SavedReload before;
  std::unique_lock lk(mu_);
  if (auto l = doc_.ArtifactLoads.find(plugin_id); l != doc_.ArtifactLoads.end()) before.load = l->second;
  doc_.ArtifactLoads[plugin_id] = std::move(load);
  if (auto a = doc_.AssetStores.find(plugin_id); a != doc_.AssetStores.end()) before.assets = a->second;
  // Three cases: no value keeps the current assets, an empty map removes them, and a filled map
  // replaces them all.
  if (assets) {
    if (assets->empty()) {
      doc_.AssetStores.erase(plugin_id);
    } else {
      doc_.AssetStores[plugin_id] = *assets;
    }
  }
  return before;
}

void PluginCore::RestoreReloadCandidate(const std::string& plugin_id, const SavedReload& before) {
  std::unique_lock lk(mu_);
  if (before.load) {
    doc_.ArtifactLoads[plugin_id] = *before.load;
  } else {
    doc_.ArtifactLoads.erase(plugin_id);
  }
  // The assets are put back even if the candidate brought none, since before.assets then equals
  // what is still stored. If there were none before, the candidate's are erased.
  if (before.assets) {
    doc_.AssetStores[plugin_id] = *before.assets;
  } else {
    doc_.AssetStores.erase(plugin_id);
  }
}

std::optional<std::map<std::string, zs::Bytes>> PluginCore::PutAssetStore(const std::string& plugin_id,
                                                                          std::map<std::string, zs::Bytes> bundle) {
  std::optional<std::map<std::string, zs::Bytes>> previous;
  std::unique_lock lk(mu_);
  // Copied out before the overwrite: the result is what RestoreAssetStore takes to undo this call.
  if (auto it = doc_.AssetStores.find(plugin_id); it != doc_.AssetStores.end()) previous = it->second;
  doc_.AssetStores[plugin_id] = std::move(bundle);
  return previous;
}

void PluginCore::RestoreAssetStore(const std::string& plugin_id,
                                   std::optional<std::map<std::string, zs::Bytes>> before) {
  std::unique_lock lk(mu_);
  // No earlier bundle means there was no entry, so undoing erases it rather than leaving an empty
  // map.
  if (before) {
    doc_.AssetStores[plugin_id] = std::move(*before);
  } else {
    doc_.AssetStores.erase(plugin_id);
  }
}

bool PluginCore::EraseAssetStore(const std::string& plugin_id) {
  std::unique_lock lk(mu_);
  // True only if an entry was there, so a caller can tell whether the document changed.
  return doc_.AssetStores.erase(plugin_id) > 0;
}

bool PluginCore::EraseAppDataGrant(const std::string& plugin_id) {
  std::unique_lock lk(mu_);
  return doc_.AppDataGrants.erase(plugin_id) > 0;
}

// The caller must hold mu_ exclusively. A descriptor with a known ID is replaced in place, which
// keeps its position and one entry per ID; otherwise it is appended.
void PluginCore::PutDescriptorLocked(PluginDescriptor d) {
  ++changes_;
  // A descriptor that comes without an origin takes the one its ID already has, so a reload does
  // not blank the address of an open panel.
  if (origins_ && d.PanelOrigin.empty()) d.PanelOrigin = origins_->Origin(d.ID);
  for (PluginDescriptor& have : plugins_) {
    if (have.ID == d.ID) {
      have = std::move(d);
      return;
    }
  }
  plugins_.push_back(std::move(d));
}

// Lookups ---------------------------------------------------------------------------

std::string PluginCore::FindPluginID(const std::string& call_id) const {
  std::shared_lock lk(mu_);
  for (const PluginDescriptor& d : plugins_) {
    if (Owns(d, call_id)) return d.ID;
  }
  // The empty string means no owner; CheckDeclared and NoteOutcome both test for it.
  return {};
}

// The first owning descriptor decides. The full call id must be among its callables, or the
// plug-in must hold app.invoke, which admits any call under its own ID. A call without an owner
// gives false.
bool PluginCore::AllowsCallable(const std::string& call_id) const {
  std::shared_lock lk(mu_);
  for (const PluginDescriptor& d : plugins_) {
    if (!Owns(d, call_id)) continue;
    return std::find(d.Callables.begin(), d.Callables.end(), call_id) != d.Callables.end() ||
           std::find(d.Capabilities.begin(), d.Capabilities.end(), kCapabilityInvokeAny) != d.Capabilities.end();
  }
  return false;
}

// Gives out a copy, so the handler runs without the lock and stays valid if its entry is withdrawn
// during the call. A null function means there is no such handler.
HandlerFunc PluginCore::UnaryHandler(const std::string& call_id) const {
  std::shared_lock lk(mu_);
  auto it = handlers_.find(call_id);
  return it == handlers_.end() ? nullptr : it->second;
}

HandlerStreamFunc PluginCore::StreamHandler(const std::string& call_id) const {
  std::shared_lock lk(mu_);
  auto it = handler_streams_.find(call_id);
  return it == handler_streams_.end() ? nullptr : it->second;
}

Status PluginCore::CheckDeclared(const std::string& call_id) const {
  // A call that no plug-in owns passes here, although AllowsCallable alone would say false for it.
  // Only an owned but undeclared call is refused.
  if (!FindPluginID(call_id).empty() && !AllowsCallable(call_id)) {
    return zb::Fail(zb::Errorf("plugin callable {} is not declared", Quote(call_id)));
  }
  return {};
}

// Keeps just the latest failure of each plug-in: a success erases it, so an error, a success and a
// listing in that order show no error. An empty id, from a call without an owner, is ignored.
void PluginCore::NoteOutcome(const std::string& plugin_id, const Status& outcome) {
  if (plugin_id.empty()) return;
  std::lock_guard lk(err_mu_);
  if (outcome) {
    err_states_.erase(plugin_id);
  } else {
    err_states_[plugin_id] = outcome.error().Text();
  }
}

std::map<std::string, std::string> PluginCore::ErrorStates() const {
  std::lock_guard lk(err_mu_);
  return err_states_;
}

// Panel origins -------------------------------------------------------------------------

void PluginCore::OpenPanelOrigin(const std::string& plugin_id, std::string session_secret) {
  if (!origins_) return;
  // Done before mu_ is taken, so lookups do not wait while an origin starts.
  zb::Result<std::string> origin = origins_->Ensure(plugin_id, std::move(session_secret));
  if (!origin) {
    // A failure is logged and not returned: the descriptor keeps the origin it had, and the caller
    // goes on.
    if (actor_ctx_) {
      actor_ctx_->Logger()->Warn("pluginhost: panel origin not started",
                                 {"plugin", plugin_id, "error", origin.error().Text()});
    }
    return;
  }
  std::unique_lock lk(mu_);
  for (PluginDescriptor& d : plugins_) {
    // An unchanged origin is skipped, so changes_ moves only when a descriptor really differs.
    if (d.ID == plugin_id && d.PanelOrigin != *origin) {
      d.PanelOrigin = *origin;
      ++changes_;
    }
  }
}

std::string PluginCore::PanelOrigin(const std::string& plugin_id) const {
  // Asks origins_ and not the descriptor, so it needs no lock on mu_ here; without origins_ the
  // answer is empty.
  return origins_ ? origins_->Origin(plugin_id) : std::string();
}

void PluginCore::ClosePanelOrigin(const std::string& plugin_id) {
  if (!origins_) return;
  origins_->Close(plugin_id);
  // A withdrawn plug-in keeps its descriptor, so the origin must be cleared there too, or listings
  // would go on showing a closed one.
  std::unique_lock lk(mu_);
  for (PluginDescriptor& d : plugins_) {
    if (d.ID == plugin_id && !d.PanelOrigin.empty()) {
      d.PanelOrigin.clear();
      ++changes_;
    }
  }
}

// Read from the load entry on each call, so after a reload the secret follows the new config with
// no second copy to update. Without an entry the answer is empty.
std::string PluginCore::LiveOnLoadSecret(const std::string& plugin_id) const {
  std::shared_lock lk(mu_);
  auto it = doc_.ArtifactLoads.find(plugin_id);
  if (it == doc_.ArtifactLoads.end()) return {};
  return OnLoadConfigSecret(it->second.OnLoadConfig.view());
}

// Host operations -------------------------------------------------------------------

void PluginCore::RegisterCloser(const std::string& plugin_id, CloseFunc closer) {
  std::unique_lock lk(mu_);
  // An earlier closer is overwritten without being run; ReplaceArtifact is the call that closes
  // the old instance first.
  closers_[plugin_id] = std::move(closer);
}

void PluginCore::RegisterDescriptor(PluginDescriptorData data) {
  std::unique_lock lk(mu_);
  PutDescriptorLocked(FromData(std::move(data)));
}

void PluginCore::RegisterHandler(const std::string& call_id, HandlerFunc handler) {
  std::unique_lock lk(mu_);
  handlers_[call_id] = std::move(handler);
}

void PluginCore::RegisterHandlerStream(const std::string& call_id, HandlerStreamFunc handler) {
  std::unique_lock lk(mu_);
  handler_streams_[call_id] = std::move(handler);
}

void PluginCore::RemoveCloser(const std::string& plugin_id) {
  std::unique_lock lk(mu_);
  // Forgets the closer without running it, so closing the instance is left to the caller.
  closers_.erase(plugin_id);
}

// Removes the entry outright, where WithdrawPlugin keeps it as unloaded. The loop must end after
// the erase, which makes its iterator invalid.
void PluginCore::RemoveDescriptor(const std::string& plugin_id) {
  std::unique_lock lk(mu_);
  for (auto it = plugins_.begin(); it != plugins_.end(); ++it) {
    if (it->ID == plugin_id) {
      plugins_.erase(it);
      ++changes_;
      return;
    }
  }
}

Status PluginCore::ReplaceArtifact(const std::vector<std::string>& remove, std::map<std::string, HandlerFunc> handlers,
                                   std::map<std::string, HandlerStreamFunc> streams, PluginDescriptorData data,
                                   CloseFunc old_closer, CloseFunc new_closer) {
  // Closing may wait for the plug-in's process: outside the lock.
  if (old_closer) {
    // If the old instance fails to close, the call ends here with the tables unchanged.
    if (Status st = old_closer(); !st) return st;
  }
  // One lock covers handlers, descriptor and closer, so no lookup sees a half-finished swap.
  std::unique_lock lk(mu_);
  // Removal comes before insertion, so an id in both sets ends with its new handler: removing a
  // and b, then adding b and c, leaves b and c.
  for (const std::string& id : remove) {
    handlers_.erase(id);
    handler_streams_.erase(id);
  }
  for (auto& [id, h] : handlers) handlers_[id] = std::move(h);
  for (auto& [id, h] : streams) handler_streams_[id] = std::move(h);
  // Copied before data is moved from, because the closer entry below still needs the ID.
  const std::string plugin_id = data.ID;
  PutDescriptorLocked(FromData(std::move(data)));
  if (new_closer) {
    closers_[plugin_id] = std::move(new_closer);
  } else {
    // With no new closer the old entry has to go, or a later withdrawal would hand back the closer
    // of the instance being replaced.
    closers_.erase(plugin_id);
  }
  return {};
}

// Clears both tables, since one id can have a unary and a streaming handler. An unknown id is
// ignored.
void PluginCore::UnregisterHandler(const std::string& call_id) {
  std::unique_lock lk(mu_);
  handlers_.erase(call_id);
  handler_streams_.erase(call_id);
}

}  // namespace quillnest::pluginhost

// The plug-in host's core: what every wing of the host shares. The known
// plug-ins' descriptors (the public component "Plugins"), the two handler
// tables through which every plug-in callable is reached, the close
// function of every loaded plug-in, the persisted document and its store,
// the artifact loader, the panel origins and the router, the observer of
// logs and process states, and the error states of the last invocations.
// The core is the loader's host: the loader registers and removes handlers,
// closers and descriptors through it. The shell builds it first and every
// wing holds a reference to it; it includes no wing.
//
// Locks: `mu_` (reader-writer) guards the descriptors, both handler tables,
// the closers, the persisted document and `changes_`. They are private and
// only the core takes `mu_`: wings read through Read (a const view, the
// lock held shared for the call) and change through the named operations
// below, each taking the lock inside. It is held only to read or change
// them, never while a handler, a close function or the store runs, except
// that Save holds it shared while it writes. `store_mu_`
// guards the store handle; `err_mu_` the error states. The loader's own
// lock comes before `mu_`: the loader calls the host operations while it may
// hold it, and no wing calls the loader while it holds `mu_`. Members set in
// OnInit or OnStart (the shell's) are read-only after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/actor/pluginhost/api.h"
#include "pkg/actor/pluginhost/observe/observe.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "pkg/pluginhost/loader.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost {

class Router;        // pkg/pluginhost/router.h
class PanelOrigins;  // pkg/pluginhost/panel_origin.h

using zarvo::base::Result;
using zarvo::base::Status;

// The persisted document.
struct PluginHostDocument {
  std::map<std::string, domain::PluginArtifactLoadReq> ArtifactLoads;
  std::map<std::string, std::map<std::string, zarvo::schema::Bytes>> AssetStores;
  std::map<std::string, std::string> AppDataGrants;
};
ZARVO_RECORD_DECLARE(PluginHostDocument);

// Runs the handler unless the context has ended; a panic is the error
// "plugin crashed: ...".
Result<std::string> SafeInvoke(const wendrel::concurrency::ContextPtr& ctx, const HandlerFunc& h,
                               std::string_view payload);

class PluginCore final : public ArtifactHost {
 public:
  // `opened`, when set, is taken instead of opening `store`.
  PluginCore(persist::PersistConfig store, std::shared_ptr<persist::Persist> opened);
  ~PluginCore() override;
  PluginCore(const PluginCore&) = delete;
  PluginCore& operator=(const PluginCore&) = delete;

  // The store and the document. Load replaces the document with the
  // stored one; Save writes it. A document that exists and cannot be read
  // fails Load with the cause naming the file, and every Save is refused
  // until a later Load reads it: it is never written over.
  Status Load();
  Status Save();
  // The cause, while the document could not be read.
  std::optional<zarvo::base::Error> Unreadable() const;

  // Copies taken under the lock.
  std::vector<PluginDescriptor> Plugins() const;
  std::map<std::string, domain::PluginArtifactLoadReq> ArtifactLoads() const;
  bool PluginExists(const std::string& plugin_id) const;

  // What a reader sees of the guarded state.
  struct View {
    const PluginHostDocument& doc;
    const std::vector<PluginDescriptor>& plugins;
  };
  // Runs `fn` with a const view of the document and the descriptors, `mu_`
  // held shared; `fn` must not call back into the core. Returns what `fn`
  // returns: copy out what is needed after the lock.
  template <typename F>
  std::invoke_result_t<F&, const View&> Read(F&& fn) const {
    std::shared_lock lk(mu_);
    const View view{doc_, plugins_};
    return fn(view);
  }

  // Adds or replaces the plug-in's descriptor and counts the change.
  void PutDescriptor(PluginDescriptor d);
  // Shows the plug-in's descriptor as unloaded and removes its handlers,
  // streaming handlers and close function; returns how many unary handlers
  // went and the close function, to be run by the caller without the lock.
  struct Withdrawn {
    std::int64_t handlers = 0;
    CloseFunc closer;
  };
  Withdrawn WithdrawPlugin(const std::string& plugin_id);

  // The published component "Plugins": the descriptors read only inside
  // ReadComponents, and the count of their changes.
  const std::vector<PluginDescriptor>* PublishedPlugins() const { return &plugins_; }
  // REQUIRES: called inside ReadComponents.
  std::uint64_t PublishedChanges() const { return changes_; }
  // Runs `read` with `mu_` held shared.
  void ReadComponents(const std::function<void()>& read) const;

  // The document by concern. A change that cannot be saved is put back
  // with the value its operation returned.
  //
  // A plug-in's stored load and its app data grant.
  struct SavedLoad {
    std::optional<domain::PluginArtifactLoadReq> load;
    std::optional<std::string> grant;
  };
  // Stores the load and records `data_dir` (the "dataDir" of its
  // configuration) as the plug-in's grant; an empty one leaves an earlier
  // grant standing.
  SavedLoad PutArtifactLoad(const std::string& plugin_id, domain::PluginArtifactLoadReq req, std::string data_dir);
  void RestoreArtifactLoad(const std::string& plugin_id, const SavedLoad& before);
  // Removes the plug-in's stored load and asset bundle; returns the load.
  std::optional<domain::PluginArtifactLoadReq> ForgetArtifact(const std::string& plugin_id);
  // A reload's candidate: its load, and its asset bundle when the request
  // named one (an empty one drops the plug-in's).
  struct SavedReload {
    std::optional<domain::PluginArtifactLoadReq> load;
    std::optional<std::map<std::string, zarvo::schema::Bytes>> assets;
  };
  SavedReload PutReloadCandidate(const std::string& plugin_id, domain::PluginArtifactLoadReq load,
                                 const std::optional<std::map<std::string, zarvo::schema::Bytes>>& assets);
  void RestoreReloadCandidate(const std::string& plugin_id, const SavedReload& before);
  // The plug-in's panel asset bundle. Put returns the one it replaced.
  std::optional<std::map<std::string, zarvo::schema::Bytes>> PutAssetStore(
      const std::string& plugin_id, std::map<std::string, zarvo::schema::Bytes> bundle);
  void RestoreAssetStore(const std::string& plugin_id,
                         std::optional<std::map<std::string, zarvo::schema::Bytes>> before);
  bool EraseAssetStore(const std::string& plugin_id);
  // Drops the plug-in's app data grant; true when it had one.
  bool EraseAppDataGrant(const std::string& plugin_id);

  // Lookups under the read lock: the plug-in that owns a call id, whether
  // it declares it, and the handlers registered for it.
  std::string FindPluginID(const std::string& call_id) const;
  bool AllowsCallable(const std::string& call_id) const;
  HandlerFunc UnaryHandler(const std::string& call_id) const;
  HandlerStreamFunc StreamHandler(const std::string& call_id) const;
  // The refusal of a call id its owner does not declare, if any.
  Status CheckDeclared(const std::string& call_id) const;
  // Records the plug-in's last outcome: an error lists it "error" with the
  // text until a success clears it. An empty id is ignored.
  void NoteOutcome(const std::string& plugin_id, const Status& outcome);
  // The error texts of the plug-ins whose last invocation failed, by id.
  std::map<std::string, std::string> ErrorStates() const;

  // The origin the plug-in's panels are served at, or "".
  std::string PanelOrigin(const std::string& plugin_id) const;
  // Starts (or stops) the plug-in's panel origin and shows it in its
  // descriptor. Opened, its panels need a view session's cookie signed with
  // `session_secret` (none when it is empty: the plug-in's own assets, or a
  // backend without a secret).
  void OpenPanelOrigin(const std::string& plugin_id, std::string session_secret = {});
  void ClosePanelOrigin(const std::string& plugin_id);
  // The "sessionSecret" of the plug-in's stored load, or "".
  std::string LiveOnLoadSecret(const std::string& plugin_id) const;

  // The lifecycle context of the actor (background before the start).
  wendrel::concurrency::ContextPtr Lifecycle() const;

  // Background jobs (event drains, the filesystem service's reach checks)
  // reach the core through this, and find nobody once the actor has gone.
  struct Alive {
    std::mutex mu;
    PluginCore* self = nullptr;  // guarded by mu
  };
  const std::shared_ptr<Alive>& Liveness() const { return alive_; }
  // Clears the liveness handle; late jobs then do nothing.
  void Retire();

  // ArtifactHost.
  void RegisterCloser(const std::string& plugin_id, CloseFunc closer) override;
  void RegisterDescriptor(PluginDescriptorData data) override;
  void RegisterHandler(const std::string& call_id, HandlerFunc handler) override;
  void RegisterHandlerStream(const std::string& call_id, HandlerStreamFunc handler) override;
  void RemoveCloser(const std::string& plugin_id) override;
  void RemoveDescriptor(const std::string& plugin_id) override;
  Status ReplaceArtifact(const std::vector<std::string>& remove, std::map<std::string, HandlerFunc> handlers,
                         std::map<std::string, HandlerStreamFunc> streams, PluginDescriptorData data,
                         CloseFunc old_closer, CloseFunc new_closer) override;
  void UnregisterHandler(const std::string& call_id) override;

  // What the shell sets at the start and the wings read after.
  std::unique_ptr<ArtifactLoader> loader_;  // set in OnStart, then read-only; locks itself
  std::string actor_id_;                    // set in OnInit, then read-only
  wendrel::actor::ContextPtr actor_ctx_;    // set in OnStart, then read-only
  wendrel::actor::ClockPtr clock_;          // set in OnInit, then read-only
  std::shared_ptr<Router> router_;          // set in OnStart, then read-only; may be null
  std::unique_ptr<PanelOrigins> origins_;   // set in OnStart with router_, then read-only; locks itself
  // Logs, process states and DOM snapshots; the transports' log sink.
  // Locks itself; its hooks are set in OnStart before any transport runs.
  const std::shared_ptr<observe::Observer> observer_ = std::make_shared<observe::Observer>();

 private:
  Status OpenStore();
  // REQUIRES: mu_ held in write mode.
  void PutDescriptorLocked(PluginDescriptor d);

  mutable std::shared_mutex mu_;
  std::vector<PluginDescriptor> plugins_;                     // guarded by mu_
  std::map<std::string, HandlerFunc> handlers_;               // guarded by mu_
  std::map<std::string, HandlerStreamFunc> handler_streams_;  // guarded by mu_
  std::map<std::string, CloseFunc> closers_;                  // guarded by mu_
  PluginHostDocument doc_;                                    // guarded by mu_
  std::uint64_t changes_ = 0;                                 // guarded by mu_; moves with plugins_

  const persist::PersistConfig store_config_;
  const std::shared_ptr<persist::Persist> opened_;
  mutable std::mutex store_mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by store_mu_
  // The document in store_, made with it; guarded by store_mu_ until the
  // store is open, read-only after (it locks itself).
  std::unique_ptr<persist::document::Stored<PluginHostDocument>> stored_;

  const std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();

  mutable std::mutex err_mu_;
  std::map<std::string, std::string> err_states_;  // guarded by err_mu_
};

}  // namespace quillnest::pluginhost

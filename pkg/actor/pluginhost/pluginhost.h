// The plug-in host: the one system service, "pluginhost", that runs native
// plug-ins. It keeps the descriptor of every known plug-in (the public
// component "Plugins", watched by the page), the two handler tables through
// which every plug-in callable is reached, the close function of every
// loaded plug-in and the artifact loader, and persists which artifacts were
// loaded, which panel asset bundles were stored and which data folders were
// granted, in one document of the store "pluginhost" named by its id. At
// start it loads the persisted artifacts again, in dependency order; one
// that fails is listed "error" and the start goes on.
//
// Guarantees:
//   - an invocation runs on the actor's lifecycle (never the caller's
//     context), under the request's time-out or 30 s, with the caller's
//     request metadata; a handler's panic is the error "plugin crashed: ...";
//   - a reply or a stream larger than the plug-in's output budget fails
//     the call ("pluginhost: output budget exceeded: ..."); a stream stops
//     at the chunk that crosses it;
//   - a plug-in whose last invocation failed is listed "error" with that
//     text until any of its callables succeeds;
//   - invocations and the registration calls are the administrator's: the
//     app manager checks and audits an app's calls before it forwards them
//     here, and nobody may go around it;
//   - unregistering a plug-in removes its unary and streaming handlers, so
//     no call reaches its closed instance.
//
// Concurrency: the listing and invocations are stateless and run at once;
// the registration calls run one at a time on the owner lane. `mu_`
// (reader-writer) guards the descriptors, both handler tables, the closers
// and the persisted maps; it is held only to read or change them, never
// while a handler, a close function or the store runs, except that Save
// holds it shared while it writes. `err_mu_` guards the error states. The
// loader's own lock comes before `mu_`: the loader calls the host
// operations while it may hold it, and the actor never calls the loader
// while it holds `mu_`.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/pluginhost/api.h"
#include "pkg/actor/pluginhost/appstate/appstate.h"
#include "pkg/actor/pluginhost/events/queues.h"
#include "pkg/actor/pluginhost/observe/observe.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/domain/gen/pluginhost_plugindom.h"
#include "pkg/domain/gen/pluginhost_proxy.h"
#include "pkg/persist/persist.h"
#include "pkg/pluginhost/loader.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/host.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost::services {
struct MediaPlacement;
}  // namespace quillnest::pluginhost::services

namespace quillnest::pluginhost {

class Router;
class PanelOrigins;

using zarvo::base::Result;
using zarvo::base::Status;

// The persisted document.
struct PluginHostDocument {
  std::map<std::string, domain::PluginArtifactLoadReq> ArtifactLoads;
  std::map<std::string, std::map<std::string, zarvo::schema::Bytes>> AssetStores;
  std::map<std::string, std::string> AppDataGrants;
};
ZARVO_RECORD_DECLARE(PluginHostDocument);

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // A store opened already (tests); taken instead of opening `store`.
  std::shared_ptr<persist::Persist> opened;
  // The opener the loader starts artifacts with; none: each artifact runs
  // in process or as a child process, as the transport selection says.
  std::shared_ptr<ArtifactOpener> opener;
  // How to open the app state store, or a store opened already (tests).
  persist::PersistConfig app_state_store;
  std::shared_ptr<persist::Persist> app_state_opened;
  // The app state quotas; zero: the settings' or the defaults.
  appstate::Limits app_state_limits;
};

// The store "pluginhost" of the configured backend under the actors' data
// folder.
Options OptionsFromConfig();

// The restore order of the stored loads: ascending ids, each after the
// stored plug-ins it depends on; plain ascending order when they form a
// cycle.
std::vector<std::string> ArtifactLoadOrder(const std::map<std::string, domain::PluginArtifactLoadReq>& loads);

class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource,
                    public ArtifactHost {
 public:
  explicit Actor(Options options);
  ~Actor() override;
  std::string Type() const override { return std::string(kActorType); }

  // Reads the persisted document; fails when the store cannot be opened or
  // read.
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Wires the loader, restores the persisted loads, registers the calls and
  // publishes the service.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Withdraws the plug-ins' folders from the filesystem service.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  Status Load() override;
  Status Save() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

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

  // Copies for the calls and tests, taken under the lock.
  std::vector<PluginDescriptor> Plugins() const;
  std::map<std::string, domain::PluginArtifactLoadReq> ArtifactLoads() const;
  ArtifactLoader* Loader() { return loader_.get(); }
  // The origin the plug-in's panels are served at, or "".
  std::string PanelOrigin(const std::string& plugin_id) const;
  // Logs, process states and DOM snapshots; the transports' log sink.
  observe::Observer& Observer() { return *observer_; }
  // The plug-in's app data folder: its grant, else the "appdata" folder
  // beside its built artifact, else "".
  std::string AppDataDirOf(const std::string& plugin_id) const;

 private:
  Status OpenStore();
  Status RegisterCalls(const wendrel::actor::ContextPtr& ctx);
  void Restore(const wendrel::actor::ContextPtr& ctx);
  // REQUIRES: mu_ held in write mode.
  void PutDescriptorLocked(PluginDescriptor d);

  // The calls.
  ListPluginsResp HandleList() const;
  Result<RegisterActorRes> HandleRegister(const wendrel::actor::ContextPtr& ctx, RegisterActorReq req);
  Result<UnregisterActorRes> HandleUnregister(const wendrel::actor::ContextPtr& ctx, const UnregisterActorReq& req);
  Result<domain::PluginInvokeResp> HandleInvoke(const wendrel::actor::PureContextPtr& ctx,
                                                const domain::PluginInvokeReq& req);
  Status HandleInvokeStream(const wendrel::actor::PureContextPtr& ctx, const domain::PluginInvokeReq& req,
                            const wendrel::actor::EmitterPtr& out);

  // Lookups under the read lock.
  std::string FindPluginID(const std::string& call_id) const;
  bool AllowsCallable(const std::string& call_id) const;
  HandlerFunc UnaryHandler(const std::string& call_id) const;
  HandlerStreamFunc StreamHandler(const std::string& call_id) const;
  // The refusal of a call id its owner does not declare, if any.
  Status CheckDeclared(const std::string& call_id) const;
  // The invocation's context: the actor's lifecycle under the time-out,
  // with the request's metadata; and the function that releases it.
  std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> InvokeContext(
      const domain::PluginInvokeReq& req) const;
  void NoteOutcome(const std::string& plugin_id, const Status& outcome);

  // Panel calls.
  Result<domain::PluginAssetsPutResp> HandleAssetsPut(const domain::PluginAssetsPutReq& req);
  Result<domain::PluginAssetsRemoveResp> HandleAssetsRemove(const domain::PluginAssetsRemoveReq& req);
  Result<domain::PluginProxyAttachResp> HandleProxyAttach(const domain::PluginProxyAttachReq& req);
  Result<domain::PluginProxyDetachResp> HandleProxyDetach(const domain::PluginProxyDetachReq& req);
  // Serves a bundle with at least one file as the plug-in's panel.
  void ApplyAssetsRouter(const std::string& plugin_id, const std::map<std::string, zarvo::schema::Bytes>& bundle);
  // Every stored bundle becomes a route again.
  void RestoreAssetRoutes();
  // Drops an attached proxy; the panel falls back to the bundle, if any.
  void DetachProxy(const std::string& plugin_id);
  // Starts (or stops) the plug-in's panel origin and shows it in its
  // descriptor. Opened, its panels need a view session's cookie signed with
  // `session_secret` (none when it is empty: the plug-in's own assets, or a
  // backend without a secret).
  void OpenPanelOrigin(const std::string& plugin_id, std::string session_secret = {});
  void ClosePanelOrigin(const std::string& plugin_id);

  // Host events: the call queues each event for its entitled listeners;
  // their drain jobs hand it to the plug-in's hook.
  Result<domain::PluginEventDeliverResp> HandleEventDeliver(const domain::PluginEventDeliverReq& req);
  // Calls an event hook under `life` and 30 s, with no invocation metadata.
  static Status RunEventHook(const HandlerFunc& hook, const events::HostEvent& event,
                             const wendrel::concurrency::ContextPtr& life);
  // The permission an app event of `app_id` declares, or "".
  std::string AppEventPermission(const std::string& app_id, const std::string& event) const;

  // The native build call.
  Status RegisterBuildCalls(const wendrel::actor::ContextPtr& ctx);
  struct ProjectSource {
    std::string app_dir;
    std::string manifest_path;
  };
  // The app folder and manifest of the request, through its project.
  Result<ProjectSource> ResolveProjectSource(const wendrel::actor::ContextPtr& ctx,
                                             const domain::NativeBuildReq& req) const;
  Result<domain::NativeBuildResp> HandleNativeBuild(const wendrel::actor::ContextPtr& ctx,
                                                    const domain::NativeBuildReq& req);

  // Lifecycle calls.
  Status RegisterLifecycleCalls(const wendrel::actor::ContextPtr& ctx);
  Result<domain::PluginArtifactLoadResp> HandleArtifactLoad(const domain::PluginArtifactLoadReq& req);
  // Persists a load that can only take effect at the next start.
  Result<domain::PluginArtifactLoadResp> DeferArtifactLoad(const domain::PluginArtifactLoadReq& req);
  Result<domain::PluginArtifactReloadPrepareResp> HandleArtifactReloadPrepare(
      const domain::PluginArtifactReloadPrepareReq& req);
  Result<domain::PluginArtifactReloadCommitResp> HandleArtifactReloadCommit(
      const domain::PluginArtifactReloadCommitReq& req);
  Result<domain::PluginArtifactReloadAbortResp> HandleArtifactReloadAbort(
      const domain::PluginArtifactReloadAbortReq& req);
  Result<domain::PluginArtifactUnloadResp> HandleArtifactUnload(const domain::PluginArtifactUnloadReq& req);
  // The dependencies neither loaded, persisted nor registered, in order.
  std::vector<std::string> MissingDependencies(const std::vector<domain::AppDependency>& deps) const;
  // Answers every callable of a stopped plug-in with the text that says so.
  void RegisterTombstoneHandlers(const std::string& plugin_id,
                                 const std::vector<domain::AppCallableDescriptor>& callables);
  // A plug-in's persisted load and grant before a change, to put back when
  // the change cannot be saved.
  struct SavedLoad {
    std::optional<domain::PluginArtifactLoadReq> load;
    std::optional<std::string> grant;
  };
  // REQUIRES: mu_ held in write mode.
  SavedLoad PutLoadLocked(const std::string& id, domain::PluginArtifactLoadReq req);
  void RestoreLoad(const std::string& id, const SavedLoad& before);

  // App state and app data calls; the state calls themselves are the
  // store's.
  Status RegisterAppStateCalls(const wendrel::actor::ContextPtr& ctx);
  Result<domain::PluginStatePurgeResp> HandleStatePurge(const domain::PluginStatePurgeReq& req);
  domain::PluginAppDataUsageResp HandleAppDataUsage(const domain::PluginAppDataUsageReq& req) const;
  // Serves the plug-ins' local reverse calls.
  Result<std::string> LocalDispatch(std::string_view call_id, std::string_view req);
  // The project a loaded plug-in's on-load configuration binds it to;
  // empty when none. Takes `mu_` shared only to copy the configuration.
  std::string PluginProjectID(std::string_view plugin_id) const;
  // The project and the app folder of a loaded plug-in, from its recorded
  // load; both empty when it is not loaded. Takes `mu_` shared to copy it.
  std::pair<std::string, std::string> PluginProjectAndAppDir(std::string_view plugin_id) const;
  // Where a plug-in's generated media goes, from its recorded load: its
  // on-load "staticDir" and its artifact. Takes `mu_` shared to copy them.
  services::MediaPlacement PluginMediaPlacement(std::string_view plugin_id) const;
  // Records the "dataDir" of a load's configuration as the plug-in's grant.
  // REQUIRES: mu_ held in write mode.
  void RecordAppDataGrantLocked(const std::string& plugin_id, std::string_view on_load_config);

  // Observation calls.
  domain::PluginLogsResp HandlePluginLogs(const domain::PluginLogsReq& req) const;
  domain::PluginLogsResp HandlePluginLogPut(const domain::PluginLogPutReq& req);
  // Asks the page, through the interface manager, to serialise the
  // plug-in's mounted panel, then waits for the snapshot it puts back.
  // Never fails: every failure is a "Reason" in the reply. The wait holds
  // no lock, and no thread where the call can be answered later.
  domain::PluginDomResp HandlePluginDom(const wendrel::actor::PureContextPtr& ctx, const domain::PluginDomReq& req);
  Result<domain::PluginDomPutResp> HandlePluginDomPut(domain::PluginDomPutReq req);
  bool PluginExists(const std::string& plugin_id) const;
  // Sends the change to the app manager without waiting for its answer.
  void ReportProcessStateToAppManager(const std::string& plugin_id, std::string_view state, std::string_view crash,
                                      std::string_view http_addr);
  void NotifyAppManagerOnline();
  // The "sessionSecret" of the plug-in's stored load, or "".
  std::string LiveOnLoadSecret(const std::string& plugin_id) const;

  const Options options_;
  std::unique_ptr<ArtifactLoader> loader_;     // set in OnStart, then read-only; locks itself
  std::shared_ptr<persist::Persist> store_;    // guarded by store_mu_
  std::mutex store_mu_;
  std::string actor_id_;                       // set in OnInit, then read-only
  wendrel::actor::ContextPtr actor_ctx_;       // set in OnStart, then read-only
  // Keeps the filesystem service asking this host which folders a plug-in
  // reaches; set in OnStart, dropped in OnStop, both on the owner lane.
  std::shared_ptr<void> plugin_reach_;
  wendrel::actor::ClockPtr clock_;             // set in OnInit, then read-only
  std::shared_ptr<Router> router_;             // set in OnStart, then read-only; may be null
  std::unique_ptr<PanelOrigins> origins_;      // set in OnStart with router_, then read-only; locks itself
  // Opens its store on first use and locks itself.
  const std::unique_ptr<appstate::AppState> app_state_;
  // The drain jobs reach the actor through this, only to look a hook up
  // and to note its outcome; cleared, under its lock, when the actor goes,
  // so a late job finds nobody to deliver to.
  struct Alive {
    std::mutex mu;
    Actor* self = nullptr;  // guarded by mu
  };
  const std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  // Locks itself; made in the constructor.
  std::unique_ptr<events::EventQueues> event_queues_;
  // Locks itself; its hooks are set in OnStart before any transport runs.
  const std::shared_ptr<observe::Observer> observer_ = std::make_shared<observe::Observer>();

  mutable std::shared_mutex mu_;
  std::vector<PluginDescriptor> plugins_;                   // guarded by mu_
  std::map<std::string, HandlerFunc> handlers_;             // guarded by mu_
  std::map<std::string, HandlerStreamFunc> handler_streams_;  // guarded by mu_
  std::map<std::string, CloseFunc> closers_;                // guarded by mu_
  PluginHostDocument doc_;                                  // guarded by mu_
  std::map<std::string, domain::PluginArtifactLoadReq> pending_reloads_;  // guarded by mu_
  std::map<std::string, std::map<std::string, zarvo::schema::Bytes>> pending_assets_;  // guarded by mu_
  std::uint64_t changes_ = 0;                               // guarded by mu_; moves with plugins_
  // The backends attached to panels, by plug-in id: their address and the
  // token they get with every request. In memory only.
  struct ProxyAttach {
    std::string addr;
    std::string token;
  };
  std::map<std::string, ProxyAttach> proxies_;              // guarded by mu_

  mutable std::mutex err_mu_;
  std::map<std::string, std::string> err_states_;  // guarded by err_mu_
};

// Builds a new actor on the installation's settings (the actor set's
// factory).
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::pluginhost

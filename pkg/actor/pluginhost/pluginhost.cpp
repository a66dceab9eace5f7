// The plug-in host's shell: start, the persisted document, the published
// descriptors and the host operations the artifact loader uses.
#include "pkg/actor/pluginhost/pluginhost.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/actor/pluginhost/services/media.h"
#include "pkg/actor/pluginhost/services/services.h"
#include "pkg/actor/pluginhost/transport/inprocess.h"
#include "pkg/actor/pluginhost/transport/opener.h"
#include "pkg/actor/pluginhost/transport/select.h"
#include "pkg/config/config.h"
#include "pkg/pluginhost/panel_origin.h"
#include "pkg/pluginhost/router.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/policy/roles.h"
#include "pkg/runtime/topo/topo.h"
#include "pkg/topology/provider.h"
#include "wendrel/id/identity.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/resource/registry.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace wp = wendrel::projection;
namespace zb = zarvo::base;

// The descriptors are serialised under the field names themselves, in
// replies and in the published component alike.
ZARVO_RECORD_DEFINE(PluginDescriptor, "pluginhost",
                    ZARVO_FIELD(ID, "ID", R"(json:"ID")"),
                    ZARVO_FIELD(Name, "Name", R"(json:"Name")"),
                    ZARVO_FIELD(Version, "Version", R"(json:"Version")"),
                    ZARVO_FIELD(Namespace, "Namespace", R"(json:"Namespace")"),
                    ZARVO_FIELD(Runtime, "Runtime", R"(json:"Runtime")"),
                    ZARVO_FIELD(AbiName, "AbiName", R"(json:"AbiName")"),
                    ZARVO_FIELD(AbiVersion, "AbiVersion", R"(json:"AbiVersion")"),
                    ZARVO_FIELD(Encoding, "Encoding", R"(json:"Encoding")"),
                    ZARVO_FIELD(SchemaHash, "SchemaHash", R"(json:"SchemaHash")"),
                    ZARVO_FIELD(Capabilities, "Capabilities", R"(json:"Capabilities")"),
                    ZARVO_FIELD(Callables, "Callables", R"(json:"Callables")"),
                    ZARVO_FIELD(Isolation, "Isolation", R"(json:"Isolation")"),
                    ZARVO_FIELD(TrustClass, "TrustClass", R"(json:"TrustClass")"),
                    ZARVO_FIELD(Signer, "Signer", R"(json:"Signer")"),
                    ZARVO_FIELD(Trusted, "Trusted", R"(json:"Trusted")"),
                    ZARVO_FIELD(LoadedAt, "LoadedAt", R"(json:"LoadedAt")"),
                    ZARVO_FIELD(Status, "Status", R"(json:"Status")"),
                    ZARVO_FIELD(Error, "Error", R"(json:"Error")"),
                    ZARVO_FIELD(PanelOrigin, "PanelOrigin", R"(json:"PanelOrigin,omitempty")"));
ZARVO_RECORD_DEFINE_AS(ListPluginsReq, "listPluginsReq", "pluginhost");
ZARVO_RECORD_DEFINE(ListPluginsResp, "pluginhost", ZARVO_FIELD(Plugins, "Plugins", ""));
ZARVO_RECORD_DEFINE_AS(RegisterActorReq, "registerActorReq", "pluginhost", ZARVO_FIELD(PluginID, "PluginID", ""),
                       ZARVO_FIELD(Name, "Name", ""), ZARVO_FIELD(Version, "Version", ""),
                       ZARVO_FIELD(Namespace, "Namespace", ""), ZARVO_FIELD(CallIDs, "CallIDs", ""),
                       ZARVO_FIELD(Manifest, "Manifest", ""), ZARVO_FIELD(Abi, "Abi", ""));
ZARVO_RECORD_DEFINE_AS(RegisterActorRes, "registerActorRes", "pluginhost", ZARVO_FIELD(Registered, "Registered", ""));
ZARVO_RECORD_DEFINE_AS(UnregisterActorReq, "unregisterActorReq", "pluginhost", ZARVO_FIELD(PluginID, "PluginID", ""));
ZARVO_RECORD_DEFINE_AS(UnregisterActorRes, "unregisterActorRes", "pluginhost", ZARVO_FIELD(Removed, "Removed", ""));
ZARVO_RECORD_DEFINE(PluginHostDocument, "pluginhost",
                    ZARVO_FIELD(ArtifactLoads, "ArtifactLoads", R"(json:"artifactLoads")"),
                    ZARVO_FIELD(AssetStores, "AssetStores", R"(json:"assetStores,omitempty")"),
                    ZARVO_FIELD(AppDataGrants, "AppDataGrants", R"(json:"appDataGrants,omitempty")"));

namespace {

constexpr std::string_view kLogRestoreFailed = "pluginhost: restore artifact failed";
constexpr std::string_view kLogPluginLine = "plugin.log";
constexpr std::string_view kDescriptionPluginLogs =
    "Fetch a plugin's captured logs: newest backend and frontend console ring entries, plus the inferred process "
    "verdict (running/stopped/crashed with crash cause). Read-only; use it when a plugin misbehaves.";
constexpr std::string_view kDescriptionPluginDom =
    "Request a plugin panel's serialized DOM: asks the mounted iframe through the bridge port to serialize, then waits "
    "for the webview push. Use it for layout and rendering diagnosis (structure, not pixels).";
constexpr std::string_view kDescriptionList =
    "List loaded native plugins: id, name, version, runtime/ABI, capabilities, callable ids, trust class, and status "
    "(loading | active | error | unloaded, with Error text on transient invoke failures). Read-only.";

constexpr std::string_view kErrRecordCaller =
    "pluginhost: {}: only plug-in {} itself or an administrator may put its records";

// A plug-in's panel records (console lines, DOM snapshots) are read back
// by agents as the plug-in's own: only the plug-in itself (its calls carry
// role "plugin" and its id) or an administrator may put them.
Status MayPutRecords(const wa::PureContextPtr& c, std::string_view call_id, std::string_view plugin_id) {
  const wendrel::id::Identity who = c->Identity();
  if (who.Role.Text() == policy::kRoleAdmin) return {};
  if (!plugin_id.empty() && who.Role.Text() == pluginreach::kPluginCallerRole && who.Subject == plugin_id) return {};
  return zb::Fail(zb::Errorf(kErrRecordCaller, call_id, zb::Quote(plugin_id)));
}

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

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStoreName);
  o.app_state_store = config::ActorStoreConfig(appstate::kStorePrefix);
  return o;
}

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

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

namespace {

appstate::StoreOpener AppStateOpener(const Options& o) {
  return [opened = o.app_state_opened, cfg = o.app_state_store]() -> Result<std::shared_ptr<persist::Persist>> {
    if (opened) return opened;
    persist::PersistConfig c = cfg;
    if (c.Backend.empty()) c.Backend = std::string(persist::kLevelDBBackend);
    return persist::New(c);
  };
}

}  // namespace

Actor::Actor(Options options)
    : options_(std::move(options)),
      app_state_(std::make_unique<appstate::AppState>(AppStateOpener(options_), options_.app_state_limits)) {
  alive_->self = this;
  event_queues_ = std::make_unique<events::EventQueues>(
      [alive = alive_](const std::string& plugin_id, const events::HostEvent& event, const wc::ContextPtr& life) {
        // The hook is looked up for every event: a reloaded plug-in's
        // current hook gets what was queued, an unloaded one's events go.
        HandlerFunc hook;
        {
          std::lock_guard lk(alive->mu);
          if (!alive->self) return;
          hook = alive->self->UnaryHandler(PluginCallID(plugin_id, EventRoute(event.kind)));
        }
        if (!hook) return;
        const Status outcome = RunEventHook(hook, event, life);
        std::lock_guard lk(alive->mu);
        if (alive->self) alive->self->NoteOutcome(plugin_id, outcome);
      });
}

Actor::~Actor() {
  std::lock_guard lk(alive_->mu);
  alive_->self = nullptr;
}

// Store and document --------------------------------------------------------------

Status Actor::OpenStore() {
  std::lock_guard lk(store_mu_);
  if (store_) return {};
  if (options_.opened) {
    store_ = options_.opened;
    return {};
  }
  persist::PersistConfig cfg = options_.store;
  if (cfg.Backend.empty()) cfg.Backend = std::string(persist::kLevelDBBackend);
  Result<std::shared_ptr<persist::Persist>> opened = persist::New(cfg);
  if (!opened) return zb::Fail(opened.error());
  store_ = *opened;
  return {};
}

Status Actor::Load() {
  if (Status st = OpenStore(); !st) return st;
  PluginHostDocument doc;
  if (Status st = persist::LoadOrZero(*store_, actor_id_, doc); !st) return st;
  std::unique_lock lk(mu_);
  doc_ = std::move(doc);
  return {};
}

Status Actor::Save() {
  if (Status st = OpenStore(); !st) return st;
  std::shared_lock lk(mu_);
  return store_->Save(actor_id_, doc_);
}

// Start ---------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  clock_ = ctx->Clock();
  {
    std::unique_lock lk(mu_);
    pending_reloads_.clear();
    pending_assets_.clear();
  }
  return Load();
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  actor_ctx_ = ctx;
  if (wa::RegistryPtr resources = ctx->Resources()) {
    if (auto router = wendrel::resource::Get(
            *resources, wendrel::resource::Key<std::shared_ptr<Router>>{std::string(kResourceRouter)})) {
      router_ = *router;
    }
  }
  if (!loader_) loader_ = std::make_unique<ArtifactLoader>(this);
  if (router_) {
    // Panels live at origins of their own, never at the page's.
    origins_ = std::make_unique<PanelOrigins>(router_);
    router_->KeepPanelsToOwnOrigins();
  }
  // Backend log lines reach the program's log; every change of a process
  // state reaches the app manager.
  observe::Observer::Hooks hooks;
  hooks.log_line = [logger = ctx->Logger()](const std::string& plugin_id, std::int64_t generation, int level,
                                             std::string_view message) {
    const wa::LogArgs fields{"plugin", plugin_id, "generation", generation, "msg", std::string(message)};
    switch (level) {
      case observe::kLevelDebug:
        logger->Debug(kLogPluginLine, fields);
        break;
      case observe::kLevelInfo:
        logger->Info(kLogPluginLine, fields);
        break;
      case observe::kLevelWarn:
        logger->Warn(kLogPluginLine, fields);
        break;
      default:
        logger->Error(kLogPluginLine, fields);
    }
  };
  hooks.detach_proxy = [this](const std::string& plugin_id) { DetachProxy(plugin_id); };
  hooks.on_transition = [this](const std::string& plugin_id, std::string_view state, std::string_view crash,
                               std::string_view http_addr) {
    ReportProcessStateToAppManager(plugin_id, state, crash, http_addr);
  };
  observer_->SetHooks(std::move(hooks));
  services::DispatchDeps deps;
  deps.cache =
      std::make_shared<services::ServiceCache>([ctx](std::string_view name) { return ctx->LookupService(name); });
  deps.life = ctx->Lifecycle();
  // A plug-in's file calls reach its bound project's folders and its app
  // folder, read from its load at the time of each call. The filesystem
  // service asks on its own task; a host gone meanwhile vouches for nothing.
  plugin_reach_ = pluginreach::Install([alive = alive_, deps](std::string_view plugin_id) {
    std::pair<std::string, std::string> load;
    {
      std::lock_guard lk(alive->mu);
      if (!alive->self) return std::vector<std::string>{};
      load = alive->self->PluginProjectAndAppDir(plugin_id);
    }
    if (load.first.empty() && load.second.empty()) return std::vector<std::string>{};
    return services::PluginFolders(deps, load.first, load.second);
  });
  if (options_.opener) {
    loader_->SetOpener(options_.opener);
  } else {
    // The host-service dispatch is built once, here: it looks the services
    // up now and keeps finding later ones through the cache. Each artifact
    // runs in process or as a child, as its trust, isolation and file call
    // for; only a child streams chunks of a reverse call.
    // The callable registry reads the provider as published at call time.
    deps.topology = [resources = ctx->Resources()]() -> std::shared_ptr<topology::TopologyProvider> {
      return resources ? topology::PublishedProvider(*resources) : nullptr;
    };
    bridge::HostDispatchFunc host = services::BuildHostBridgeDispatch(deps);
    bridge::HostDispatchStreamFunc host_stream = services::BuildHostBridgeDispatchStream(deps, host);
    services::LocalDispatchDeps local_deps;
    local_deps.project_of = [this](std::string_view plugin_id) { return PluginProjectID(plugin_id); };
    local_deps.media_placement = [this](std::string_view plugin_id) { return PluginMediaPlacement(plugin_id); };
    local_deps.state = [this](std::string_view call_id, std::string_view req) { return LocalDispatch(call_id, req); };
    bridge::HostDispatchFunc local = services::BuildStoreDispatch(deps, std::move(local_deps));
    transport::OpenerOptions opener;
    opener.sink = observer_;
    opener.logger = ctx->Logger();
    opener.dispatch = host;
    opener.dispatch_stream = std::move(host_stream);
    opener.store_dispatch = local;
    transport::InProcessOptions inprocess;
    inprocess.sink = observer_;
    inprocess.logger = ctx->Logger();
    inprocess.dispatch = std::move(host);
    inprocess.store_dispatch = local;
    loader_->SetOpener(std::make_shared<transport::TransportOpener>(
        std::make_shared<transport::InProcessTransport>(std::move(inprocess)),
        std::make_shared<transport::SubprocessTransport>(std::move(opener))));
  }
  Restore(ctx);
  RestoreAssetRoutes();
  if (Status st = RegisterCalls(ctx); !st) return st;
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "expose pluginhost: {}", st.error().Text()));
  }
  NotifyAppManagerOnline();
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  plugin_reach_.reset();
  return Host::OnStop(ctx);
}

void Actor::Restore(const wa::ContextPtr& ctx) {
  for (const std::string& id : ArtifactLoadOrder(ArtifactLoads())) {
    domain::PluginArtifactLoadReq req;
    {
      std::shared_lock lk(mu_);
      auto it = doc_.ArtifactLoads.find(id);
      if (it == doc_.ArtifactLoads.end()) continue;
      req = it->second;
    }
    Result<domain::PluginArtifactLoadResp> loaded = loader_->Load(ctx->Lifecycle(), req);
    if (loaded) continue;
    // The stored request stays, so the next start tries again.
    PluginDescriptor d;
    d.ID = id;
    d.Name = req.Manifest.Name;
    d.Version = req.Manifest.Version;
    d.Runtime = req.Manifest.Runtime;
    d.Status = std::string(kPluginError);
    {
      std::unique_lock lk(mu_);
      PutDescriptorLocked(std::move(d));
    }
    ctx->Logger()->Error(kLogRestoreFailed, {"plugin", id, "error", loaded.error().Text()});
  }
}

Status Actor::RegisterCalls(const wa::ContextPtr& ctx) {
  const wa::RegisterOptions admin{wa::WithVisibility(wa::kVisibilityAdmin)};
  // A single registration that fails leaves the others standing.
  (void)ctx->Register(
      kCallListPlugins, [this](const wa::PureContextPtr&, ListPluginsReq) { return HandleList(); },
      {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none"), wa::WithDescription(std::string(kDescriptionList))});
  (void)ctx->Register(
      kCallPluginLogs, [this](const wa::PureContextPtr&, domain::PluginLogsReq req) { return HandlePluginLogs(req); },
      {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none"),
       wa::WithDescription(std::string(kDescriptionPluginLogs))});
  (void)ctx->Register(
      kCallPluginLogPut,
      [this](const wa::PureContextPtr& c, domain::PluginLogPutReq req) -> Result<domain::PluginLogsResp> {
        if (Status st = MayPutRecords(c, kCallPluginLogPut, req.PluginID); !st) return zb::Fail(st.error());
        return HandlePluginLogPut(req);
      },
      {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")});
  (void)ctx->Register(
      kCallPluginDom,
      [this](const wa::PureContextPtr& c, domain::PluginDomReq req) { return HandlePluginDom(c, req); },
      {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none"),
       wa::WithDescription(std::string(kDescriptionPluginDom))});
  (void)ctx->Register(
      kCallPluginDomPut,
      [this](const wa::PureContextPtr& c, domain::PluginDomPutReq req) -> Result<domain::PluginDomPutResp> {
        if (Status st = MayPutRecords(c, kCallPluginDomPut, req.PluginID); !st) return zb::Fail(st.error());
        return HandlePluginDomPut(std::move(req));
      },
      {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")});
  (void)ctx->Register(
      kCallRegisterActor,
      [this](const wa::ContextPtr& c, RegisterActorReq req) { return HandleRegister(c, std::move(req)); }, admin);
  (void)ctx->Register(
      kCallUnregisterActor,
      [this](const wa::ContextPtr& c, UnregisterActorReq req) { return HandleUnregister(c, req); }, admin);
  (void)ctx->Register(
      kCallInvoke, [this](const wa::PureContextPtr& c, domain::PluginInvokeReq req) { return HandleInvoke(c, req); },
      admin);
  (void)ctx->Register(
      kCallInvokeStream,
      [this](const wa::PureContextPtr& c, domain::PluginInvokeReq req, wa::EmitterPtr out) {
        return HandleInvokeStream(c, req, out);
      },
      {wa::WithVisibility(wa::kVisibilityAdmin), wa::Streaming<domain::PluginInvokeChunk>()});
  (void)ctx->Register(
      kCallAssetsPut, [this](const wa::ContextPtr&, domain::PluginAssetsPutReq req) { return HandleAssetsPut(req); },
      admin);
  (void)ctx->Register(
      kCallAssetsRemove,
      [this](const wa::ContextPtr&, domain::PluginAssetsRemoveReq req) { return HandleAssetsRemove(req); }, admin);
  (void)ctx->Register(
      kCallProxyAttach,
      [this](const wa::ContextPtr&, domain::PluginProxyAttachReq req) { return HandleProxyAttach(req); }, admin);
  (void)ctx->Register(
      kCallProxyDetach,
      [this](const wa::ContextPtr&, domain::PluginProxyDetachReq req) { return HandleProxyDetach(req); }, admin);
  // Agents forward their steps and messages, the app manager its app
  // events, each under its own role.
  (void)ctx->Register(
      kCallEventDeliver,
      [this](const wa::PureContextPtr& c, domain::PluginEventDeliverReq req) -> Result<domain::PluginEventDeliverResp> {
        if (Status st = policy::RequireAgentOrHuman(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
        return HandleEventDeliver(req);
      },
      admin);
  if (Status st = RegisterLifecycleCalls(ctx); !st) return st;
  if (Status st = RegisterBuildCalls(ctx); !st) return st;
  return RegisterAppStateCalls(ctx);
}

// Published state -------------------------------------------------------------------

std::vector<wp::DeclaredComponent> Actor::Components() {
  return {wp::DeclareValue(std::string(kComponentPlugins), wa::kVisibilityPublic, &plugins_,
                           [this] { return changes_; })};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  std::shared_lock lk(mu_);
  read();
}

std::vector<PluginDescriptor> Actor::Plugins() const {
  std::shared_lock lk(mu_);
  return plugins_;
}

std::map<std::string, domain::PluginArtifactLoadReq> Actor::ArtifactLoads() const {
  std::shared_lock lk(mu_);
  return doc_.ArtifactLoads;
}

void Actor::PutDescriptorLocked(PluginDescriptor d) {
  ++changes_;
  if (origins_ && d.PanelOrigin.empty()) d.PanelOrigin = origins_->Origin(d.ID);
  for (PluginDescriptor& have : plugins_) {
    if (have.ID == d.ID) {
      have = std::move(d);
      return;
    }
  }
  plugins_.push_back(std::move(d));
}

// Host operations -------------------------------------------------------------------

void Actor::RegisterCloser(const std::string& plugin_id, CloseFunc closer) {
  std::unique_lock lk(mu_);
  closers_[plugin_id] = std::move(closer);
}

void Actor::RegisterDescriptor(PluginDescriptorData data) {
  std::unique_lock lk(mu_);
  PutDescriptorLocked(FromData(std::move(data)));
}

void Actor::RegisterHandler(const std::string& call_id, HandlerFunc handler) {
  std::unique_lock lk(mu_);
  handlers_[call_id] = std::move(handler);
}

void Actor::RegisterHandlerStream(const std::string& call_id, HandlerStreamFunc handler) {
  std::unique_lock lk(mu_);
  handler_streams_[call_id] = std::move(handler);
}

void Actor::RemoveCloser(const std::string& plugin_id) {
  std::unique_lock lk(mu_);
  closers_.erase(plugin_id);
}

void Actor::RemoveDescriptor(const std::string& plugin_id) {
  std::unique_lock lk(mu_);
  for (auto it = plugins_.begin(); it != plugins_.end(); ++it) {
    if (it->ID == plugin_id) {
      plugins_.erase(it);
      ++changes_;
      return;
    }
  }
}

Status Actor::ReplaceArtifact(const std::vector<std::string>& remove, std::map<std::string, HandlerFunc> handlers,
                              std::map<std::string, HandlerStreamFunc> streams, PluginDescriptorData data,
                              CloseFunc old_closer, CloseFunc new_closer) {
  // Closing may wait for the plug-in's process: outside the lock.
  if (old_closer) {
    if (Status st = old_closer(); !st) return st;
  }
  std::unique_lock lk(mu_);
  for (const std::string& id : remove) {
    handlers_.erase(id);
    handler_streams_.erase(id);
  }
  for (auto& [id, h] : handlers) handlers_[id] = std::move(h);
  for (auto& [id, h] : streams) handler_streams_[id] = std::move(h);
  const std::string plugin_id = data.ID;
  PutDescriptorLocked(FromData(std::move(data)));
  if (new_closer) {
    closers_[plugin_id] = std::move(new_closer);
  } else {
    closers_.erase(plugin_id);
  }
  return {};
}

void Actor::UnregisterHandler(const std::string& call_id) {
  std::unique_lock lk(mu_);
  handlers_.erase(call_id);
  handler_streams_.erase(call_id);
}

}  // namespace quillnest::pluginhost

// The plug-in host's shell: the actor over its core and wings, its start
// and stop, the persisted document and the published descriptors.
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/actor/pluginhost/pluginhost_wings.h"

#include <utility>

#include "pkg/config/config.h"
#include "pkg/pluginhost/panel_origin.h"
#include "pkg/pluginhost/router.h"
#include "wendrel/actor/domain.h"
#include "wendrel/resource/registry.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace wp = wendrel::projection;
namespace zb = zarvo::base;

// The descriptors are serialised under the field names themselves, in
// replies and in the published component alike.
ZARVO_RECORD_DEFINE(
    PluginDescriptor, "pluginhost", ZARVO_FIELD(ID, "ID", R"(json:"ID")"), ZARVO_FIELD(Name, "Name", R"(json:"Name")"),
    ZARVO_FIELD(Version, "Version", R"(json:"Version")"), ZARVO_FIELD(Namespace, "Namespace", R"(json:"Namespace")"),
    ZARVO_FIELD(Runtime, "Runtime", R"(json:"Runtime")"), ZARVO_FIELD(AbiName, "AbiName", R"(json:"AbiName")"),
    ZARVO_FIELD(AbiVersion, "AbiVersion", R"(json:"AbiVersion")"),
    ZARVO_FIELD(Encoding, "Encoding", R"(json:"Encoding")"),
    ZARVO_FIELD(SchemaHash, "SchemaHash", R"(json:"SchemaHash")"),
    ZARVO_FIELD(Capabilities, "Capabilities", R"(json:"Capabilities")"),
    ZARVO_FIELD(Callables, "Callables", R"(json:"Callables")"),
    ZARVO_FIELD(Isolation, "Isolation", R"(json:"Isolation")"),
    ZARVO_FIELD(TrustClass, "TrustClass", R"(json:"TrustClass")"), ZARVO_FIELD(Signer, "Signer", R"(json:"Signer")"),
    ZARVO_FIELD(Trusted, "Trusted", R"(json:"Trusted")"), ZARVO_FIELD(LoadedAt, "LoadedAt", R"(json:"LoadedAt")"),
    ZARVO_FIELD(Status, "Status", R"(json:"Status")"), ZARVO_FIELD(Error, "Error", R"(json:"Error")"),
    ZARVO_FIELD(PanelOrigin, "PanelOrigin", R"(json:"PanelOrigin,omitempty")"));
// The `_AS` form takes the record's name as an argument of its own, here spelled with a lower-case
// first letter unlike the C++ type. No fields are listed, so the request carries no parameters.
ZARVO_RECORD_DEFINE_AS(ListPluginsReq, "listPluginsReq", "pluginhost");
ZARVO_RECORD_DEFINE(ListPluginsResp, "pluginhost", ZARVO_FIELD(Plugins, "Plugins", ""));
ZARVO_RECORD_DEFINE_AS(RegisterActorReq, "registerActorReq", "pluginhost", ZARVO_FIELD(PluginID, "PluginID", ""),
                       ZARVO_FIELD(Name, "Name", ""), ZARVO_FIELD(Version, "Version", ""),
                       ZARVO_FIELD(Namespace, "Namespace", ""), ZARVO_FIELD(CallIDs, "CallIDs", ""),
                       ZARVO_FIELD(Manifest, "Manifest", ""), ZARVO_FIELD(Abi, "Abi", ""));
ZARVO_RECORD_DEFINE_AS(RegisterActorRes, "registerActorRes", "pluginhost", ZARVO_FIELD(Registered, "Registered", ""));
ZARVO_RECORD_DEFINE_AS(UnregisterActorReq, "unregisterActorReq", "pluginhost", ZARVO_FIELD(PluginID, "PluginID", ""));
ZARVO_RECORD_DEFINE_AS(UnregisterActorRes, "unregisterActorRes", "pluginhost", ZARVO_FIELD(Removed, "Removed", ""));

namespace {

// Nothing is opened here; the returned function does it when called. It captures copies, so it
// does not depend on the Options object staying alive. A store opened already is returned as it
// is. Otherwise the settings are used, with LevelDB filled in when no backend is named; a named
// backend is kept. The second copy is needed because the captured settings are const inside the
// lambda.
appstate::StoreOpener AppStateOpener(const Options& o) {
  return [opened = o.app_state_opened, cfg = o.app_state_store]() -> Result<std::shared_ptr<persist::Persist>> {
    if (opened) return opened;
    persist::PersistConfig c = cfg;
    if (c.Backend.empty()) c.Backend = std::string(persist::kLevelDBBackend);
    return persist::New(c);
  };
}

}  // namespace

// Sets only the two store configurations. The opened stores and the opener stay null and the
// limits keep their defaults, so an actor from NewActor opens its stores from the settings.
Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStoreName);
  o.app_state_store = config::ActorStoreConfig(appstate::kStorePrefix);
  return o;
}

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

// Members are initialised in the order the struct declares them, whatever the order here. `panel`
// must therefore be declared before `inspect` and `lifecycle`, and `app_state` before `services`,
// for these to receive a constructed wing.
Actor::Wings::Wings(PluginCore& core, const Options& options)
    : invoke(core),
      panel(core),
      inspect(core, panel),
      lifecycle(core, panel),
      events(core),
      build(core),
      app_state(core, AppStateOpener(options), options.app_state_limits),
      services(core, app_state) {}

// Reads `options_`, as the parameter has been moved from by then. This relies on the class
// declaring `options_`, `core_` and `wings_` in that order. Destruction runs in reverse, so the
// wings go while the core they refer to still exists.
Actor::Actor(Options options)
    : options_(std::move(options)),
      core_(options_.store, options_.opened),
      wings_(std::make_unique<Wings>(core_, options_)) {}

Actor::~Actor() {
  // Late jobs (event drains, reach checks) find nobody, and the transports
  // that outlive the actor tell nobody.
  core_.Retire();
  // OnStart gave the observer a pointer to the inspect wing. The destructor's body runs before the
  // members are destroyed, so the pointer is withdrawn while the wing is still there.
  core_.observer_->SetHooks(nullptr);
}

Status Actor::Load() { return core_.Load(); }

Status Actor::Save() { return core_.Save(); }

// Start ---------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  // A context without a self reference is accepted and gives an empty actor id.
  core_.actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  core_.clock_ = ctx->Clock();
  wings_->lifecycle.ForgetPendingReloads();
  Status loaded = core_.Load();
  // Starting without the stored loads would write over them at the first
  // change: the host stays up failed, each call answering the cause.
  if (!loaded && core_.Unreadable()) return ctx->MarkFailed(loaded.error());
  // Reached after a successful load, and also after a failure other than an unreadable document,
  // such as a store that cannot be opened. That error is returned and OnInit fails.
  return loaded;
}

// The steps build on each other: the router comes first, then the origins made from it, the
// wiring, the stored loads and bundles, and only then the calls and the public service name.
// Moving a step up can leave it without what it uses.
Status Actor::OnStart(const wa::ContextPtr& ctx) {
  core_.actor_ctx_ = ctx;
  // The router is optional. When the registry or its entry is missing, no origins are made and
  // bundles get no routes, but the host still starts.
  if (wa::RegistryPtr resources = ctx->Resources()) {
    if (auto router = wendrel::resource::Get(
            *resources, wendrel::resource::Key<std::shared_ptr<Router>>{std::string(kResourceRouter)})) {
      core_.router_ = *router;
    }
  }
  // An existing loader is kept, so starting again does not replace it. It is given the address of
  // `core_`, which is a member and stays in place.
  if (!core_.loader_) core_.loader_ = std::make_unique<ArtifactLoader>(&core_);
  if (core_.router_) {
    // Panels live at origins of their own, never at the page's.
    core_.origins_ = std::make_unique<PanelOrigins>(core_.router_);
    core_.router_->KeepPanelsToOwnOrigins();
  }
  // Backend log lines reach the program's log; every change of a process
  // state reaches the app manager.
  core_.observer_->SetHooks(&wings_->inspect);
  // Comes before Restore, so that stored plug-ins are loaded through a loader that already has its
  // host services and opener.
  wings_->services.Wire(ctx, options_.opener);
  wings_->lifecycle.Restore(ctx);
  // Needs `router_` and `origins_` from above: without a router, ApplyAssetsRouter returns at once
  // for each stored bundle.
  wings_->panel.RestoreAssetRoutes();
  if (Status st = RegisterCalls(ctx); !st) return st;
  // Exposed only after the calls are registered, so that nobody finds the service by name before
  // it can answer. If either step fails, OnStart returns the error and the app manager is not told
  // that the host is online.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "expose pluginhost: {}", st.error().Text()));
  }
  wings_->inspect.NotifyAppManagerOnline();
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // Unwired before the base class stops, so the services wing lets go while the host is still
  // running.
  wings_->services.Unwire();
  return Host::OnStop(ctx);
}

// Published state -------------------------------------------------------------------

std::vector<wp::DeclaredComponent> Actor::Components() {
  // The descriptors are a snapshot from the moment of this call, whereas the lambda asks the core
  // for its change count each time it runs. It captures `this`, so it must not be called once the
  // actor is gone.
  return {wp::DeclareValue(std::string(kComponentPlugins), wa::kVisibilityPublic, core_.PublishedPlugins(),
                           [this] { return core_.PublishedChanges(); })};
}

void Actor::ReadComponents(const std::function<void()>& read) { core_.ReadComponents(read); }

std::vector<PluginDescriptor> Actor::Plugins() const { return core_.Plugins(); }

std::map<std::string, domain::PluginArtifactLoadReq> Actor::ArtifactLoads() const { return core_.ArtifactLoads(); }

std::string Actor::PanelOrigin(const std::string& plugin_id) const { return core_.PanelOrigin(plugin_id); }

}  // namespace quillnest::pluginhost

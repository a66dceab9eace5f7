// Building and running the back end's container.
#include "pkg/runtime/runtime.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/glassinteract/api.h"
#include "pkg/actor/glassinteract/bootstrap_http.h"
#include "pkg/actor/user/user.h"
#include "pkg/auth/account_ledger.h"
#include "pkg/auth/jwt.h"
#include "pkg/config/config.h"
#include "pkg/debug/routes.h"
#include "pkg/gateway/policy_interceptor.h"
#include "pkg/gateway/sign_in_guard.h"
#include "pkg/gateway/url_auth.h"
#include "pkg/logging/entry.h"
#include "pkg/logging/hook.h"
#include "pkg/logging/log_store.h"
#include "pkg/logging/file_store.h"
#include "pkg/logging/ring.h"
#include "pkg/logging/streamer.h"
#include "pkg/mobileassets/download.h"
#include "pkg/peer/server.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/pluginhost/router.h"
#include "pkg/policy/bridge.h"
#include "pkg/protocol/catalogue_fragment.h"
#include "pkg/protocol/publish.h"
#include "pkg/runtime/cross_app.h"
#include "pkg/runtime/dev_proxy.h"
#include "pkg/runtime/registry.h"
#include "pkg/runtime/root.h"
#include "pkg/runtime/topology/app_source.h"
#include "pkg/runtime/topology/publish.h"
#include "pkg/util/idle_trim.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/app/app.h"
#include "wendrel/app/manifest.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/cors.h"
#include "wendrel/gateway/router.h"
#include "wendrel/gateway/server.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/projection/store.h"
#include "zarvo/base/text.h"

namespace quillnest::runtime {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wapp = wendrel::app;
namespace wc = wendrel::concurrency;
namespace gw = wendrel::gateway;

namespace {

constexpr std::string_view kMinLogLevel = "info";
// How long a topology change waits for the ones after it before the graph
// is rebuilt for them all; a large graph waits longer (see CoalescePushes).
constexpr std::chrono::milliseconds kTopologyPushDelay{50};
constexpr std::chrono::milliseconds kTopologyPushMaxDelay{2000};

// The topology provider's place in construction:
//   - options: container options (the resource "topology");
//   - snapshot: what "/debug/topology" answers, nothing once it is gone;
//   - attach: runs once the container exists (the provider reads its tree
//     and is marked dirty on every change of it);
//   - provider: handed to the root actor, which serves the graph calls.
struct TopologyHook {
  std::vector<wapp::Option> options;
  std::function<std::optional<zs::Any>()> snapshot;
  std::function<void(const std::shared_ptr<wapp::App>&)> attach;
  std::shared_ptr<topology::Provider> provider;
};

TopologyHook NewTopologyHook() {
  auto provider = std::make_shared<topology::Provider>();
  // A burst of spawns (a thousand agents made or loaded one after another)
  // rebuilds the graph once per short while instead of once per actor: with
  // every rebuild walking every actor, the burst was quadratic.
  provider->CoalescePushes(wendrel::concurrency::RealClock(), kTopologyPushDelay, kTopologyPushMaxDelay);
  return TopologyHook{
      .options = {topology::ResourceOption(provider)},
      .snapshot = topology::DebugSnapshot(provider),
      .attach = [provider](const std::shared_ptr<wapp::App>& app) { (void)topology::AttachToApp(provider, app); },
      .provider = provider};
}

// The container, for the functions made before it exists (the root's
// start-order callback, the gateway's routes); written once, right after
// the container is built and before it runs.
struct Late {
  std::mutex mu;
  wapp::App* app = nullptr;            // guarded by mu
  std::shared_ptr<peer::Server> peer;  // guarded by mu
  wapp::App* App() {
    std::lock_guard lk(mu);
    return app;
  }
  std::shared_ptr<peer::Server> Peer() {
    std::lock_guard lk(mu);
    return peer;
  }
};

void LogTo(const wa::LogHook& hook, std::string_view level, std::string_view message, wa::LogFields fields = {}) {
  if (hook) {
    hook(level, message, "", fields);
    return;
  }
  std::string line = fmt::format("{} {}", level, message);
  for (const auto& [k, v] : fields) {
    if (const std::string* text = v.Get<std::string>()) line += fmt::format(" {}={}", k, *text);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Loads the matrix once the actors have started (waiting at most `wait`),
// then keeps it loaded; the store denies every governed call meanwhile.
void StartPolicyBridge(const std::shared_ptr<wapp::App>& app, const std::shared_ptr<policy::Bridge>& bridge,
                       wc::Duration wait, wa::LogHook log) {
  wc::Go([app, bridge, wait, log = std::move(log)] {
    if (zb::Status st = app->WaitForAllCellsStart(wait); !st) {
      LogTo(log, wa::kLevelWarn,
            "policy bridge: WaitForAllCellsStart did not complete within timeout; continuing with best-effort reload",
            {{"error", st.error().Text()}, {"timeout", gw::Server::DurationText(wait)}});
    }
    bridge->Start();
  });
}

}  // namespace

std::string RootIDFor(std::uint16_t node_id) { return fmt::format("000000000000{:04x}0000000000000001", node_id); }

// Handle ----------------------------------------------------------------------

Handle::Handle(std::shared_ptr<wapp::App> app, std::shared_ptr<policy::Bridge> bridge,
               std::function<zb::Status()> root_init_error, std::function<bool(wc::Duration)> flush_log)
    : app_(std::move(app)),
      bridge_(std::move(bridge)),
      root_init_error_(std::move(root_init_error)),
      flush_log_(std::move(flush_log)),
      deltas_release_(std::make_shared<util::IdleTrim::Subscription>(
          util::IdleTrim::Process().OnIdle([store = std::weak_ptr(app_ ? app_->Projections() : nullptr)] {
            if (const auto held = store.lock()) held->ReleaseDeltas();
          }))) {}

Handle::~Handle() {
  if (bridge_) bridge_->Stop();
}

wc::Signal Handle::GatewayReady() const { return app_->GatewayReady(); }

std::uint64_t Handle::PolicyLoads() const { return bridge_ ? bridge_->Loads() : 0; }

std::optional<std::string> Handle::FirstSignInNotice(std::string_view gateway_addr) const {
  std::optional<user::AdminPasswordMissing> missing =
      wendrel::resource::Get(*app_->Resources(), user::kAdminPasswordMissingKey);
  if (!missing || !(*missing)()) return std::nullopt;
  // ":18080" listens on every address; the local one reaches it.
  const std::string addr =
      gateway_addr.starts_with(':') ? "127.0.0.1" + std::string(gateway_addr) : std::string(gateway_addr);
  return fmt::format("{}, then sign in as admin at http://{}/", user::kNoAdminPasswordNotice, addr);
}

void Handle::Finish(zb::Status result) {
  if (bridge_) bridge_->Stop();
  // Whoever waits on the run may go on to exit the process: every line the
  // run logged is written out first.
  if (flush_log_) (void)flush_log_(kLogFlushWait);
  {
    std::lock_guard lk(mu_);
    result_ = std::move(result);
  }
  done_.Notify();
}

zb::Status Handle::Wait() {
  done_.Wait();
  if (root_init_error_) {
    if (zb::Status st = root_init_error_(); !st) return st;
  }
  std::lock_guard lk(mu_);
  if (!result_ && result_.error().Is(wc::kCanceled)) return {};
  return result_;
}

// New -------------------------------------------------------------------------

zb::Result<Built> New(Config c) {
  if (c.Namespace.empty()) c.Namespace = std::string(kDefaultNamespace);
  if (c.NodeID == 0) c.NodeID = 1;
  if (c.GatewayAddr.empty()) c.GatewayAddr = std::string(kDefaultGatewayAddr);
  const std::string version = version::LocalVersion();

  if (zb::Status st = persist::MigrateFSLegacyLayout(config::ActorDataDir()); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "runtime: persist layout migration: {}", st.error().Text()));
  }
  // Temporary files of writes a kill cut short are of no use to anyone:
  // the documents they were meant to replace are whole.
  if (zb::Result<std::size_t> swept = persist::SweepAtomicTemps(config::ActorDataDir()); !swept) {
    return zb::Fail(zb::Wrapf(swept.error(), "runtime: sweep temporary files: {}", swept.error().Text()));
  }
  const std::string data_dir = config::ResolveDataDir(config::Get().DataDir);
  // The data folder holds the account store, the sealed provider keys and
  // the token secret: only the owner may enter it, also when an older copy
  // made it readable by others.
  {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(config::ActorDataDir(), std::filesystem::perms::owner_all, ec);
  }
  auto loaded = LoadRegistry((std::filesystem::path(data_dir) / kRegistryFileName).string());
  if (!loaded) return zb::Fail(zb::Wrapf(loaded.error(), "runtime: registry: {}", loaded.error().Text()));
  std::shared_ptr<Registry> registry = std::move(*loaded);
  registry->SetNodeID(std::to_string(c.NodeID));

  std::vector<wapp::Option> options{wapp::WithNamespace(c.Namespace), wapp::WithStrictHandlers(true),
                                    wapp::WithBinaryOnly(true)};

  auto manager = protocol::NewCatalogueManager({protocol::WithLocalVersion(version)});
  if (!manager) return zb::Fail(zb::Wrapf(manager.error(), "runtime: protocol manager: {}", manager.error().Text()));
  auto manager_options = protocol::ManagerBootOptions(*manager);
  if (!manager_options) {
    return zb::Fail(
        zb::Wrapf(manager_options.error(), "runtime: manifest import json: {}", manager_options.error().Text()));
  }
  options.insert(options.end(), manager_options->begin(), manager_options->end());
  options.push_back(wapp::WithRootID(*wendrel::id::Parse(RootIDFor(c.NodeID))));

  TopologyHook topology = NewTopologyHook();
  options.insert(options.end(), topology.options.begin(), topology.options.end());

  auto late = std::make_shared<Late>();
  auto root = std::make_shared<RootActor>(
      std::move(c.Children), registry,
      [late](std::vector<std::string> order, std::map<std::string, std::string> ids) {
        if (wapp::App* app = late->App()) app->SetChildStartOrder(std::move(order), std::move(ids));
      },
      topology.provider);
  options.push_back(wapp::WithRootActor([root] { return root; }));

  // The runtime's own log lines, and every actor's, go to the ring when
  // there is one; standard output shows the errors among them, or all of
  // them when asked to.
  logging::EchoHook echo_hook;
  if (c.LogRing) {
    echo_hook = logging::NewHook(std::string(kMinLogLevel),
                                 std::string(c.VerboseConsole ? kMinLogLevel : logging::kLevelError), c.LogRing);
  }
  const wa::LogHook log_hook = echo_hook.hook;

  std::shared_ptr<gateway::PolicyReloadInterceptor> interceptor;
  if (!c.NoGateway) {
    // Plug-in panels: empty until the plug-in host registers its plug-ins.
    auto plugins = std::make_shared<pluginhost::Router>();
    options.push_back(
        wapp::WithResource<std::shared_ptr<pluginhost::Router>>(std::string(pluginhost::kResourceRouter), plugins));
    // With a development server, it answers every path the gateway's own
    // and extra routes leave, in place of the web files.
    std::optional<DevProxyTarget> dev_proxy;
    if (!c.DevProxy.empty()) {
      zb::Result<DevProxyTarget> target = ParseDevProxyURL(c.DevProxy);
      if (!target) {
        return zb::Fail(zb::Wrapf(target.error(), "runtime: invalid DevProxy URL {}: {}", zb::Quote(c.DevProxy),
                                  target.error().Text()));
      }
      dev_proxy = std::move(*target);
    }
    interceptor = std::make_shared<gateway::PolicyReloadInterceptor>(log_hook);
    // The relay instances publish the page under their relay's name; the
    // gateway's Host and Origin checks admit what they set here.
    auto published = std::make_shared<gw::PublishedHosts>();
    options.push_back(
        wapp::WithResource<std::shared_ptr<gw::PublishedHosts>>(std::string(gw::kResourcePublishedHosts), published));
    auto tokens = std::make_shared<const auth::Manager>(auth::DefaultJWTConfig());
    options.push_back(wapp::WithGateway([c, interceptor, tokens, late, snapshot = topology.snapshot, version, dev_proxy,
                                         log_hook, plugins, manager = *manager,
                                         published](wapp::App& app, const wapp::Config& settings)
                                            -> zb::Result<std::shared_ptr<wapp::GatewayServer>> {
      auto server = gw::Server::New(gw::NewAppHost(app));
      server->SetAddr(c.GatewayAddr);
      server->SetPublishedHosts(published);
      if (!c.GatewayBindAddrs.empty()) server->SetExtraAddrs(c.GatewayBindAddrs);
      auth::SignInThrottle::Options throttle;
      if (const std::int64_t delay = config::Get().SignInFailureDelayMs; delay > 0) {
        throttle.delay = std::chrono::milliseconds(delay);
      }
      server->SetInterceptor(std::make_shared<gateway::SignInGuard>(interceptor, throttle, server->Clock(), log_hook));
      server->WithURLAuth(gateway::NewURLAuth(tokens, auth::DefaultAccountLedger()));
      server->WithIdentityCheck(gateway::NewIdentityCheck(auth::DefaultAccountLedger()));
      server->WithBinaryOnly(settings.binary_only);
      server->SetDefaultInvokeTimeout(kGatewayInvokeTimeout);
      server->SetLimits(c.GatewayLimits);
      // Before signing in, the sign-in form asks which language to start in.
      std::vector<std::string> anonymous = gw::DefaultAnonymousCalls();
      anonymous.emplace_back(user::kCallPageLocale);
      server->SetAnonymousCalls(std::move(anonymous));
      if (c.WebStatic && !dev_proxy) server->SetStaticFS(*c.WebStatic);
      if (c.LogRing) server->SetLogProvider(c.LogRing);
      // Mounted once every actor has started.
      server->SetExtraRoutes([&app, tokens, late, snapshot, exit = c.Exit, version, dev_proxy, log_hook, plugins,
                              manager](gw::Router& router) {
        if (dev_proxy) router.Handle("/", DevProxyHandler(*dev_proxy, log_hook));
        debug::Deps deps = debug::ContainerDeps(app, snapshot, tokens);
        deps.Exit = exit;
        debug::RegisterRoutes(router, std::move(deps));
        if (std::shared_ptr<peer::Server> peer = late->Peer()) {
          // Every actor has started by now, so every cross-app call is
          // registered; a refusal costs peers those services only.
          if (zb::Status st = CollectCrossAppServices(app, *manager); !st) {
            LogTo(log_hook, wa::kLevelWarn, "runtime: failed to collect cross-app services",
                  {{"error", st.error().Text()}});
          }
          peer->RegisterRoutes(router);
        }
        router.Handle(std::string(pluginhost::kRoutePlugin), [plugins](gw::HttpRequest& req, gw::Responder respond) {
          plugins->Serve(req, std::move(respond));
        });
        router.Handle(std::string(mobileassets::kRouteDownload),
                      mobileassets::DownloadHandler(mobileassets::EmbeddedPackage, version));
        // Glasses without a gateway session yet get their session id and
        // token here.
        router.Handle(std::string(glassinteract::kRouteBootstrap), glassinteract::BootstrapHandler(app));
      });
      return gw::AsGatewayServer(server);
    }));
  }

  if (c.LogRing) {
    options.push_back(wapp::WithResource<std::shared_ptr<logging::Ring>>(std::string(kResourceLogRing), c.LogRing));
    options.push_back(wapp::WithLogHook(log_hook, echo_hook.enabled));
  }
  if (c.ConsoleLogSource) {
    options.push_back(
        wapp::WithResource<std::shared_ptr<logging::ConsoleStore>>(std::string(kResourceConsole), c.ConsoleLogSource));
  }
  if (c.LogStreamer) {
    options.push_back(
        wapp::WithResource<std::shared_ptr<logging::LogStreamer>>(std::string(kResourceStreamer), c.LogStreamer));
  }
  if (c.LogStore) {
    options.push_back(
        wapp::WithResource<std::shared_ptr<logging::BackendLogSource>>(std::string(kResourceBackend), c.LogStore));
  }

  // The program's own schema manifest, for the app registry's host call
  // surface: exported from the live container when first asked for.
  options.push_back(wapp::WithResource<appmanager::SystemManifestSource>(
      std::string(appmanager::kResourceSystemManifest), [late]() -> zb::Result<std::string> {
        wapp::App* app = late->App();
        // Asked for before the container exists (during its own start).
        if (!app) return zb::Fail("runtime: the container has not started yet");
        zb::Result<wendrel::schema::WendrelManifest> manifest = app->ExportWendrelManifest();
        if (!manifest) return zb::Fail(manifest.error());
        return wapp::WendrelManifestJSON(*manifest);
      }));

  zb::Result<std::shared_ptr<wapp::App>> made = wapp::New(options);
  if (!made) return zb::Fail(zb::Wrapf(made.error(), "runtime: {}", made.error().Text()));
  std::shared_ptr<wapp::App> app = *made;
  std::shared_ptr<policy::StoreHost> host = policy::HostOf(app);
  if (interceptor) interceptor->SetHost(host);
  {
    std::lock_guard lk(late->mu);
    late->app = app.get();
    if (!c.NoGateway) {
      late->peer =
          c.PeerAuth
              ? peer::Server::New(gw::NewAppHost(*app), *manager, c.PeerAuth, peer::ServerIDFor(c.NodeID), version)
              : peer::NewDefaultServer(gw::NewAppHost(*app), *manager, c.NodeID, version, std::string(kDefaultPeerID));
    }
  }
  if (topology.attach) topology.attach(app);

  // Deny by default: nothing the matrix governs is allowed to a client
  // before the matrix is loaded.
  if (zb::Status st = app->PolicyStore()->Reload(policy::DefaultDenyRules()); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "runtime: policy store: {}", st.error().Text()));
  }
  auto bridge = policy::Bridge::New(host, policy::Bridge::Options{.clock = nullptr,
                                                                  .retry = std::chrono::seconds(1),
                                                                  .call_timeout = std::chrono::seconds(30),
                                                                  .log = log_hook});
  return Built{.app = app,
               .bridge = bridge,
               .root_init_error = [root] { return root->InitError(); },
               .log = log_hook,
               .flush_log = echo_hook.flush};
}

zb::Result<std::shared_ptr<Handle>> Bootstrap(const wc::ContextPtr& ctx, Config config) {
  zb::Result<Built> built = New(std::move(config));
  if (!built) return zb::Fail(built.error());
  auto handle = std::make_shared<Handle>(built->app, built->bridge, built->root_init_error, built->flush_log);
  wc::Go([handle, app = built->app, ctx] { handle->Finish(app->Run(ctx)); });
  StartPolicyBridge(built->app, built->bridge, kPolicyBridgeWait, built->log);
  return handle;
}

}  // namespace quillnest::runtime

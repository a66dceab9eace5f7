// The app registry's benchmark environment: see registry_env.h.
#include "bench/appmanager/registry_env.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/appmanager/appmanager.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/pluginhost_proxy.h"
#include "pkg/persist/fs_persist.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"

namespace quillnest::appmanager::benchenv {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;

// Boots a container in a temporary folder and hands out the handles through which calls are sent.
// `BootRegistry` prepares and seeds the folder, then runs the container in the background with
// `Root` as its root actor. `Root` starts the extra services, spawns the registry, stores both
// handles in the shared `RegistryEnv` and notifies a signal. `BootRegistry` waits for that signal
// before it returns, and `Final` relies on the handles being set by then.
class Root final : public wa::Base {
 public:
  Root(RegistryEnv* env, EnvSpec spec, std::shared_ptr<wendrel::concurrency::Signal> started)
      : env_(env), spec_(std::move(spec)), started_(std::move(started)) {}

  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    env_->root = ctx;
    if (spec_.services) {
      // A failed service ends the start here, so no registry is spawned and the signal stays
      // unnotified.
      if (zb::Status st = spec_.services(ctx, env_->dir); !st) return st;
    }
    Options o;
    // A seed that supplies a stored registry must write into this same subfolder, as the process
    // benchmark does with its `<registry id>.json`.
    o.opened = persist::NewFSPersist((env_->dir / "appmanager").string());
    o.key_file = (env_->dir / "appmanager.key").string();
    if (spec_.script_apps) o.script_apps = ScriptApps(env_->dir / "zarvoapp");
    if (spec_.inventory) o.inventory_root = (env_->dir / "inventory").string();
    o.dev_generate_tidy = spec_.dev_generate_tidy;
    // The factory holds its own copy of the options, since `o` ends with this method. The id is
    // dereferenced unchecked, so `registry_id` must be one that parses.
    wa::Props props = wa::Props([o] {
                        return std::make_shared<appmanager::Actor>(o);
                      }).WithID(*wendrel::id::Parse(spec_.registry_id));
    if (spec_.planner) props = props.WithPlanner();
    auto made = ctx->Spawn(props, "appmanager");
    if (!made) return zb::Fail(made.error());
    env_->registry = *made;
    // Comes after both handles are stored, because the waiting `BootRegistry` hands them to
    // callers as soon as it wakes.
    started_->Notify();
    return {};
  }

 private:
  RegistryEnv* env_;
  const EnvSpec spec_;
  const std::shared_ptr<wendrel::concurrency::Signal> started_;
};

}  // namespace

RegistryEnv* BootRegistry(EnvSpec spec) {
  auto* env = new RegistryEnv();  // lives to the end of the program
  env->dir = fs::temp_directory_path() / fmt::format("qn-appmanagerbench-{}-{}", spec.name, ::getpid());
  // A process id can recur, so a folder left by an earlier run is cleared before seeding.
  fs::remove_all(env->dir);
  fs::create_directories(env->dir);
  if (spec.remove_at_exit) {
    // What the benchmark stores is large: the folder goes with the run.
    static fs::path dir;
    // `atexit` takes a plain function without captures, so the path travels in a static. It is
    // constructed before the handler is registered and is therefore destroyed only after the
    // handler has run.
    dir = env->dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
  }
  if (spec.seed) spec.seed(env->dir);
  // Shared with `Root`, so the signal lives as long as either side still holds it.
  auto started = std::make_shared<wendrel::concurrency::Signal>();
  auto root = wendrel::app::WithRootActor([env, spec, started] { return std::make_shared<Root>(env, spec, started); });
  auto made = quillnest::bench::RunInBackground({root, quillnest::bench::WithoutLogs()});
  if (!made) {
    std::fprintf(stderr, "boot: %s\n", made.error().Text().c_str());
    std::abort();
  }
  env->app = *made;
  if (!started->WaitFor(std::chrono::seconds(30))) {
    std::fprintf(stderr, "boot: the registry did not start\n");
    std::abort();
  }
  return env;
}

lifecycle::ScriptAppFactory ScriptApps(const fs::path& dir) {
  const std::string root = dir.string();
  return [root](const lifecycle::ScriptApp& app) -> wa::ActorPtr {
    zarvoapp::Options zo;
    zo.opened = persist::NewFSPersist(root);
    // Filled by position: the order here must follow the fields of `AppSpec`.
    zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                           app.Assets,   app.SchemaDescriptors, app.Capabilities};
    return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(zo));
  };
}

const std::vector<wendrel::message::Headers>& AdminHeaders() {
  static const std::vector<wendrel::message::Headers> admin{
      {{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  return admin;
}

zb::Result<zarvo::schema::Any> Final(RegistryEnv& env, std::string_view call_id, const zarvo::schema::Any& payload,
                                     const std::vector<wendrel::message::Headers>& headers) {
  auto call = env.registry->Invoke(env.root->Lifecycle(), call_id, payload, headers);
  // Two cases fail here: an error from the send, and a success that holds a null call.
  if (!call || !*call) return zb::Fail(call ? std::string("no call") : call.error().Text());
  // The result is kept, error or not, so that the call is closed on both paths before returning.
  zb::Result<zarvo::schema::Any> v = (*call)->Final(env.root->Lifecycle());
  (void)(*call)->Close();
  return v;
}

zb::Status StandInPluginHost::OnStart(const wa::ContextPtr& c) {
  (void)c->Register("pluginhost.proxy_attach", [](const wa::PureContextPtr&, domain::PluginProxyAttachReq) {
    return domain::PluginProxyAttachResp{};
  });
  (void)c->Register("pluginhost.proxy_detach", [](const wa::PureContextPtr&, domain::PluginProxyDetachReq) {
    return domain::PluginProxyDetachResp{};
  });
  (void)c->Register("pluginhost.event_deliver", [](const wa::PureContextPtr&, domain::PluginEventDeliverReq) {
    return domain::PluginProxyDetachResp{};
  });
  (void)c->Register("pluginhost.bench_noop",
                    [](const wa::PureContextPtr&, domain::AppManagerPluginhostOnlineReq) -> zb::Status { return {}; });
  // The parameter is `c` so that `ctx` names the member, which the benchmarks read to send calls
  // as the host.
  ctx = c;
  return c->RegisterDomain("pluginhost").Expose();
}

}  // namespace quillnest::appmanager::benchenv

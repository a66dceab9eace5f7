// The install of a 100 MB script package (a small entry module and twenty
// incompressible 5 MB assets) through "appmanager.install_local" in a real
// container, from the ZIP bytes to the running app, beside `unzip -t` plus
// `sha256sum` of the same archive in the same run: the least an install
// must do is check and hash what it stores. Target: the install takes at
// most 1.5 times the tools' time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/appmanager.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/domain/gen/appmanager_install.h"
#include "pkg/persist/fs_persist.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"

namespace quillnest::appmanager {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kActorID = "0000000000000000000000000000b00c";
constexpr std::size_t kAsset = 5u << 20;
constexpr int kAssets = 20;

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

const std::string& Zip100MB() {
  static const std::string* zip = [] {
    domain::AppManifest m;
    m.ID = "bench.install";
    m.Name = "Install bench";
    m.Namespace = "benchinstall";
    m.Version = "1.0.0";
    m.Runtime = "zarvo";
    m.ProtocolVersion = 1;
    domain::AppCallableDescriptor c;
    c.ID = "ping";
    m.Callables.push_back(c);
    const packages::ModuleMap modules{{"main.zarvo", "export fun ping(): string { return \"pong\" }\n"}};
    packages::AssetMap assets;
    for (int i = 0; i < kAssets; ++i) {
      assets[fmt::format("assets/a{:02}.bin", i)] = zs::Bytes(Noise(kAsset, static_cast<unsigned>(i)));
    }
    const packages::DescriptorMap descriptors;
    packages::ExportContent content;
    content.Manifest = &m;
    content.Modules = &modules;
    content.Assets = &assets;
    content.Descriptors = &descriptors;
    return new std::string(*packages::BuildExportZip(content));  // lives to the end of the program
  }();
  return *zip;
}

struct InstallEnv {
  fs::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  wa::RefPtr registry;

  class Root final : public wa::Base {
   public:
    InstallEnv* env = nullptr;
    std::shared_ptr<wendrel::concurrency::Signal> started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      env->root = ctx;
      Options o;
      o.opened = persist::NewFSPersist((env->dir / "appmanager").string());
      o.key_file = (env->dir / "appmanager.key").string();
      o.inventory_root = (env->dir / "inventory").string();
      const std::string apps_dir = (env->dir / "zarvoapp").string();
      o.script_apps = [apps_dir](const lifecycle::ScriptApp& app) -> wa::ActorPtr {
        zarvoapp::Options zo;
        zo.opened = persist::NewFSPersist(apps_dir);
        zarvoapp::AppSpec spec{app.Manifest, app.EntryModule, app.Modules, app.Assets, app.SchemaDescriptors,
                               app.Capabilities};
        return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(zo));
      };
      auto made = ctx->Spawn(
          wa::Props([o] { return std::make_shared<appmanager::Actor>(o); }).WithID(*wendrel::id::Parse(kActorID)),
          "appmanager");
      if (!made) return zb::Fail(made.error());
      env->registry = *made;
      started->Notify();
      return {};
    }
  };

  static InstallEnv& Get() {
    static InstallEnv* env = [] {
      auto* e = new InstallEnv();  // lives to the end of the program
      e->dir = fs::temp_directory_path() / fmt::format("qn-appmanagerbench-install-{}", ::getpid());
      fs::remove_all(e->dir);
      fs::create_directories(e->dir);
      // Every install stores a 100 MB archive: the folder goes with the run.
      static const fs::path dir = e->dir;
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(dir, ec);
      });
      auto started = std::make_shared<wendrel::concurrency::Signal>();
      auto root = wendrel::app::WithRootActor([e, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->started = started;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      return e;
    }();
    return *env;
  }
};

void BM_InstallLocalScriptPackage100MB(benchmark::State& state) {
  InstallEnv& env = InstallEnv::Get();
  domain::AppManagerInstallLocalReq req;
  req.PackageData = zs::Bytes(Zip100MB());
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  for (auto _ : state) {
    // Each install replaces the app with the same package: the archive is
    // read, checked and hashed, the record written and a new child made.
    auto call = env.registry->Invoke(env.root->Lifecycle(), kCallInstallLocal, req, admin);
    zb::Result<zs::Any> v = call ? (*call)->Final(env.root->Lifecycle()) : zb::Result<zs::Any>(zb::Fail("no call"));
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Zip100MB().size()));
}
BENCHMARK(BM_InstallLocalScriptPackage100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipTestAndSha256sumOfTheInstalledZip(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / fmt::format("qn_bench_install_{}.zip", ::getpid());
  std::ofstream(path, std::ios::binary) << Zip100MB();
  const std::string cmd = fmt::format("unzip -tq '{0}' >/dev/null && sha256sum '{0}' >/dev/null", path.string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Zip100MB().size()));
  fs::remove(path);
}
BENCHMARK(BM_UnzipTestAndSha256sumOfTheInstalledZip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillnest::appmanager

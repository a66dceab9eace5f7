// Costs of the app registry with 200 apps (two assets each) and a full
// audit ring of 10,000 records:
// - a write of the state document (target: 100 ms on 2 cores), after a
//   first write has stored every asset blob: the counter "blobs_written"
//   must stay 0; beside WriteFileAtomic of the same document's bytes, the
//   floor of any write;
// - "appmanager.list" of the 200 apps through a real container (target:
//   10 ms), beside a bare stateless call that answers nothing;
// - "appmanager.register" of a script package of 50 modules and 1 MB
//   through a real container, the app's child actor made each time
//   (target: 300 ms on 2 cores), beside the SHA-256 of the same bytes and
//   the script runtime's LoadPackage of the same package alone;
// - "appmanager.reload" of the same package into the running app (target:
//   at most 1.2 times the registration in the same run), its child
//   swapping its script runtime in place; beside the close of a loaded
//   runtime alone, which neither waits for: a registration's replaced child
//   closes its runtime as it stops, a reload's child closes the replaced
//   runtime on a job of its own after the reply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/appmanager/registry_env.h"
#include "pkg/actor/appmanager/appmanager.h"
#include "pkg/actor/appmanager/impl.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "pkg/actor/appmanager/state/document.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/invoke/call.h"
#include "zarvo/script/runtime.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr int kApps = 200;
constexpr std::string_view kActorID = "0000000000000000000000000000beef";

state::AppRecord App(int i) {
  state::AppRecord r;
  domain::AppManifest& m = r.Manifest;
  m.ID = fmt::format("bench.app{:03}", i);
  m.Name = fmt::format("Bench app {}", i);
  m.Version = "1.0.0";
  m.Runtime = i % 2 ? "native" : "zarvo";
  m.Namespace = fmt::format("benchapp{}", i);
  m.Permissions = {"fs.read", "llm.invoke"};
  for (int c = 0; c < 8; ++c) {
    domain::AppCallableDescriptor d;
    d.ID = fmt::format("call_{}", c);
    d.Description = "A callable of the benchmark's apps, described in a sentence.";
    d.RequestSchema = "Req";
    d.ResponseSchema = "Resp";
    m.Callables.push_back(d);
  }
  if (i > 0) {
    domain::AppDependency dep;
    dep.ID = fmt::format("bench.app{:03}", i - 1);
    m.Dependencies.push_back(dep);
  }
  r.State = "running";
  r.EntryModule = "main";
  r.Modules["main"] = std::string(2048, 'm');
  r.Assets["index.html"] = zs::Bytes(fmt::format("<h1>{}</h1>{}", i, std::string(4096, 'x')));
  r.Assets["logo.png"] = zs::Bytes(std::string(8192, static_cast<char>(i)));
  r.SessionSecret = fmt::format("secret-{}", i);
  return r;
}

appbinding::AuditRecord Audit(int i) {
  appbinding::AuditRecord a;
  a.Time = zb::Time::Now();
  a.RequestID = fmt::format("req-{}", i);
  a.AppID = fmt::format("bench.app{:03}", i % kApps);
  a.Runtime = "zarvo";
  a.AgentID = "0123456789abcdef0123456789abcdef";
  a.Role = "agent";
  a.Callable = "call_1";
  a.Allowed = true;
  return a;
}

struct SaveEnv {
  fs::path dir;
  std::shared_ptr<Actor::Impl> impl;

  static SaveEnv& Get() {
    static SaveEnv* env = [] {
      auto* e = new SaveEnv();  // lives to the end of the program
      e->dir = fs::temp_directory_path() / fmt::format("qn-appmanagerbench-{}", ::getpid());
      fs::remove_all(e->dir);
      fs::create_directories(e->dir);
      e->impl = std::make_shared<Actor::Impl>();
      e->impl->actor_id = kActorID;
      e->impl->options.opened = persist::NewFSPersist((e->dir / "appmanager").string());
      e->impl->options.key_file = (e->dir / "appmanager.key").string();
      for (int i = 0; i < kApps; ++i) {
        state::AppRecord r = App(i);
        e->impl->apps[r.Manifest.ID] = r.Manifest;
        e->impl->records[r.Manifest.ID] = r;
      }
      for (int i = 0; i < static_cast<int>(state::kAuditCapacity); ++i) {
        (void)e->impl->audit.Append(Audit(i), zb::Time::Now());
      }
      // The first write stores every blob once.
      if (zb::Status st = e->impl->SaveState(); !st) {
        std::fprintf(stderr, "first save: %s\n", st.error().Text().c_str());
        std::abort();
      }
      return e;
    }();
    return *env;
  }

  std::size_t Blobs() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "appmanager" / kActorID / "assets"))
      n += e.is_regular_file();
    return n;
  }
};

void BM_SaveFullRegistry(benchmark::State& state) {
  SaveEnv& env = SaveEnv::Get();
  const std::size_t before = env.Blobs();
  for (auto _ : state) {
    if (!env.impl->SaveState()) state.SkipWithError("the save failed");
  }
  state.counters["blobs_written"] = static_cast<double>(env.Blobs() - before);
  state.counters["document_bytes"] =
      static_cast<double>(fs::file_size(env.dir / "appmanager" / (std::string(kActorID) + ".json")));
}
BENCHMARK(BM_SaveFullRegistry)->Unit(benchmark::kMillisecond);

void BM_WriteFileAtomicSameBytes(benchmark::State& state) {
  SaveEnv& env = SaveEnv::Get();
  const std::string bytes = [&] {
    std::ifstream in(env.dir / "appmanager" / (std::string(kActorID) + ".json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  const std::string path = (env.dir / "plain.json").string();
  for (auto _ : state) {
    if (!persist::WriteFileAtomic(path, bytes, 0644)) state.SkipWithError("the write failed");
  }
  state.counters["document_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteFileAtomicSameBytes)->Unit(benchmark::kMillisecond);

// The registry over a stored document of the 200 apps (without assets),
// beside a stateless call of the root that answers at once with nothing:
// the floor.
benchenv::RegistryEnv& CallEnv() {
  static benchenv::RegistryEnv* env = [] {
    benchenv::EnvSpec spec;
    spec.name = "calls";
    spec.registry_id = kActorID;
    spec.planner = true;
    spec.seed = [](const fs::path& dir) {
      state::Document doc;
      for (int i = 0; i < kApps; ++i) {
        state::AppRecord r = App(i);
        r.Assets.clear();
        doc.Apps[r.Manifest.ID] = r.Manifest;
        doc.Records[r.Manifest.ID] = r;
      }
      auto store = persist::NewFSPersist((dir / "appmanager").string());
      if (!store->Save(kActorID, doc)) std::abort();
    };
    spec.services = [](const wa::ContextPtr& ctx, const fs::path&) {
      return ctx->Register(
          "benchping.ping",
          [](const wa::PureContextPtr&, domain::AppManagerListReq) { return domain::AppManagerListResp{}; },
          wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::Brief()});
    };
    return benchenv::BootRegistry(std::move(spec));
  }();
  return *env;
}

void BM_List200(benchmark::State& state) {
  benchenv::RegistryEnv& env = CallEnv();
  std::size_t items = 0;
  for (auto _ : state) {
    zb::Result<zs::Any> v = benchenv::Final(env, kCallList, domain::AppManagerListReq{});
    if (!v) {
      state.SkipWithError("the list failed");
      return;
    }
    if (const auto* resp = v->Get<domain::AppManagerListResp>()) items = resp->Items.size();
  }
  state.counters["apps"] = static_cast<double>(items);
}
BENCHMARK(BM_List200)->Unit(benchmark::kMillisecond);

void BM_BareStatelessCall(benchmark::State& state) {
  benchenv::RegistryEnv& env = CallEnv();
  for (auto _ : state) {
    auto call = env.root->Self()->Invoke(env.root->Lifecycle(), "benchping.ping", domain::AppManagerListReq{});
    if (!call || !(*call)->Final(env.root->Lifecycle())) state.SkipWithError("the call failed");
  }
}
BENCHMARK(BM_BareStatelessCall)->Unit(benchmark::kMillisecond);

// A script package of 50 modules, about 1 MB in all: the entry module
// imports one function of each of the others, which carry the bulk.
constexpr int kModules = 50;
constexpr std::size_t kPackageBytes = 1 << 20;

domain::AppManagerRegisterReq BigPackage() {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = "bench.big";
  r.Manifest.Name = "Big bench app";
  r.Manifest.Namespace = "benchbig";
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = "zarvo";
  r.Manifest.ProtocolVersion = 1;
  domain::AppCallableDescriptor c;
  c.ID = "total";
  r.Manifest.Callables.push_back(c);
  r.EntryModule = "main";
  std::string main, sum = "0";
  const std::size_t per_module = kPackageBytes / (kModules - 1);
  for (int m = 1; m < kModules; ++m) {
    const std::string name = fmt::format("m{:02}", m);
    main += fmt::format("import {{ f{0:02} }} from \"{1}\"\n", m, name);
    sum += fmt::format(" + f{:02}()", m);
    std::string src = fmt::format("export fun f{:02}(): int {{ return {} }}\n", m, m);
    for (int k = 0; src.size() < per_module; ++k)
      src += fmt::format("fun pad{:02}_{}(x: int): int {{ return x + {} }}\n", m, k, k);
    r.Modules[name] = std::move(src);
  }
  main += fmt::format("export fun total(): int {{ return {} }}\n", sum);
  r.Modules["main"] = std::move(main);
  return r;
}

std::size_t PackageBytes(const domain::AppManagerRegisterReq& r) {
  std::size_t n = 0;
  for (const auto& [name, src] : r.Modules) n += name.size() + src.size();
  return n;
}

// The registry with a call planner, as in the program, and script apps.
benchenv::RegistryEnv& RegisterEnv() {
  static benchenv::RegistryEnv* env = [] {
    benchenv::EnvSpec spec;
    spec.name = "register";
    spec.registry_id = kActorID;
    spec.planner = true;
    spec.script_apps = true;
    return benchenv::BootRegistry(std::move(spec));
  }();
  return *env;
}

void BM_RegisterScriptPackage50Modules1MB(benchmark::State& state) {
  benchenv::RegistryEnv& env = RegisterEnv();
  const domain::AppManagerRegisterReq req = BigPackage();
  for (auto _ : state) {
    // Each registration replaces the app: its earlier child is stopped and
    // a new one made from the package.
    zb::Result<zs::Any> v = benchenv::Final(env, kCallRegister, req, benchenv::AdminHeaders());
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      return;
    }
  }
  state.counters["modules"] = static_cast<double>(req.Modules.size());
  state.counters["package_bytes"] = static_cast<double>(PackageBytes(req));
}
BENCHMARK(BM_RegisterScriptPackage50Modules1MB)->Unit(benchmark::kMillisecond);

void BM_ReloadScriptPackage50Modules1MB(benchmark::State& state) {
  benchenv::RegistryEnv& env = RegisterEnv();
  const domain::AppManagerRegisterReq req = BigPackage();
  auto final_of = [&](std::string_view call_id, const zs::Any& payload) {
    return benchenv::Final(env, call_id, payload, benchenv::AdminHeaders());
  };
  // The app runs before the first reload.
  if (zb::Result<zs::Any> v = final_of(kCallRegister, req); !v) {
    state.SkipWithError(v.error().Text().c_str());
    return;
  }
  domain::AppManagerReloadReq reload;
  reload.ID = req.Manifest.ID;
  reload.EntryModule = req.EntryModule;
  reload.Modules = req.Modules;
  for (auto _ : state) {
    if (zb::Result<zs::Any> v = final_of(kCallReload, reload); !v) {
      state.SkipWithError(v.error().Text().c_str());
      return;
    }
  }
  state.counters["modules"] = static_cast<double>(reload.Modules.size());
  state.counters["package_bytes"] = static_cast<double>(PackageBytes(req));
}
BENCHMARK(BM_ReloadScriptPackage50Modules1MB)->Unit(benchmark::kMillisecond);

void BM_Sha256OfThePackageBytes(benchmark::State& state) {
  const domain::AppManagerRegisterReq req = BigPackage();
  std::string bytes;
  for (const auto& [name, src] : req.Modules) bytes += name + src;
  for (auto _ : state) benchmark::DoNotOptimize(packages::Sha256Hex(bytes));
  state.counters["package_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Sha256OfThePackageBytes)->Unit(benchmark::kMillisecond);

// The same package as the script runtime loads it.
zarvo::script::Package BigScriptPackage() {
  const domain::AppManagerRegisterReq req = BigPackage();
  zarvo::script::Package pkg;
  pkg.app_id = req.Manifest.ID;
  pkg.version = req.Manifest.Version;
  pkg.entry_module = req.EntryModule;
  pkg.modules = req.Modules;
  return pkg;
}

void BM_LoadPackageAlone(benchmark::State& state) {
  const zarvo::script::Package pkg = BigScriptPackage();
  for (auto _ : state) {
    std::unique_ptr<zarvo::script::Runtime> rt = zarvo::script::Runtime::NewRuntime();
    if (zb::Status st = rt->LoadPackage(pkg); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_LoadPackageAlone)->Unit(benchmark::kMillisecond);

// The close of a runtime that loaded the same package, timed alone: work
// that runs beside a registration or a reload rather than inside it (a
// replaced app's child closes its runtime as it stops; a reloaded child
// closes the replaced runtime after its reply), and competes with them for
// the two cores. The load before each close is not timed.
void BM_CloseLoadedPackage(benchmark::State& state) {
  const zarvo::script::Package pkg = BigScriptPackage();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<zarvo::script::Runtime> rt = zarvo::script::Runtime::NewRuntime();
    if (zb::Status st = rt->LoadPackage(pkg); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    (void)rt->Close();
    rt.reset();
  }
}
BENCHMARK(BM_CloseLoadedPackage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::appmanager

// Costs of the developer loop through a real container, the registry beside
// the real project actor over a project folder and the real plug-in host:
// - "appmanager.dev_generate" of the template app (the module file not
//   tidied) beside the code generator's `Generate` alone on the same folder
//   (target: at most 150 ms above it);
// - "appmanager.register_project" of the built template (build, load,
//   gates, record) beside a plain `go build` of the same folder, both with
//   the toolchain's cache warm (target: at most 1 s above it).
// Each pair runs in the same program, one after the other.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/appmanager/registry_env.h"
#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/actor/project/project.h"
#include "pkg/codegen/generate/generate.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "pkg/domain/gen/appmanager_dev_generate.h"
#include "pkg/domain/gen/appmanager_project.h"
#include "pkg/persist/fs_persist.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::appmanager {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kRegistryID = "0000000000000000000000000000bee3";
constexpr std::string_view kProjectID = "0000000000000000000000000000bee4";
constexpr std::string_view kGenerated = "apps/gen";
constexpr std::string_view kRoad = "apps/road";

struct DevEnv {
  benchenv::RegistryEnv* base = nullptr;
  fs::path project;

  static DevEnv& Get() {
    static DevEnv* env = [] {
      auto* e = new DevEnv();  // lives to the end of the program
      benchenv::EnvSpec spec;
      spec.name = "devloop";
      spec.registry_id = kRegistryID;
      spec.planner = true;
      spec.dev_generate_tidy = false;
      spec.seed = [e](const fs::path& dir) {
        e->project = dir / "project";
        for (std::string_view app : {kGenerated, kRoad}) fs::create_directories(e->project / app);
      };
      spec.services = [e](const wa::ContextPtr& ctx, const fs::path& dir) -> zb::Status {
        quillnest::project::Options po;
        po.store = persist::PersistConfig{.Backend = "fs", .DataDir = (dir / "pstore").string(), .Prefix = "project"};
        po.system_project_dir = (dir / "qdata" / "data").string();  // its data folder is qdata, apart from the project
        const std::string folder = e->project.string();
        auto proj = ctx->Spawn(
            wa::Props([folder, po] { return std::make_shared<quillnest::project::Actor>(folder, false, po); })
                .WithID(*wendrel::id::Parse(kProjectID))
                .WithPlanner()
                .WithAwaitStart(),
            "proj");
        if (!proj) return zb::Fail(proj.error());
        pluginhost::Options ho;
        ho.opened = persist::NewFSPersist((dir / "pluginhost").string());
        ho.app_state_opened = persist::NewFSPersist((dir / "appstate").string());
        auto host = ctx->Spawn(
            wa::Props([ho] { return std::make_shared<pluginhost::Actor>(ho); }).WithPlanner().WithAwaitStart(),
            "pluginhost");
        if (!host) return zb::Fail(host.error());
        return {};
      };
      e->base = benchenv::BootRegistry(std::move(spec));
      return e;
    }();
    return *env;
  }

  zb::Result<domain::AppManagerDevGenerateResp> DevGenerate(std::string_view app_dir) {
    domain::AppManagerDevGenerateReq req;
    req.ProjectID = std::string(kProjectID);
    req.AppDir = std::string(app_dir);
    req.Template = true;
    zb::Result<zs::Any> v = benchenv::Final(*base, devloop::kCallDevGenerate, req, benchenv::AdminHeaders());
    if (!v) return zb::Fail(v.error());
    const auto* resp = v->Get<domain::AppManagerDevGenerateResp>();
    if (!resp) return zb::Fail("dev_generate: not a generation reply");
    if (!resp->Error.empty()) return zb::Fail(resp->Error);
    return *resp;
  }

  zb::Status RegisterProject() {
    domain::AppManagerRegisterProjectReq req;
    req.ProjectID = std::string(kProjectID);
    req.AppDir = std::string(kRoad);
    zb::Result<zs::Any> v = benchenv::Final(*base, devloop::kCallRegisterProject, req, benchenv::AdminHeaders());
    if (!v) return zb::Fail(v.error());
    return {};
  }
};

// Both generations start from the same state: the template scaffolded once
// before, so that each run regenerates from its definition.
void BM_DevGenerateTemplate(benchmark::State& state) {
  DevEnv& env = DevEnv::Get();
  if (auto first = env.DevGenerate(kGenerated); !first) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto got = env.DevGenerate(kGenerated); !got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_DevGenerateTemplate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateAloneSameFolder(benchmark::State& state) {
  DevEnv& env = DevEnv::Get();
  if (auto first = env.DevGenerate(kGenerated); !first) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  zb::Result<std::string> sdk = codegen::sdk::EnsureDevSDKWorkspace(env.project.string());
  if (!sdk) {
    state.SkipWithError(sdk.error().Text().c_str());
    return;
  }
  codegen::generate::GenerateOptions o;
  o.SDKPath = *sdk;
  o.Template = true;
  o.Tidy = false;
  const std::string folder = (env.project / kGenerated).string();
  for (auto _ : state) {
    if (auto got = codegen::generate::Generate(folder, o); !got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_GenerateAloneSameFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The template generated and registered once, so that every timed run
// finds the toolchain's cache warm and replaces a running plug-in.
bool PrepareRoad(benchmark::State& state, DevEnv& env) {
  static const zb::Status ready = [&]() -> zb::Status {
    if (auto gen = env.DevGenerate(kRoad); !gen) return zb::Fail(gen.error());
    return env.RegisterProject();
  }();
  if (!ready) state.SkipWithError(ready.error().Text().c_str());
  return bool(ready);
}

void BM_RegisterProjectBuiltTemplate(benchmark::State& state) {
  DevEnv& env = DevEnv::Get();
  if (!PrepareRoad(state, env)) return;
  for (auto _ : state) {
    if (zb::Status st = env.RegisterProject(); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_RegisterProjectBuiltTemplate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_GoBuildSameFolder(benchmark::State& state) {
  DevEnv& env = DevEnv::Get();
  if (!PrepareRoad(state, env)) return;
  const fs::path out = env.base->dir / "go-build.out";
  // The plug-in host's child-process build: without cgo, outside any
  // workspace, the module file read as it stands.
  const std::string cmd = fmt::format(
      "cd '{}' && CGO_ENABLED=0 GOWORK=off GOFLAGS=-mod=mod GOPROXY=off "
      "GOTOOLCHAIN=local go build -o '{}' . >/dev/null 2>&1",
      (env.project / kRoad).string(), out.string());
  if (std::system(cmd.c_str()) != 0) {  // warm
    state.SkipWithError(("failed: " + cmd).c_str());
    return;
  }
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
  }
}
BENCHMARK(BM_GoBuildSameFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace quillnest::appmanager

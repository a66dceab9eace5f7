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

#include "bench/appmanager/registry_env.h"
#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/domain/gen/appmanager_install.h"

namespace quillnest::appmanager {
namespace {

namespace fs = std::filesystem;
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

// The registry with script apps and an inventory of its own; every install
// stores a 100 MB archive, so the folder goes with the run.
benchenv::RegistryEnv& InstallEnv() {
  static benchenv::RegistryEnv* env = [] {
    benchenv::EnvSpec spec;
    spec.name = "install";
    spec.registry_id = kActorID;
    spec.script_apps = true;
    spec.inventory = true;
    spec.remove_at_exit = true;
    return benchenv::BootRegistry(std::move(spec));
  }();
  return *env;
}

void BM_InstallLocalScriptPackage100MB(benchmark::State& state) {
  benchenv::RegistryEnv& env = InstallEnv();
  domain::AppManagerInstallLocalReq req;
  req.PackageData = zs::Bytes(Zip100MB());
  for (auto _ : state) {
    // Each install replaces the app with the same package: the archive is
    // read, checked and hashed, the record written and a new child made.
    zb::Result<zs::Any> v = benchenv::Final(env, kCallInstallLocal, req, benchenv::AdminHeaders());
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

// Costs of reading app packages, each beside the command-line tools that
// do the least a reader must:
// - the canonical hash of a 200 MB script package (40 assets of 5 MB),
//   target at least 0.8 times the throughput of `sha256sum` over the same
//   bytes;
// - the read of a 100 MB package archive into a package record (inflating,
//   checking CRCs and hashing), beside `unzip -t` plus `sha256sum` of the
//   same archive, the install's floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/packages/writer.h"

namespace quillnest::appmanager::packages {
namespace {

namespace fs = std::filesystem;

// Incompressible bytes, so the archive's size is the content's.
std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct Package {
  domain::AppManifest manifest;
  ModuleMap modules;
  AssetMap assets;
  std::size_t bytes = 0;
};

Package MakePackage(std::size_t total) {
  Package p;
  p.manifest.ID = "bench.pkg";
  p.manifest.Name = "Bench";
  p.manifest.Version = "1.0.0";
  p.manifest.Runtime = "zarvo";
  p.manifest.Namespace = "bench";
  p.modules["main.zarvo"] = "export fn main() {}";
  constexpr std::size_t kAsset = 5u << 20;
  for (unsigned i = 0; p.bytes < total; ++i) {
    p.assets[fmt::format("assets/a{:03}.bin", i)] = zarvo::schema::Bytes(Noise(kAsset, i));
    p.bytes += kAsset;
  }
  return p;
}

std::string TempFile(const std::string& name, const std::string& bytes) {
  const fs::path path = fs::temp_directory_path() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

void RunOrFail(benchmark::State& state, const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

const Package& Big() {
  static const Package* p = new Package(MakePackage(200u << 20));
  return *p;
}

void BM_CanonicalHash200MB(benchmark::State& state) {
  const Package& p = Big();
  for (auto _ : state) {
    benchmark::DoNotOptimize(CanonicalPackageHash(p.manifest, "main.zarvo", p.modules, p.assets, nullptr, nullptr, ""));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes));
}
BENCHMARK(BM_CanonicalHash200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum200MB(benchmark::State& state) {
  const Package& p = Big();
  std::string all;
  all.reserve(p.bytes);
  for (const auto& [name, content] : p.assets) all += content.str();
  const std::string path = TempFile("qn_bench_hash.bin", all);
  for (auto _ : state) RunOrFail(state, fmt::format("sha256sum '{}' >/dev/null", path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  fs::remove(path);
}
BENCHMARK(BM_Sha256sum200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& Zip100MB() {
  static const std::string* zip = [] {
    const Package p = MakePackage(100u << 20);
    ExportContent c;
    c.Manifest = &p.manifest;
    c.Modules = &p.modules;
    c.Assets = &p.assets;
    return new std::string(*BuildExportZip(c));
  }();
  return *zip;
}

void BM_ReadZipPackage100MB(benchmark::State& state) {
  const std::string& zip = Zip100MB();
  for (auto _ : state) {
    zarvo::base::Result<PackageFiles> p = ParseZipPackage(zip);
    if (!p) state.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p->Hash());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zip.size()));
}
BENCHMARK(BM_ReadZipPackage100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipTestAndSha256sum100MB(benchmark::State& state) {
  const std::string& zip = Zip100MB();
  const std::string path = TempFile("qn_bench_pkg.zip", zip);
  for (auto _ : state) RunOrFail(state, fmt::format("unzip -tq '{0}' >/dev/null && sha256sum '{0}' >/dev/null", path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zip.size()));
  fs::remove(path);
}
BENCHMARK(BM_UnzipTestAndSha256sum100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillnest::appmanager::packages

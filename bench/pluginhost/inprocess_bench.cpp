// Costs of a plug-in that runs inside the host as a shared library:
// - a 1 KiB invoke through the in-process transport (the envelope, the
//   framed call with its response buffer, the reply frame) beside a
//   dlsym'd C function doing the same copy (target: at most 20 µs);
// - the native build of the template app beside `go build` of the same
//   folder, both with a warm toolchain cache (target: at most 200 ms more).
// Run pinned to the cores the benchmarks use (taskset -c 4-14).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/actor/pluginhost/transport/inprocess.h"
#include "pkg/pluginhost/native_build.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::pluginhost::transport {
namespace {

namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

constexpr std::size_t kSmall = 1024;

void BM_InProcessInvoke1KiB(benchmark::State& state) {
  InProcessTransport t(InProcessOptions{});
  domain::PluginAbi abi;
  zarvo::base::Result<OpenedArtifact> opened = t.Open(abi, QN_BENCH_LIBRARY, "", "bench", {}, "");
  if (!opened) {
    state.SkipWithError(opened.error().Text().c_str());
    return;
  }
  const std::string payload(kSmall, 'x');
  const wc::ContextPtr ctx = wc::Background();
  for (auto _ : state) {
    zarvo::base::Result<std::string> r = opened->invoke(ctx, "echo", payload);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InProcessInvoke1KiB)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_DlsymCopy1KiB(benchmark::State& state) {
  void* lib = dlopen(QN_BENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  using CopyFn = std::uintptr_t (*)(const std::uint8_t*, std::uintptr_t, std::uint8_t*);
  auto copy = reinterpret_cast<CopyFn>(lib ? dlsym(lib, "CopyBytes") : nullptr);
  if (copy == nullptr) {
    state.SkipWithError("CopyBytes not found");
    return;
  }
  const std::string payload(kSmall, 'x');
  std::vector<std::uint8_t> out(kSmall);
  for (auto _ : state) {
    benchmark::DoNotOptimize(copy(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), out.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DlsymCopy1KiB)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// The template app in a folder of its own, built once beforehand so that
// both builds find the toolchain's cache warm.
struct Template {
  fs::path dir;
  Template() {
    std::string pattern = (fs::temp_directory_path() / "qn-bench-native-XXXXXX").string();
    dir = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    for (const char* f : {"main.gen.go", "main_run.gen.go"}) fs::copy_file(fs::path(QN_TEMPLATE_DIR) / f, dir / f);
    std::ofstream(dir / "go.mod") << "module example.test/notes\n\ngo 1.19\n\n"
                                  << "require github.com/quillnest/quillnest-plugin-sdk v0.0.0\n\n"
                                  << "replace github.com/quillnest/quillnest-plugin-sdk => " << QN_SDK_DIR << "\n";
    ::setenv("GOCACHE", QN_GO_CACHE, 1);
    ::setenv("GOPATH", QN_GO_PATH, 1);
    ::setenv("GOPROXY", "off", 1);
    ::setenv("GOTOOLCHAIN", "local", 1);
    ::setenv("GOFLAGS", "-mod=mod", 1);
  }
  ~Template() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_NativeBuildTemplate(benchmark::State& state) {
  static Template t;
  NativeBuildOptions o;
  o.id = "notes";
  o.source_root = t.dir.string();
  o.out_dir = (t.dir / ".vadaduvaz" / "build").string();
  (void)BuildNativeArtifact(o);  // warm
  for (auto _ : state) {
    zarvo::base::Result<BuiltArtifact> built = BuildNativeArtifact(o);
    if (!built) state.SkipWithError(built.error().Text().c_str());
  }
}
BENCHMARK(BM_NativeBuildTemplate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_GoBuildTemplate(benchmark::State& state) {
  static Template t;
  const std::string cmd =
      "cd '" + t.dir.string() + "' && CGO_ENABLED=0 GOWORK=off go build -o bench.out . >/dev/null 2>&1";
  (void)std::system(cmd.c_str());  // warm
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("go build failed");
  }
}
BENCHMARK(BM_GoBuildTemplate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace quillnest::pluginhost::transport

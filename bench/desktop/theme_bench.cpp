// The start-up theme from the boot theme cache beside reading and parsing
// the same file alone, so that what InitialTheme adds to the window's
// start (the target: at most 5 ms in all) shows beside the floor any
// reader of that file pays.
//
// InitialTheme/cache runs the real entry point with the cache present (the
// workspace is then never asked); ReadAndParse/alone opens the same file,
// reads it whole and parses it as JSON, nothing more. The cache holds the
// preference the workspace writes: a mode, a font size and a hue.
//
// Run: build/bench/bench/desktop/bench_desktop_theme (two cores:
// taskset -c 13,14).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "pkg/desktop/theme/theme.h"

namespace {

namespace theme = quillnest::desktop::theme;
namespace fs = std::filesystem;

fs::path CachePath() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("qn-theme-bench-" + std::to_string(getpid()) + ".json");
    std::ofstream(p) << R"({"mode":"dark","fontSize":15,"hue":210.4,"accent":"violet"})";
    return p;
  }();
  return path;
}

void BM_InitialThemeFromCache(benchmark::State& state) {
  theme::InitialThemeOptions o;
  o.cache_path = CachePath().string();
  for (auto _ : state) {
    theme::Theme t = theme::InitialTheme(wendrel::concurrency::Background(), o);
    if (t.mode != theme::kModeDark) state.SkipWithError("the cache was not read");
    benchmark::DoNotOptimize(t);
  }
}

void BM_ReadAndParseAlone(benchmark::State& state) {
  const std::string path = CachePath().string();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::json::value v = boost::json::parse(content);
    benchmark::DoNotOptimize(v);
  }
}

// Alternated with repetitions, so that a drift of the machine falls on
// both sides.
BENCHMARK(BM_InitialThemeFromCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndParseAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(CachePath(), ec);
  return 0;
}

// Costs of managed installs, each against the system tool on the same
// bytes in the same run (alternating, medians):
// - unpacking pyright-1.1.413.tgz (the registry's tarball, packed by
//   scripts/setup.sh) against `tar xzf` (target: ratio at most 1.3);
// - the SHA-256 of a 200 MB download, read in the download's 32 KiB
//   pieces, against `sha256sum` (target: ratio at most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/lspserver/installer/download.h"
#include "pkg/actor/lspserver/installer/manifest.h"
#include "pkg/actor/lspserver/installer/unpack.h"

namespace quillnest::lspserver::installer {
namespace {

namespace fs = std::filesystem;

// Takes the samples by value, so sorting does not reorder the caller's vector. An even count
// yields the upper of the two middle values: ten samples return v[5], the sixth smallest.
double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A variable that is set but empty counts as unset, hence the test of its first character.
// QN_NPM_DIR=/x gives /x/packs, while XDG_CACHE_HOME=/c gives /c/quillnest/npm/packs.
std::string PacksDir() {
  if (const char* d = std::getenv("QN_NPM_DIR"); d && *d) return std::string(d) + "/packs";
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) return std::string(c) + "/quillnest/npm/packs";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/root") + "/.cache/quillnest/npm/packs";
}

void BM_UnpackPyrightVsTarXzf(benchmark::State& state) {
  const std::string tgz = PacksDir() + "/pyright-1.1.413.tgz";
  if (!fs::exists(tgz)) {
    state.SkipWithError("pyright-1.1.413.tgz missing: run scripts/setup.sh");
    return;
  }
  const fs::path work = fs::temp_directory_path() / ("bench-unpack-" + std::to_string(::getpid()));
  const Asset asset{.GOOS = "*",
                    .GOARCH = "*",
                    .URL = "",
                    .SHA256 = "",
                    .Kind = std::string(kKindTarGz),
                    .StripTopLevel = true,
                    .InstallName = ""};
  std::vector<double> ours, tar;
  for (auto _ : state) {
    // Both sides unpack into empty folders at each iteration, so neither pays for replacing the
    // last round's files. This preparation lies outside the two t0 spans but inside the library's
    // own timing, so the comparison is in the counters below, not in the time column.
    fs::remove_all(work);
    fs::create_directories(work / "ours");
    fs::create_directories(work / "tar");
    auto t0 = std::chrono::steady_clock::now();
    Status st = Unpack(tgz, (work / "ours").string(), std::int64_t{1} << 40, std::int64_t{1} << 40, 20000, asset);
    ours.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    if (!st) state.SkipWithError(st.error().Text().c_str());
    // The quotes keep a path with spaces one argument. The tool's span also covers starting a
    // shell and the process.
    const std::string cmd = fmt::format("tar xzf '{}' -C '{}'", tgz, (work / "tar").string());
    t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar xzf failed");
    tar.push_back(Seconds(std::chrono::steady_clock::now() - t0));
  }
  fs::remove_all(work);
  state.counters["ours_ms"] = MedianOf(ours) * 1e3;
  state.counters["tar_ms"] = MedianOf(tar) * 1e3;
  // The ratio of the two medians, not the median of per-round ratios: 130 ms against 100 ms gives
  // 1.3.
  state.counters["ratio"] = MedianOf(ours) / MedianOf(tar);
}
BENCHMARK(BM_UnpackPyrightVsTarXzf)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Sha256Of200MBVsSha256sum(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / ("bench-sha256-" + std::to_string(::getpid()));
  {
    // The fixed seed makes the same bytes at every run.
    std::mt19937_64 rng(42);
    // 131,072 words of 8 bytes make 1 MiB, so the 200 writes come to 209,715,200 bytes.
    std::vector<std::uint64_t> block(1 << 17);
    // The stream lives in this inner block so that its destructor flushes and closes the file
    // before either side reads it; while it is open, the last bytes may still sit in its buffer.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 200; ++i) {  // 200 pieces of 1 MiB
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  std::vector<double> ours, tool;
  std::string digest;
  std::vector<char> buf(32768);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    Sha256 h;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      // Only the n bytes just read are hashed; after a short read the rest of buf still holds
      // older data.
      h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    // Finishing the digest is part of the timed work, as it is for the tool.
    digest = h.HexDigest();
    ours.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    const std::string cmd = fmt::format("sha256sum '{}' > /dev/null", file.string());
    t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
    tool.push_back(Seconds(std::chrono::steady_clock::now() - t0));
  }
  benchmark::DoNotOptimize(digest);
  fs::remove(file);
  state.counters["ours_ms"] = MedianOf(ours) * 1e3;
  state.counters["sha256sum_ms"] = MedianOf(tool) * 1e3;
  state.counters["ratio"] = MedianOf(ours) / MedianOf(tool);
}
BENCHMARK(BM_Sha256Of200MBVsSha256sum)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::lspserver::installer

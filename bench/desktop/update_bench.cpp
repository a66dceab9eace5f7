// The update's installer download and its digest beside the standard
// tools, in the same run against the same loopback server.
//
// Download: a 200 MB installer from the update server's stand-in (python3
// http.server on loopback), through CheckUpdate and DownloadUpdate (the
// manifest, the copy into Downloads with the digest computed as the bytes
// arrive, the verification and the rename), beside `curl -s -o` of the
// same file from the same server. Hash: FileSha256 of the downloaded file
// beside `sha256sum` of it. After the runs the ratios are printed: the
// download's speed as a share of curl's (target at least 0.8) and the
// hash's time as a multiple of sha256sum's (target at most 1.2), from the
// shortest and the median runs. Each run is taken right after its
// reference's, so that a drift of the machine falls on both.
//
// Run: build/bench/bench/desktop/bench_desktop_update (two cores:
// taskset -c 13,14).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/desktop/update/update.h"

extern char** environ;

namespace {

namespace update = quillnest::desktop::update;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kInstallerBytes = 200u << 20;

struct World {
  fs::path root;
  fs::path served;  // the server's folder
  fs::path home;
  std::string origin;
  std::string sha;
  pid_t server = -1;
  std::map<std::string, std::vector<double>> seconds;  // each run's time, by what ran
};
World* world = nullptr;

int Run(const std::vector<std::string>& argv, const std::string& dir = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Setup() {
  world = new World;
  world->root = fs::temp_directory_path() / fmt::format("qn-update-bench-{}", getpid());
  world->served = world->root / "served";
  world->home = world->root / "home";
  fs::create_directories(world->served / "releases" / "stable");
  fs::create_directories(world->home / "Downloads");
  {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(world->served / "qn-setup.bin", std::ios::binary);
    for (std::size_t written = 0; written < kInstallerBytes; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  world->sha = update::FileSha256((world->served / "qn-setup.bin").string());
  const std::string script = QN_UPDATE_SERVER_SCRIPT;
  std::vector<char*> args = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, world->served.c_str());
  posix_spawnp(&world->server, "python3", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(world->served / "port");
    in >> port;
  }
  world->origin = "http://127.0.0.1:" + port;
  json::object m{{"public_version", "9.0.0"},
                 {"file", "qn-setup.bin"},
                 {"url", world->origin + "/ok/qn-setup.bin"},
                 {"sha256", world->sha},
                 {"size", static_cast<std::int64_t>(kInstallerBytes)}};
  std::ofstream(world->served / "releases" / "stable" / "latest.json") << json::serialize(m);
}

void Teardown() {
  if (world->server > 0) {
    kill(world->server, SIGTERM);
    waitpid(world->server, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(world->root, ec);
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Record(benchmark::State& state, const char* name, double seconds) {
  world->seconds[name].push_back(seconds);
  state.SetIterationTime(seconds);
}

// One curl -o of the installer, then one download through the updater:
// each run beside its reference, so that a drift of the shared cores
// falls on both.
bool CurlOnce() {
  // Into a new file, as the updater's download: truncating the last run's
  // copy would wait for its pages to be written back first.
  const fs::path out = world->root / "curl.bin";
  std::error_code ec;
  fs::remove(out, ec);
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = Run({"curl", "-s", "-o", out.string(), world->origin + "/ok/qn-setup.bin"}) == 0;
  world->seconds["curl"].push_back(Seconds(t0));
  return ok;
}

void BM_Download(benchmark::State& state) {
  for (auto _ : state) {
    if (!CurlOnce()) state.SkipWithError("curl failed");
    update::UpdaterOptions o;
    o.base_url = world->origin + "/ok";
    o.public_version = "1.0.0";
    o.checks_allowed = true;
    o.home_dir = world->home.string();
    auto u = update::Updater::New(o);
    // A first download: no earlier one to tell apart from another file.
    std::error_code ec;
    fs::remove(world->home / "Downloads" / "qn-setup.bin", ec);
    const auto t0 = std::chrono::steady_clock::now();
    u->CheckUpdate();
    auto done = u->DownloadUpdate();
    Record(state, "download", Seconds(t0));
    if (!done) state.SkipWithError(done.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

// sha256sum of the downloaded file, then FileSha256 of it, alternated.
void BM_Hash(benchmark::State& state) {
  const std::string file = (world->home / "Downloads" / "qn-setup.bin").string();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (Run({"sha256sum", file}) != 0) state.SkipWithError("sha256sum failed");
    world->seconds["sha256sum"].push_back(Seconds(t0));
    t0 = std::chrono::steady_clock::now();
    if (update::FileSha256(file) != world->sha) state.SkipWithError("wrong digest");
    Record(state, "hash", Seconds(t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

double Min(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = world->seconds;
  for (const auto& [name, runs] : s) {
    std::printf("%-10s min %.3f s  median %.3f s  runs", name.c_str(), Min(runs), Median(runs));
    for (double r : runs) std::printf(" %.3f", r);
    std::printf("\n");
  }
  if (s.count("curl") && s.count("download")) {
    std::printf("download speed vs curl -o: min %.2f, median %.2f (target >= 0.8)\n",
                Min(s["curl"]) / Min(s["download"]), Median(s["curl"]) / Median(s["download"]));
  }
  if (s.count("sha256sum") && s.count("hash")) {
    std::printf("hash time vs sha256sum: min %.2f, median %.2f (target <= 1.2)\n", Min(s["hash"]) / Min(s["sha256sum"]),
                Median(s["hash"]) / Median(s["sha256sum"]));
  }
  Teardown();
  return 0;
}

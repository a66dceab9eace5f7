// A cached command on a saved host against OpenSSH's own client over a warm
// ControlMaster connection, both to the same loopback sshd. Each reports
// the median time per command ("p50_ms"); the target is a cached `true` at
// most 10 ms and at most 1.5 times the ControlMaster figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/exec/exec.h"
#include "pkg/actor/sshmanager/testing/sshd.h"
#include "wendrel/concurrency/clock.h"

namespace {

using quillnest::sshmanager::testing::Sshd;
namespace client = quillnest::sshmanager::client;
namespace exec = quillnest::sshmanager::exec;

Sshd& Server() {
  static Sshd* server = [] {
    auto s = Sshd::Start();
    if (!s) {
      fmt::print(stderr, "sshd: {}\n", s.error().Text());
      std::exit(1);
    }
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), (*s)->known_hosts_path().c_str(), 1);
    return s->release();
  }();
  return *server;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
void Timed(benchmark::State& state, F&& once) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    once(state);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_ms"] = Median(std::move(ms));
}

void BM_CachedExecTrue(benchmark::State& state) {
  Sshd& sshd = Server();
  exec::ExecCache cache(
      [](const quillnest::domain::SshHost& h) -> zarvo::base::Result<std::shared_ptr<client::Client>> {
        auto c = client::Client::Dial(h);
        if (!c) return zarvo::base::Fail(c.error());
        return std::shared_ptr<client::Client>(std::move(*c));
      },
      wendrel::concurrency::RealClock());
  const auto host = sshd.Host();
  if (auto warm = cache.Run("bench", host, "true", 0); !warm || warm->ExitCode != 0) {
    state.SkipWithError("the warm-up command failed");
    return;
  }
  Timed(state, [&](benchmark::State& s) {
    auto r = cache.Run("bench", host, "true", 0);
    if (!r || r->ExitCode != 0) s.SkipWithError("a command failed");
  });
}
BENCHMARK(BM_CachedExecTrue)->Unit(benchmark::kMillisecond)->Iterations(200);

// OpenSSH's client with a ControlMaster started once: each command is a new
// ssh process that reuses the master's connection.
void BM_OpenSshControlMasterTrue(benchmark::State& state) {
  Sshd& sshd = Server();
  const auto host = sshd.Host();
  const std::string sock =
      (std::filesystem::temp_directory_path() / fmt::format("qn-ssh-bench-{}.sock", ::getpid())).string();
  const std::string common = fmt::format(
      "ssh -o BatchMode=yes -o UserKnownHostsFile={} -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes "
      "-i {} -p {} -S {} {}@127.0.0.1",
      sshd.known_hosts_path(), sshd.client_key_path(), host.Port, sock, host.User);
  if (std::system((common + " -M -f -N").c_str()) != 0) {
    state.SkipWithError("the ControlMaster did not start");
    return;
  }
  const std::string cmd = common + " true";
  Timed(state, [&](benchmark::State& s) {
    if (std::system(cmd.c_str()) != 0) s.SkipWithError("a command failed");
  });
  std::system((common + " -O exit 2>/dev/null").c_str());
}
BENCHMARK(BM_OpenSshControlMasterTrue)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();

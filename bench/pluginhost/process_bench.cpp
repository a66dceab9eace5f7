// Costs of a plug-in that runs as a child process, through the subprocess
// opener and the frame session, against a raw two-process pipe ping-pong of
// the same sizes in the same run:
// - a 1 KiB invoke of a running child (targets: p50 at most 150 µs, p99 at
//   most 1 ms, each at most 3 times the raw ping-pong's);
// - a 4 MiB reply (target: at least 300 MB/s, at most 3 times the raw
//   ping-pong's time).
// The raw ping-pong is a forked child that answers each message read from a
// pipe with a message of the reply's size.
// Run pinned to the cores the benchmarks use (taskset -c 4-14).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/actor/pluginhost/transport/opener.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::pluginhost::transport {
namespace {

namespace wc = wendrel::concurrency;

constexpr std::size_t kSmall = 1024;
constexpr std::size_t kBig = 4 << 20;

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The Go echo plug-in, started once.
OpenedArtifact& Child() {
  static OpenedArtifact* opened = [] {
    auto opener = std::make_shared<ProcessOpener>(OpenerOptions{});
    auto r = opener->Open(QN_BENCH_PLUGIN, "bench", {}, "");
    return r ? new OpenedArtifact(std::move(*r)) : nullptr;
  }();
  return *opened;
}

void BM_ChildInvoke(benchmark::State& state) {
  if (Child().invoke == nullptr) return state.SkipWithError("the plug-in did not start");
  const bool big = state.range(0) != 0;
  // "echo" sends the 1 KiB request back; "big" answers 4 MiB to a tiny one.
  const std::string payload = big ? std::to_string(kBig) : "\"" + std::string(kSmall - 2, 'x') + "\"";
  const char* callable = big ? "big" : "echo";
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = Child().invoke(wc::Background(), callable, payload);
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, us);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(big ? kBig : kSmall));
}
BENCHMARK(BM_ChildInvoke)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(20000)->Name("BM_ChildInvoke1KiB");
BENCHMARK(BM_ChildInvoke)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200)->Name("BM_ChildReply4MiB");

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool ReadAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A forked child answering each `ask`-byte message with `answer` bytes.
void BM_PipePingPong(benchmark::State& state) {
  const std::size_t ask = state.range(0) != 0 ? 16 : kSmall;
  const std::size_t answer = state.range(0) != 0 ? kBig : kSmall;
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return state.SkipWithError("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::string in(ask, '\0'), out(answer, 'y');
    while (ReadAll(down[0], in.data(), ask) && WriteAll(up[1], out.data(), answer)) {
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  std::string msg(ask, 'x'), reply(answer, '\0');
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!WriteAll(down[1], msg.data(), ask) || !ReadAll(up[0], reply.data(), answer)) {
      state.SkipWithError("the ping-pong child failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(down[1]);
  ::close(up[0]);
  ::waitpid(pid, nullptr, 0);
  Percentiles(state, us);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer));
}
BENCHMARK(BM_PipePingPong)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(20000)->Name("BM_PipePingPong1KiB");
BENCHMARK(BM_PipePingPong)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200)->Name("BM_PipePingPong4MiB");

}  // namespace
}  // namespace quillnest::pluginhost::transport

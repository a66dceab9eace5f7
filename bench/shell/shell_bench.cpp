// Costs of running a command through "shell.bash" (RunBash, without the
// actor's call routing):
// - throughput of 256 MB through the readers and the forwarder, beside the
//   same child read from a bare pipe in the same run;
// - how long after the child wrote its line the first chunk reaches the
//   caller (the child prints the time it writes);
// - the peak resident memory while 1 GB streams (counter rss_growth_mb,
//   which should stay near zero: only head and tail are kept).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "pkg/actor/shell/exec.h"
#include "pkg/exec/launch.h"
#include "pkg/util/command.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::shell {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

// Counts what a caller would receive.
class CountingEmitter final : public wa::Emitter {
 public:
  wc::Signal Done() override { return done_; }
  zarvo::base::Status Send(const zarvo::schema::Any& value) override {
    if (const auto* c = value.Get<domain::ShellChunk>()) {
      if (c->Kind != "exit") {
        if (bytes == 0) first_at_ns = RealtimeNs();
        bytes += c->Text.size();
        if (first_text.empty()) first_text = c->Text;
      }
    }
    return {};
  }
  static std::int64_t RealtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  std::uint64_t bytes = 0;
  std::int64_t first_at_ns = 0;
  std::string first_text;

 private:
  wc::Signal done_;
};

domain::ShellBashReq Line(std::string command) {
  domain::ShellBashReq req;
  req.Command = std::move(command);
  req.Dir = "/tmp";
  req.Timeout = 600000;
  return req;
}

long MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_BashThroughput(benchmark::State& state) {
  const CommandEnv env{wc::Background(), nullptr, {}};
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto out = std::make_shared<CountingEmitter>();
    RunBash(env, Line("head -c 268435456 /dev/zero"), out);
    total += out->bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_BashThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePipeThroughput(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto cmd = util::Command("sh", {"-c", "head -c 268435456 /dev/zero"});
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    cmd->stdout_fd = fds[1];
    (void)cmd->Start();
    ::close(fds[1]);
    char buf[exec::kReadPiece];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fds[0]);
    (void)cmd->Wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_BarePipeThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstChunkDelay(benchmark::State& state) {
  const CommandEnv env{wc::Background(), nullptr, {}};
  double worst_ms = 0, sum_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto out = std::make_shared<CountingEmitter>();
    RunBash(env, Line("date +%s%N"), out);
    const std::int64_t written = std::stoll(out->first_text);
    const double ms = static_cast<double>(out->first_at_ns - written) / 1e6;
    worst_ms = std::max(worst_ms, ms);
    sum_ms += ms;
    ++runs;
  }
  state.counters["first_chunk_ms_mean"] = sum_ms / static_cast<double>(runs);
  state.counters["first_chunk_ms_worst"] = worst_ms;
}
BENCHMARK(BM_FirstChunkDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_GigabyteMemory(benchmark::State& state) {
  const CommandEnv env{wc::Background(), nullptr, {}};
  const long before = MaxRssKb();
  for (auto _ : state) {
    auto out = std::make_shared<CountingEmitter>();
    RunBash(env, Line("head -c 1073741824 /dev/zero"), out);
    if (out->bytes != 1073741824u) state.SkipWithError("short stream");
  }
  state.counters["rss_growth_mb"] = static_cast<double>(MaxRssKb() - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1073741824);
}
BENCHMARK(BM_GigabyteMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quillnest::shell

BENCHMARK_MAIN();

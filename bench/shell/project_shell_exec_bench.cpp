// Costs of "project.shell_exec" called through the project actor's
// registered call in a real container, each beside the same child read from
// a bare pipe in the same run:
// - throughput of 256 MB streamed to the caller (target: 50 MB/s or more);
// - how long after the child wrote its line the first chunk reaches the
//   caller (target: 20 ms or less; the child prints the time it writes);
// - the peak resident memory while 1 GB streams (counter rss_growth_mb,
//   which should stay near zero: the run keeps only head, tail and size).
//
// The container's streams have no flow control: a caller more than 8 MiB
// behind its stream is evicted. A child that writes as fast as the kernel
// lets it outruns a caller in the same process now and then, so the child
// writes 1 MiB blocks of text with a 4 ms pause after each (about 100 MB/s
// on a busy machine) and BM_PacedBarePipeThroughput reads the same child
// from a bare pipe. Text, not NUL bytes: those travel escaped, six bytes
// each.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/project.h"
#include "pkg/domain/gen/shell.h"
#include "pkg/util/command.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace project_shell_exec_bench {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace project = quillnest::project;
namespace domain = quillnest::domain;

constexpr std::string_view kProjectID = "0123456789abcdef0123456789abcdef";

std::int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

long MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A container whose root mounts one project over a temporary folder and
// hands out its context.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  wa::RefPtr project;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-shellexec-bench-{}", ::getpid());
      std::filesystem::create_directories(e->dir / "project");
      auto started = std::make_shared<wc::Signal>();
      auto root = wendrel::app::WithRootActor([e, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->started = started;
        return r;
      });
      auto made = quillnest::bench::RunInBackground({root, quillnest::bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      return e;
    }();
    return *env;
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    std::shared_ptr<wc::Signal> started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      env->root = ctx;
      project::Options o;
      o.store = quillnest::persist::PersistConfig{
          .Backend = "fs", .DataDir = (env->dir / "actors").string(), .Prefix = "project"};
      o.system_project_dir = (env->dir / "data").string();
      const std::string folder = (env->dir / "project").string();
      wa::Props p([folder, o] { return std::make_shared<project::Actor>(folder, false, o); });
      auto made = ctx->Spawn(p.WithID(*wendrel::id::Parse(kProjectID)), "project");
      if (!made) return zb::Fail(made.error());
      env->project = *made;
      started->Notify();
      return {};
    }
  };
};

domain::ShellChunk ChunkOf(const zarvo::schema::Any& v) {
  domain::ShellChunk c;
  const std::string json =
      v.Get<zarvo::schema::Bytes>() ? v.Get<zarvo::schema::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  (void)zarvo::transport::UnmarshalJSON(json, c);
  return c;
}

struct Received {
  std::uint64_t bytes = 0;
  std::int64_t first_at_ns = 0;
  std::string first_text;
  bool exit = false;
  std::string error;  // the call's failure
};

// Runs one command line through the call and counts what the caller gets.
Received Run(std::string command) {
  Env& env = Env::Get();
  domain::ShellExecReq req;
  req.Command = std::move(command);
  req.Timeout = 600000;
  Received r;
  auto call = env.project->Invoke(env.root->Lifecycle(), project::kCallShellExec, req);
  if (!call) return r;
  for (;;) {
    zb::Result<zarvo::schema::Any> v = (*call)->Next(wc::Background());
    if (!v) {
      if (!v.error().Is(zb::kEOF)) r.error = v.error().Text();
      return r;
    }
    // In the same process the chunk arrives as the record itself.
    const domain::ShellChunk* native = v->Get<domain::ShellChunk>();
    const domain::ShellChunk decoded = native == nullptr ? ChunkOf(*v) : domain::ShellChunk{};
    const domain::ShellChunk& c = native != nullptr ? *native : decoded;
    if (c.Kind == "exit") {
      r.exit = true;
      continue;
    }
    if (r.bytes == 0) r.first_at_ns = RealtimeNs();
    if (r.first_text.empty()) r.first_text = c.Text;
    r.bytes += c.Text.size();
  }
}

// `mib` blocks of 1 MiB with a pause of 4 ms after each.
std::string PacedChild(int mib) {
  return fmt::format("for i in $(seq {}); do head -c 1048576 /dev/zero | tr '\\0' a; sleep 0.004; done", mib);
}

void BM_ProjectShellExecThroughput(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    const Received r = Run(PacedChild(256));
    if (!r.exit) {
      state.SkipWithError(fmt::format("no exit chunk after {} bytes: {}", r.bytes, r.error).c_str());
      break;
    }
    total += r.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ProjectShellExecThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacedBarePipeThroughput(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto cmd = quillnest::util::Command("bash", {"-c", PacedChild(256)});
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    cmd->stdout_fd = fds[1];
    (void)cmd->Start();
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fds[0]);
    (void)cmd->Wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PacedBarePipeThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProjectShellExecFirstChunkDelay(benchmark::State& state) {
  double worst_ms = 0, sum_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const Received r = Run("date +%s%N");
    if (r.first_text.empty()) {
      state.SkipWithError("no output");
      break;
    }
    const double ms = static_cast<double>(r.first_at_ns - std::stoll(r.first_text)) / 1e6;
    worst_ms = std::max(worst_ms, ms);
    sum_ms += ms;
    ++runs;
  }
  state.counters["first_chunk_ms_mean"] = runs == 0 ? 0 : sum_ms / static_cast<double>(runs);
  state.counters["first_chunk_ms_worst"] = worst_ms;
}
BENCHMARK(BM_ProjectShellExecFirstChunkDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_ProjectShellExecGigabyteMemory(benchmark::State& state) {
  Env::Get();
  const long before = MaxRssKb();
  for (auto _ : state) {
    const Received r = Run(PacedChild(1024));
    if (r.bytes != 1073741824u) state.SkipWithError(("short stream: " + r.error).c_str());
  }
  state.counters["rss_growth_mb"] = static_cast<double>(MaxRssKb() - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1073741824);
}
BENCHMARK(BM_ProjectShellExecGigabyteMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace project_shell_exec_bench

// Costs of the language-server service:
// - reading one 5 MB response frame through the engine's frame reader, as
//   it arrives in 4096-byte pieces (target: 20 ms);
// - a 5 MB result through a real stdio engine and a scripted server;
// - lsp.hover through the service in a real container on a real clangd,
//   against a plain client script on clangd's stdio (target: the
//   service's median at most 2 ms above the client's);
// - 16 hovers at once through the service (target: the batch within 1.5
//   times the slowest hover alone).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/lspserver/discovery/discovery.h"
#include "pkg/actor/lspserver/engine/framing.h"
#include "pkg/actor/lspserver/engine/stdio_engine.h"
#include "pkg/actor/lspserver/lspserver.h"
#include "pkg/domain/gen/lsp.h"
#include "pkg/persist/fs_persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"

namespace quillnest::lspserver {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace fs = std::filesystem;

constexpr std::size_t kLarge = 5 << 20;
constexpr int kConcurrent = 16;
const std::string kSource =
    "int add(int a, int b) { return a + b; }\n"
    "int twice(int x) { return add(x, x); }\n";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A JSON result of about 5 MB: an array of hover-sized strings.
std::string LargeResult() {
  // Each round adds 1,003 bytes (1,000 letters, two quotes, a comma), so the loop stops after
  // 5,228 rounds with 5,243,685 bytes, just over kLarge.
  std::string out = "[";
  while (out.size() < kLarge) out += "\"" + std::string(1000, 'x') + "\",";
  // Turns the trailing comma into the closing bracket, which keeps the JSON valid and the length
  // unchanged. It relies on the loop having run at least once; otherwise it would overwrite the
  // opening bracket.
  out.back() = ']';
  return out;
}

void BM_FrameReader5MB(benchmark::State& state) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":)" + LargeResult() + "}";
  const std::string frame = engine::FrameHeader(body.size()) + body;
  for (auto _ : state) {
    std::size_t at = 0;
    // Stands in for a pipe: it hands out the next bytes, at most as many as the reader asks for,
    // and an empty optional once the frame is used up. Both the reader and the offset are new at
    // each iteration, so no state carries over.
    engine::FrameReader r([&](std::size_t max) -> std::optional<std::string> {
      if (at >= frame.size()) return std::nullopt;
      std::string piece = frame.substr(at, max);
      at += piece.size();
      return piece;
    });
    auto got = r.Next();
    // Comparing lengths alone keeps the check cheap next to the read being timed.
    if (!got || got->size() != body.size()) state.SkipWithError("frame not read");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameReader5MB)->Unit(benchmark::kMillisecond);

// Logs nothing.
class Quiet final : public wa::Logger {
 public:
  // Callers that ask first can skip building their message; the empty methods below cover those
  // that do not.
  bool Enabled(std::string_view) const override { return false; }
  void Debug(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Error(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Warn(std::string_view, const wa::LogArgs&, std::source_location) override {}
};

// One engine and its server process serve the whole loop, so their start is not timed. The 5 MB
// travel as the request's params, so the figure covers sending them as well as waiting for the
// answer.
void BM_EngineResult5MB(benchmark::State& state) {
  engine::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {(fs::path(QN_SOURCE_DIR) / "pkg/actor/lspserver/engine/testdata/scripted_server.py").string(),
               "/dev/null"};
  auto e = engine::StdioEngine::New(wc::Background(), spec, std::make_shared<Quiet>(), nullptr, {});
  if (!e) {
    state.SkipWithError(e.error().Text().c_str());
    return;
  }
  const std::string params = LargeResult();
  for (auto _ : state) {
    auto got = (*e)->SendRequest(wc::Background(), "test/echo", params);
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
  (void)(*e)->Shutdown(wc::Background());
}
BENCHMARK(BM_EngineResult5MB)->Unit(benchmark::kMillisecond);

// The service in a container with one clangd for a folder holding a file.
struct Env {
  fs::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr lsp;
  wa::ContextPtr root;
  std::string root_uri, uri;

  // The static is built once, at the first call, and the benchmarks that use it call this before
  // their loops. The first of them therefore pays for the start outside its timing, and the later
  // ones meet a server that is already warm.
  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = fs::temp_directory_path() / fmt::format("qn-lspbench-{}", ::getpid());
      fs::remove_all(e->dir);
      fs::create_directories(e->dir / "src");
      std::ofstream(e->dir / "src/main.cpp") << kSource;
      e->root_uri = "file://" + (e->dir / "src").string();
      e->uri = e->root_uri + "/main.cpp";
      // The root actor's context exists only once the container runs it. OnStart stores it in the
      // Env and then notifies this signal, and the wait below holds Open back until then, since
      // Call needs that context.
      auto started = std::make_shared<wc::Signal>();
      auto root = wendrel::app::WithRootActor([e, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->started = started;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      // There is no benchmark state here to report an error to, so a failed start ends the
      // program.
      if (!made) std::abort();
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      // Runs last because it needs app and root. It must work on this object and not go through
      // Get, whose static is still being initialised at this point.
      e->Open();
      return e;
    }();
    return *env;
  }

  // Blocks the calling thread until the final answer. It needs both lsp and root, so it is usable
  // only after Open has found the service.
  zb::Result<zarvo::schema::Any> Call(std::string_view id, const zarvo::schema::Any& payload) {
    auto call = lsp->Invoke(root->Lifecycle(), id, payload);
    if (!call || !*call) return zb::Fail("no call");
    return (*call)->Final(root->Lifecycle());
  }

  void Open() {
    // Up to 500 tries 10 ms apart, so about five seconds, for the service's name to become known.
    for (int i = 0; i < 500 && !lsp; ++i) {
      lsp = app->LookupService(kServiceName);
      if (!lsp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!lsp) std::abort();
    if (!Call(kCallInitialize, domain::LspInitializeReq{.RootUri = root_uri, .Language = "cpp"})) std::abort();
    (void)Call(
        kCallDidOpen,
        domain::LspDidOpenReq{
            .Uri = uri, .LanguageID = "cpp", .Text = kSource, .Version = 1, .RootUri = root_uri, .Language = "cpp"});
    // The first hover waits for the file's first build.
    (void)Hover();
  }

  // True means the call ended without an error; the answer's content is not looked at.
  bool Hover() {
    return Call(kCallHover,
                domain::LspPositionParams{
                    .Uri = uri, .Line = 1, .Character = 27, .RootUri = root_uri, .Language = "cpp"})
        .has_value();
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    std::shared_ptr<wc::Signal> started;
    zb::Status OnInit(const wa::ContextPtr& ctx) override {
      // The store sits beside src and not in it, so its files stay out of the folder given to the
      // language server.
      const fs::path store = env->dir / "store";
      auto made = ctx->Spawn(wa::Props([store] {
                               Options o;
                               o.opened = persist::NewFSPersist(store.string());
                               return std::make_shared<lspserver::Actor>(o);
                             }),
                             "lspserver");
      if (!made) return zb::Fail(made.error());
      return {};
    }
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      // Set before the notification, because the thread it wakes goes on to use root.
      env->root = ctx;
      started->Notify();
      return {};
    }
  };
};

double Micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Times each call by hand because the library reports a mean, while the target is about medians.
void BM_HoverThroughService(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!env.Hover()) state.SkipWithError("hover failed");
    times.push_back(Micros(std::chrono::steady_clock::now() - t0));
  }
  state.counters["p50_us"] = Median(times);
}
BENCHMARK(BM_HoverThroughService)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The same hover from the plain client script, run once; its median.
void BM_HoverDirectClient(benchmark::State& state) {
  // Used for its folder and source file, so both clients hover over the same text.
  Env& env = Env::Get();
  const std::string clangd = discovery::LookPath("clangd");
  const std::string cmd =
      fmt::format("node {} {} {} {} 1 27 200", (fs::path(QN_SOURCE_DIR) / "bench/lsp/direct_hover.mjs").string(),
                  clangd, (env.dir / "src").string(), (env.dir / "src/main.cpp").string());
  double p50 = 0;
  for (auto _ : state) {
    std::FILE* p = ::popen(cmd.c_str(), "r");
    // Reads at most 63 bytes into a zeroed buffer of 64, which leaves a terminator for atof.
    std::array<char, 64> buf{};
    const std::size_t n = p ? std::fread(buf.data(), 1, buf.size() - 1, p) : 0;
    if (p) ::pclose(p);
    // A failed start, empty output and text that is not a number all end up as 0, so the one check
    // below catches them. The library's own time covers the whole node process; the figure to
    // compare is this one, printed by the script.
    p50 = n ? std::atof(buf.data()) : 0;
    if (p50 <= 0) state.SkipWithError("the client script did not answer");
  }
  state.counters["p50_us"] = p50;
}
BENCHMARK(BM_HoverDirectClient)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SixteenHoversAtOnce(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> alone;
  // The baseline is taken before the loop, one hover at a time, and its slowest value is the
  // divisor of the ratio.
  for (int i = 0; i < 50; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)env.Hover();
    alone.push_back(Micros(std::chrono::steady_clock::now() - t0));
  }
  const double slowest_alone = *std::max_element(alone.begin(), alone.end());
  std::vector<double> batches;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    // The batch's time includes starting and joining the threads. If the service handled hovers
    // strictly one after another at 2 ms each, the batch would take about 32 ms and the ratio
    // would be near 16; overlapping hovers bring it towards 1.
    for (int i = 0; i < kConcurrent; ++i) ts.emplace_back([&] { (void)env.Hover(); });
    for (auto& t : ts) t.join();
    batches.push_back(Micros(std::chrono::steady_clock::now() - t0));
  }
  state.counters["slowest_alone_us"] = slowest_alone;
  state.counters["batch_p50_us"] = Median(batches);
  state.counters["ratio"] = Median(batches) / slowest_alone;
}
BENCHMARK(BM_SixteenHoversAtOnce)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::lspserver

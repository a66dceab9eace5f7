// Frames through the window channel to a page in a real window: 10,000
// frames of 1 KiB sent on one connection, counted by the page's listener,
// which also checks their order and keeps each frame's delay from its send.
// Reports frames per second and the 99th percentile of the delay.
//
// The GTK loop needs the main thread, so this program has its own main:
// the loop runs there and the benchmarks on a job.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/transport/raw_frame_conn.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/wire_frame.h"

namespace {

namespace shell = quillnest::desktop::shell;
namespace transport = quillnest::desktop::transport;
namespace gw = wendrel::gateway;
namespace wc = wendrel::concurrency;

constexpr int kFrames = 10000;
constexpr std::size_t kFrameBytes = 1024;

std::shared_ptr<shell::Application> g_app;
shell::WindowPtr g_window;

// The page decodes nothing but the send time each frame carries in its
// call id, and keeps the delays.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><body><script>
window.stats = {count: 0, inOrder: true, last: -1, delays: []};
window.addEventListener('quillnest:raw:frame', (e) => {
  const now = performance.timeOrigin + performance.now();
  for (const f of e.detail.frames) {
    const bytes = atob(f.data);
    const m = /t(\d+)n(\d+);/.exec(bytes);
    if (!m) continue;
    const n = Number(m[2]);
    if (n !== stats.last + 1) stats.inOrder = false;
    stats.last = n;
    stats.count++;
    stats.delays.push(now - Number(m[1]) / 1000);
  }
});
window.pageReady = true;
</script></body></html>)HTML";

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_FramesToThePage(benchmark::State& state) {
  double p99 = 0;
  bool in_order = true;
  for (auto _ : state) {
    state.PauseTiming();
    (void)g_window->EvalJS(wc::Background(), "stats = {count: 0, inOrder: true, last: -1, delays: []}; true");
    auto conn = transport::RawFrameConn::Make(g_window, {}, {});
    const std::string padding(kFrameBytes, 'x');
    state.ResumeTiming();
    for (int n = 0; n < kFrames; ++n) {
      gw::WireFrame f;
      f.type = gw::FrameType::kChunk;
      f.call_id = fmt::format("t{}n{};", NowMicros(), n);
      f.payload = padding.substr(0, kFrameBytes - f.call_id.size());
      (void)conn->Send(f);
    }
    for (;;) {
      auto count = g_window->EvalJS(wc::Background(), "stats.count");
      if (count && *count == std::to_string(kFrames)) break;
    }
    state.PauseTiming();
    auto result = g_window->EvalJS(
        wc::Background(),
        "const d = stats.delays.slice().sort((a, b) => a - b); [d[Math.floor(d.length * 0.99)], stats.inOrder]");
    if (result) {
      double delay = 0;
      int ordered = 1;
      if (std::sscanf(result->c_str(), "[%lf,%d", &delay, &ordered) >= 1) p99 = delay;
      in_order = result->find("true") != std::string::npos;
    }
    (void)conn->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["p99_ms"] = p99;
  state.counters["in_order"] = in_order ? 1 : 0;
}
BENCHMARK(BM_FramesToThePage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto made = shell::Application::New({});
  if (!made) {
    std::fprintf(stderr, "bench_desktop: %s (run it under xvfb-run -a)\n", made.error().Text().c_str());
    return 1;
  }
  g_app = *made;
  int rc = 0;
  wc::DefaultRunner().Go([&rc] {
    shell::WindowOptions o;
    o.name = "bench";
    o.title = "bench";
    auto w = g_app->NewWindow(o);
    if (!w) {
      rc = 1;
      g_app->Quit();
      return;
    }
    g_window = *w;
    g_window->LoadHTML(std::string(kPage), "http://127.0.0.1:18080/");
    for (;;) {
      auto ready = g_window->EvalJS(wc::Background(), "window.pageReady === true");
      if (ready && *ready == "true") break;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_window->Close();
    g_app->Quit();
  });
  g_app->Run();
  return rc;
}

// Frames through the window channel to a page in a real window, beside the
// same page's WebSocket to the gateway's own WebSocket connection, and the
// page's first paint in the window beside MiniBrowser's.
//
// Frames: 10,000 frames of 1 KiB on one connection, counted by the page's
// listener, which checks their order and keeps each frame's delay from its
// send to the listener. Sent at a steady offered rate (paced; the delay is
// then the channel's own) and all at once (saturation; the delay is then
// mostly time spent queueing behind earlier frames, and the figure that
// counts is frames per second). Counters: p50_ms, p99_ms, max_ms, the
// frames per second the page saw (frames_per_s, from the first send to the
// last arrival), in_order.
//
// First paint: the program makes its window first and loads the page once
// the gateway listens; so does this, and first_paint_ms is from the load to
// the page's first contentful paint. MiniBrowser (shipped with WebKitGTK)
// loads the same address as a program of its own, so its figure includes
// its start. The page reports its paint to this server.
//
// The GTK loop needs the main thread, so this program has its own main:
// the loop runs there and the benchmarks on a job. It needs a display:
// xvfb-run -a.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/transport/raw_frame_conn.h"
#include "web/web.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/http_listener.h"
#include "wendrel/gateway/static_files.h"
#include "wendrel/gateway/wire_frame.h"
#include "wendrel/gateway/ws_conn.h"

extern char** environ;

namespace {

namespace shell = quillnest::desktop::shell;
namespace transport = quillnest::desktop::transport;
namespace gw = wendrel::gateway;
namespace wc = wendrel::concurrency;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kFrames = 10000;
constexpr std::size_t kFrameBytes = 1024;
// The offered rate the channel is held to, frames per second.
constexpr int kTargetRate = 20000;
constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

std::shared_ptr<shell::Application> g_app;
shell::WindowPtr g_window;  // shows the frame page
std::string g_origin;       // "http://127.0.0.1:<port>"

// The frame page: both paths feed one listener, which decodes nothing but
// the send time and the number each frame carries in its call id.
constexpr std::string_view kFramePage = R"HTML(<!doctype html><html><body><script>
const dec = new TextDecoder('latin1');
window.resetStats = () => { window.stats = {count: 0, inOrder: true, last: -1, lastAt: 0, delays: []}; return true; };
resetStats();
function take(now, bytes) {
  const m = /t(\d+)n(\d+);/.exec(dec.decode(bytes.subarray(0, 96)));
  if (!m) return;
  const n = Number(m[2]);
  if (n !== stats.last + 1) stats.inOrder = false;
  stats.last = n;
  stats.count++;
  stats.lastAt = now;
  stats.delays.push(now - Number(m[1]) / 1000);
}
// As the page's own window socket decodes a frame.
function fromBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
window.addEventListener('quillnest:raw:frame', (e) => {
  const now = performance.timeOrigin + performance.now();
  for (const f of e.detail.frames) take(now, fromBase64(f.data));
});
window.openSocket = (url) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => resolve(true);
  ws.onerror = () => reject(new Error('socket failed'));
  ws.onmessage = (e) => take(performance.timeOrigin + performance.now(), new Uint8Array(e.data));
  window.socket = ws;
});
window.summary = () => {
  const d = stats.delays.slice().sort((a, b) => a - b);
  const q = (p) => d[Math.min(d.length - 1, Math.floor(d.length * p))];
  return {count: stats.count, inOrder: stats.inOrder, p50: q(0.5), p99: q(0.99), max: d[d.length - 1],
          lastAt: stats.lastAt};
};
window.pageReady = true;
</script></body></html>)HTML";

// Put into the real page's index: reports the first contentful paint with
// the probe's id from the address, read before the page's router changes it.
constexpr std::string_view kPaintReporter = R"HTML(<script>
const paintProbe = new URLSearchParams(location.search).get('paint');
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    if (e.name !== 'first-contentful-paint') continue;
    const id = paintProbe;
    fetch('/bench/paint', {method: 'POST', body: id + ' ' + (performance.timeOrigin + e.startTime)});
  }
}).observe({type: 'paint', buffered: true});
</script>)HTML";

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the server hands over: the WebSocket the page opened, and the
// paints reported.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<gw::WsFrameConn> socket;  // guarded by mu
  std::map<std::string, double> paints;     // guarded by mu: probe id -> paint time, ms since the epoch

  std::shared_ptr<gw::WsFrameConn> TakeSocket() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return socket != nullptr; });
    return std::exchange(socket, nullptr);
  }
  std::optional<double> AwaitPaint(const std::string& id) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 30s, [&] { return paints.contains(id); })) return std::nullopt;
    return paints[id];
  }
};
Handover g_handover;

gw::HttpResponse Html(std::string body) {
  gw::HttpResponse r;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

// The bench's own routes under "/bench", the real page with the paint
// reporter at "/", and the page's other files as the gateway serves them.
gw::HttpHandler MakeHandler() {
  const gw::FileTree tree(quillnest::web::Files());
  auto files = gw::StaticFiles::Make(tree);
  std::string index(*tree.Read("dist/index.html"));
  index.insert(index.find("</head>"), kPaintReporter);
  return [files, index](gw::HttpRequest& req, gw::Responder respond) {
    if (req.path == "/bench") return respond(Html(std::string(kFramePage)));
    if (req.path == "/bench/ws" && req.websocket_upgrade) {
      gw::HttpResponse r;
      r.on_upgrade = [](std::shared_ptr<gw::WsSocket> socket) {
        auto conn = gw::WsFrameConn::Make(std::move(socket), nullptr, true, gw::WsConnTuning{});
        {
          std::lock_guard lk(g_handover.mu);
          g_handover.socket = std::move(conn);
        }
        g_handover.cv.notify_all();
      };
      return respond(std::move(r));
    }
    if (req.path == "/bench/paint") {
      const std::size_t space = req.body.find(' ');
      if (space != std::string::npos) {
        {
          std::lock_guard lk(g_handover.mu);
          g_handover.paints[req.body.substr(0, space)] = std::stod(req.body.substr(space + 1));
        }
        g_handover.cv.notify_all();
      }
      return respond(gw::HttpResponse{});
    }
    if (req.path == "/" || req.path == "/index.html") return respond(Html(index));
    respond(files->Serve(req));
  };
}

// Sends kFrames frames of kFrameBytes, `rate` a second (0: as fast as
// possible). Each frame carries its send time and its number. A paced send
// sleeps between ticks of 1 ms and sends each tick's share then: spinning
// between frames would take one of the cores the window needs.
template <class Send>
std::int64_t SendFrames(Send send, int rate) {
  const std::string padding(kFrameBytes, 'x');
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t first = NowMicros();
  for (int n = 0, tick = 0; n < kFrames; ++tick) {
    const int due =
        rate > 0 ? static_cast<int>(std::min<std::int64_t>(kFrames, std::int64_t{tick + 1} * rate / 1000)) : kFrames;
    for (; n < due; ++n) {
      gw::WireFrame f;
      f.type = gw::FrameType::kChunk;
      f.call_id = fmt::format("t{}n{};", NowMicros(), n);
      f.payload = padding.substr(0, kFrameBytes - f.call_id.size());
      (void)send(f);
    }
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(tick + 1));
  }
  return first;
}

double Number(const json::value& v) {
  return v.is_double() ? v.as_double() : static_cast<double>(v.to_number<std::int64_t>());
}

// How far the page's clock (ms since the epoch) is ahead of this
// program's: read in the page between two readings here, from the
// shortest of several round trips, so it is off by at most half of that.
double PageClockOffsetMs() {
  double best_trip = 1e9, offset = 0;
  for (int i = 0; i < 20; ++i) {
    const double before = static_cast<double>(NowMicros()) / 1000;
    auto page = g_window->EvalJS(wc::Background(), "performance.timeOrigin + performance.now()");
    const double after = static_cast<double>(NowMicros()) / 1000;
    if (!page || after - before >= best_trip) continue;
    best_trip = after - before;
    offset = std::stod(*page) - (before + after) / 2;
  }
  return offset;
}

enum class Path { kWindowChannel, kWebSocket };

// One path at one offered rate; counters over every frame of every
// iteration's last run.
void Frames(benchmark::State& state, Path path, int rate) {
  double p50 = 0, p99 = 0, max = 0, per_s = 0;
  bool in_order = true;
  const double offset = PageClockOffsetMs();
  for (auto _ : state) {
    state.PauseTiming();
    (void)g_window->EvalJS(wc::Background(), "resetStats()");
    std::shared_ptr<gw::FrameConn> conn;
    if (path == Path::kWindowChannel) {
      conn = transport::RawFrameConn::Make(g_window, {}, {});
    } else {
      auto opened = g_window->EvalJS(wc::Background(), "openSocket('ws://" + g_origin.substr(7) + "/bench/ws')");
      conn = g_handover.TakeSocket();
      if (!opened || !conn) {
        state.SkipWithError("the page's socket did not open");
        return;
      }
    }
    state.ResumeTiming();
    const std::int64_t first = SendFrames([&](const gw::WireFrame& f) { return conn->Send(f); }, rate);
    for (int polls = 0; polls < 3000; ++polls) {
      auto count = g_window->EvalJS(wc::Background(), "stats.count");
      if (count && *count == std::to_string(kFrames)) break;
      std::this_thread::sleep_for(10ms);
    }
    state.PauseTiming();
    auto result = g_window->EvalJS(wc::Background(), "summary()");
    if (path == Path::kWebSocket) (void)g_window->EvalJS(wc::Background(), "socket.close(); true");
    (void)conn->Close();
    if (!result) {
      state.SkipWithError(result.error().Text().c_str());
      return;
    }
    const json::object s = json::parse(*result).as_object();
    if (s.at("count").to_number<std::int64_t>() != kFrames) {
      state.SkipWithError("the page did not get every frame");
      return;
    }
    p50 = Number(s.at("p50")) - offset;
    p99 = Number(s.at("p99")) - offset;
    max = Number(s.at("max")) - offset;
    in_order = in_order && s.at("inOrder").as_bool();
    per_s = kFrames / ((Number(s.at("lastAt")) - offset - static_cast<double>(first) / 1000) / 1000);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = max;
  state.counters["frames_per_s"] = per_s;
  state.counters["offered_per_s"] = rate;
  state.counters["in_order"] = in_order ? 1 : 0;
  state.counters["clock_offset_ms"] = offset;
}

// The page in a window as the program opens it: made first, loaded once
// the gateway listens.
void FirstPaintInTheWindow(benchmark::State& state) {
  const double offset = PageClockOffsetMs();
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    shell::WindowOptions o;
    o.name = "paint";
    o.title = "paint";
    o.message_origins = {g_origin};
    o.document_marks = {{"data-desktop-transport", "native"}};
    auto w = g_app->NewWindow(o);
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      return;
    }
    const std::string id = "window" + std::to_string(n);
    const double start = static_cast<double>(NowMicros()) / 1000 + offset;
    (*w)->LoadURL(g_origin + "/?paint=" + id);
    std::optional<double> paint = g_handover.AwaitPaint(id);
    (*w)->Close();
    (void)(*w)->Closed().WaitFor(10s);
    if (!paint) {
      state.SkipWithError("no paint reported");
      return;
    }
    total += *paint - start;
    ++n;
  }
  state.counters["first_paint_ms"] = total / n;
}

// MiniBrowser loading the same address, from its start.
void FirstPaintInMiniBrowser(benchmark::State& state) {
  if (!std::filesystem::exists(kMiniBrowser)) {
    state.SkipWithError("no MiniBrowser");
    return;
  }
  // Its pages' clocks are taken to be as far off as the window's.
  const double offset = PageClockOffsetMs();
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "minibrowser" + std::to_string(n);
    const std::string url = g_origin + "/?paint=" + id;
    const char* argv[] = {kMiniBrowser, url.c_str(), nullptr};
    pid_t pid = -1;
    const double start = static_cast<double>(NowMicros()) / 1000 + offset;
    if (posix_spawn(&pid, kMiniBrowser, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("MiniBrowser did not start");
      return;
    }
    std::optional<double> paint = g_handover.AwaitPaint(id);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!paint) {
      state.SkipWithError("no paint reported");
      return;
    }
    total += *paint - start;
    ++n;
  }
  state.counters["first_paint_ms"] = total / n;
}

void Register() {
  using benchmark::RegisterBenchmark;
  for (auto [path, name] :
       {std::pair{Path::kWindowChannel, "WindowChannel"}, std::pair{Path::kWebSocket, "WebSocket"}}) {
    for (int rate : {kTargetRate, kTargetRate / 2}) {
      RegisterBenchmark(fmt::format("{}/paced:{}", name, rate).c_str(), Frames, path, rate)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(3);
    }
    RegisterBenchmark(fmt::format("{}/saturation", name).c_str(), Frames, path, 0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  }
  RegisterBenchmark("FirstPaint/window", FirstPaintInTheWindow)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  RegisterBenchmark("FirstPaint/MiniBrowser", FirstPaintInMiniBrowser)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto made = shell::Application::New({});
  if (!made) {
    std::fprintf(stderr, "bench_desktop: %s (run it under xvfb-run -a)\n", made.error().Text().c_str());
    return 1;
  }
  g_app = *made;
  auto server = gw::HttpServer::Make(MakeHandler());
  auto addr = server->Listen("127.0.0.1:0");
  if (!addr) {
    std::fprintf(stderr, "bench_desktop: %s\n", addr.error().Text().c_str());
    return 1;
  }
  server->Serve();
  g_origin = "http://" + *addr;
  Register();
  int rc = 0;
  wc::DefaultRunner().Go([&rc] {
    shell::WindowOptions o;
    o.name = "bench";
    o.title = "bench";
    o.url = g_origin + "/bench";
    auto w = g_app->NewWindow(o);
    if (!w) {
      rc = 1;
      g_app->Quit();
      return;
    }
    g_window = *w;
    for (;;) {
      auto ready = g_window->EvalJS(wc::Background(), "window.pageReady === true");
      if (ready && *ready == "true") break;
      std::this_thread::sleep_for(20ms);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_window->Close();
    g_app->Quit();
  });
  g_app->Run();
  server->Close();
  return rc;
}

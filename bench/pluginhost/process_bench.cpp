// Costs of a plug-in that runs as a child process, through the subprocess
// opener and the frame session, against a raw two-process pipe ping-pong of
// the same sizes in the same run:
// - a 1 KiB invoke of a running child (targets: p50 at most 150 µs, p99 at
//   most 1 ms, each at most 3 times the raw ping-pong's);
// - a 4 MiB reply (target: at least 300 MB/s, at most 3 times the raw
//   ping-pong's time).
// The raw ping-pong is a forked child that answers each message read from a
// pipe with a message of the reply's size. Beside them, GET of a panel's
// index.html at its own origin from 200 kept-alive connections at once, by
// wrk (target: p99 at most 2 ms), and the gateway's own UI file of the same
// size under the same load.
// Run pinned to the cores the benchmarks use (taskset -c 4-14).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/pluginhost/transport/opener.h"
#include "pkg/pluginhost/assets.h"
#include "pkg/pluginhost/panel_origin.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/gateway/http_listener.h"
#include "wendrel/gateway/static_files.h"

namespace quillnest::pluginhost::transport {
namespace {

namespace wc = wendrel::concurrency;
namespace gw = wendrel::gateway;
using quillnest::pluginhost::AssetsHandler;
using quillnest::pluginhost::PanelOrigins;
using quillnest::pluginhost::Router;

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
    while (ReadAll(down[0], in.data(), ask) && WriteAll(up[1], out.data(), answer)) {}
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

const std::string& IndexPage() {
  static const std::string page = "<html><head></head><body>" + std::string(2048, 'p') + "</body></html>";
  return page;
}

// A latency of wrk's report ("812.00us", "1.23ms", "2.00s") in
// microseconds, or a negative number.
double WrkMicros(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return -1;
  const std::string_view unit(end, text.data() + text.size() - end);
  if (unit.starts_with("us")) return v;
  if (unit.starts_with("ms")) return v * 1e3;
  if (unit.starts_with("s")) return v * 1e6;
  return -1;
}

// wrk with 200 kept-alive connections on two threads for 5 s against
// `path`, reading its latency distribution.
void GetFrom200Connections(benchmark::State& state, int port, std::string_view path) {
  const std::string cmd =
      "wrk -t2 -c200 -d5s --latency http://127.0.0.1:" + std::to_string(port) + std::string(path) + " 2>&1";
  std::string out;
  for (auto _ : state) {
    out.clear();
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return state.SkipWithError("wrk did not start");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    if (::pclose(f) != 0) return state.SkipWithError(("wrk failed (is it installed?): " + out).c_str());
  }
  // "     50%  812.00us" lines under "Latency Distribution", and
  // "Requests/sec: 123.45".
  for (const auto& [label, counter] : {std::pair{"50%", "p50_us"}, {"99%", "p99_us"}}) {
    const std::size_t at = out.find(std::string(" ") + label + " ");
    if (at == std::string::npos) return state.SkipWithError(("no " + std::string(label) + " in: " + out).c_str());
    std::size_t v = out.find_first_not_of(' ', at + std::strlen(label) + 1);
    state.counters[counter] = WrkMicros(std::string_view(out).substr(v, out.find('\n', v) - v));
  }
  if (const std::size_t at = out.find("Requests/sec:"); at != std::string::npos) {
    state.counters["requests_per_s"] = std::atof(out.c_str() + at + 13);
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    state.SkipWithError(("wrk saw failures: " + out).c_str());
  }
}

void BM_PanelIndex200Connections(benchmark::State& state) {
  auto router = std::make_shared<Router>();
  router->Register("bench", AssetsHandler({{"index.html", IndexPage()}}));
  PanelOrigins origins(router);
  auto origin = origins.Ensure("bench");
  if (!origin) return state.SkipWithError("no panel listener");
  GetFrom200Connections(state, std::stoi(origin->substr(origin->rfind(':') + 1)), "/plugin/bench/index.html");
}
BENCHMARK(BM_PanelIndex200Connections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The gateway's own UI file of the same size, by the same server type and
// load client: what a panel's page is measured against.
void BM_GatewayIndex200Connections(benchmark::State& state) {
  const std::array files{gw::EmbeddedFile{"dist/index.html", IndexPage()}};
  auto ui = gw::StaticFiles::Make(gw::FileTree(files));
  auto server = gw::HttpServer::Make(ui->Handler());
  auto bound = server->Listen("127.0.0.1:0");
  if (!bound) return state.SkipWithError("no gateway listener");
  server->Serve();
  GetFrom200Connections(state, std::stoi(bound->substr(bound->rfind(':') + 1)), "/index.html");
  server->Close();
}
BENCHMARK(BM_GatewayIndex200Connections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quillnest::pluginhost::transport

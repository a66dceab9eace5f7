// Costs of a plug-in that runs as a child process, through the subprocess
// opener and the frame session, against a raw two-process pipe ping-pong of
// the same sizes in the same run:
// - a 1 KiB invoke of a running child (targets: p50 at most 150 µs, p99 at
//   most 1 ms, each at most 3 times the raw ping-pong's);
// - a 4 MiB reply (target: at least 300 MB/s, at most 3 times the raw
//   ping-pong's time).
// The raw ping-pong is a forked child that answers each message read from a
// pipe with a message of the reply's size. Beside them, GET of a panel's
// index.html at its own origin from 200 kept-alive connections at once, by a
// small loopback load client of our own (target: p99 at most 2 ms), and the
// gateway's own UI file of the same size under the same load.
// Run pinned to the cores the benchmarks use (taskset -c 4-14).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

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

// One kept-alive connection's GETs; false on any failure.
bool GetMany(int port, std::string_view path, int count, std::vector<double>& us) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  const std::string req =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string buf;
  char piece[16384];
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ok = WriteAll(fd, req.data(), req.size());
    // Read one answer: its head, then Content-Length bytes of body.
    std::size_t need = std::string::npos;
    while (ok) {
      const std::size_t head = buf.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        const std::size_t cl = buf.find("Content-Length: ");
        need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16)));
      }
      if (need != std::string::npos && buf.size() >= need) {
        buf.erase(0, need);
        break;
      }
      const ssize_t r = ::read(fd, piece, sizeof piece);
      if (r <= 0) ok = false;
      else buf.append(piece, static_cast<std::size_t>(r));
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  return ok;
}

const std::string& IndexPage() {
  static const std::string page = "<html><head></head><body>" + std::string(2048, 'p') + "</body></html>";
  return page;
}

// 200 kept-alive connections at once, each GETting `path` 50 times.
void GetFrom200Connections(benchmark::State& state, int port, std::string_view path) {
  constexpr int kConnections = 200;
  constexpr int kPerConnection = 50;
  std::vector<double> all;
  for (auto _ : state) {
    std::mutex mu;
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&] {
        std::vector<double> us;
        if (!GetMany(port, path, kPerConnection, us)) ++failed;
        std::lock_guard lk(mu);
        all.insert(all.end(), us.begin(), us.end());
      });
    }
    for (auto& t : clients) t.join();
    if (failed.load() > 0) return state.SkipWithError("a connection failed");
  }
  Percentiles(state, all);
  state.counters["requests"] = static_cast<double>(all.size());
}

void BM_PanelIndex200Connections(benchmark::State& state) {
  auto router = std::make_shared<Router>();
  router->Register("bench", AssetsHandler({{"index.html", IndexPage()}}));
  PanelOrigins origins(router);
  auto origin = origins.Ensure("bench");
  if (!origin) return state.SkipWithError("no panel listener");
  GetFrom200Connections(state, std::stoi(origin->substr(origin->rfind(':') + 1)), "/plugin/bench/index.html");
}
BENCHMARK(BM_PanelIndex200Connections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
BENCHMARK(BM_GatewayIndex200Connections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quillnest::pluginhost::transport

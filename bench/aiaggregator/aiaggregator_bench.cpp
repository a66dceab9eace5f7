// What a pool adds to a model call, end to end through the runtime: the
// real AI manager and its pool actors, the automatic pool over 10 units (5
// providers with 2 models each), and a loopback HTTP server inside this
// program playing every provider.
//
// - BM_DispatchOverhead/<direct|pool>/<n>: n calls at once (1, 8, 16 and 64); for each, the time
//   from the call's start to its request reaching the server. "direct" sends
//   the same request straight through the provider client, "pool" through
//   "aiaggregator.dispatch". Counters p50_ms and p99_ms over all calls.
// - BM_ChunkRelay: one dispatch answered with 20,000 text chunks; items per
//   second = chunks reaching the caller, and chunk_p50_us, the median gap
//   between two chunks at the caller.
// - BM_DispatchUnderFailureReports: the pool round of the first benchmark
//   while 1,000 failure reports reach the manager.
//
// Run pinned to cores nothing else uses, e.g. `taskset -c 0-3
// bench_aiaggregator --benchmark_repetitions=3`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/background_app.h"

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/openai.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace aiaggregator_bench {

namespace agg = quillnest::aiaggregator;
namespace aim = quillnest::aimanager;
namespace dom = quillnest::domain;
namespace llm = quillnest::llmclient;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrent = 64;
constexpr int kLongChunks = 20'000;
constexpr int kProviders = 5;
constexpr int kServerThreads = kConcurrent + 16;  // a round's requests, and the ones still closing
constexpr int kFailureReports = 1'000;

std::string TextChunk(int i) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"t" + std::to_string(i) + " \"}}]}\n\n";
}
const std::string kEnd =
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

// A loopback server: one answer per connection, from a fixed set of threads
// that all wait in accept, so that neither a single accepting thread nor
// starting a thread per connection queues the requests of a round.
// A request whose body names "long-" gets the long answer, any other one
// short answer. The arrival time of each request is kept under the
// "req-<n>" mark its body carries.
class LoopbackProvider {
 public:
  LoopbackProvider() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 256);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    short_body_ = TextChunk(0) + kEnd;
    for (int i = 0; i < kLongChunks; ++i) long_body_ += TextChunk(i);
    long_body_ += kEnd;
    for (int i = 0; i < kServerThreads; ++i) std::thread([this] { Serve(); }).detach();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // When the request marked `mark` arrived (waits up to 10 s for it; a
  // request that never came counts as arriving then).
  Clock::time_point Arrival(const std::string& mark) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < limit) {
      {
        std::lock_guard lk(mu_);
        if (auto it = arrivals_.find(mark); it != arrivals_.end()) {
          const Clock::time_point t = it->second;
          arrivals_.erase(it);
          return t;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return limit;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) Answer(c);
    }
  }

  void Answer(int c) {
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req = ReadRequest(c);
    const Clock::time_point at = Clock::now();
    if (auto m = req.find("req-"); m != std::string::npos) {
      const auto end = req.find_first_not_of("0123456789", m + 4);
      std::lock_guard lk(mu_);
      arrivals_[req.substr(m, end - m)] = at;
    }
    const std::string& body = req.find("long-") != std::string::npos ? long_body_ : short_body_;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    WriteAll(c, head);
    WriteAll(c, body);
    shutdown(c, SHUT_WR);
    char sink[256];
    while (read(c, sink, sizeof sink) > 0) {}
    close(c);
  }

  static std::string ReadRequest(int c) {
    std::string req;
    char buf[8192];
    std::size_t need = std::string::npos;
    for (;;) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return req;
      req.append(buf, static_cast<std::size_t>(n));
      const auto end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (need == std::string::npos) {
        std::size_t len = 0;
        auto at = req.find("Content-Length: ");
        if (at == std::string::npos) at = req.find("content-length: ");
        if (at != std::string::npos) len = std::stoul(req.substr(at + 16));
        need = end + 4 + len;
      }
      if (req.size() >= need) return req;
    }
  }

  static void WriteAll(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = write(c, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string short_body_, long_body_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> arrivals_;  // guarded by mu_
};

// The container with the manager and its pools, made once for the program.
struct Env {
  Env() {
    char dir_template[] = "/tmp/aiaggregator-bench-XXXXXX";
    dir = mkdtemp(dir_template);
    // The environment is never destroyed (see Shared), so the store's folder
    // goes at exit; a run must not leave one folder per run behind.
    static std::string made_dir = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made_dir, ignored);
    });
    // Warnings and errors only; the hook says so, as the program's does,
    // so the attempt's debug lines are not built.
    const auto kept = [](std::string_view level) { return level == wa::kLevelWarn || level == wa::kLevelError; };
    auto made = quillnest::bench::RunInBackground({wendrel::app::WithLogHook(
        [kept](std::string_view level, std::string_view message, std::string_view, const wa::LogFields&) {
          if (kept(level)) {
            std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(level.size()), level.data(),
                         static_cast<int>(message.size()), message.data());
          }
        },
        kept)});
    if (!made) {
      error = made.error().Text();
      return;
    }
    app = *made;
    aim::Options o;
    o.store = quillnest::persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = "aimanager"};
    o.key_file = dir + "/aimanager.key";
    o.aggregator_factory = [] { return std::make_shared<agg::Actor>(); };
    auto m = app->Spawn(wa::Props([o] { return std::make_shared<aim::Actor>(o); }), "aimanager");
    if (!m) {
      error = m.error().Text();
      return;
    }
    manager = *m;
    session = *app->SpawnGatewaySession("bench");
    for (int p = 0; p < kProviders; ++p) {
      dom::AIManagerProviderConfigureReq r{};
      r.Name = "p" + std::to_string(p);
      r.Kind = "openai";
      r.Endpoint = server.BaseURL();
      r.AuthToken = "sk-" + r.Name;
      for (int k = 0; k < 2; ++k) {
        dom::ProviderModel pm{};
        pm.Name = "m" + std::to_string(k);
        r.Models.push_back(pm);
      }
      if (std::string e = Admin(aim::kCallProviderConfigure, r); !e.empty()) {
        error = e;
        return;
      }
    }
    for (int i = 0; i < 3000 && !pool; ++i) {
      pool = app->LookupService(agg::kServiceName);
      if (!pool) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!pool) error = "the automatic pool did not start";
  }

  std::string Admin(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers{
        {{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
    zb::Result<zs::Any> v = app->InvokeAsCaller(session, manager, call_id, payload, headers)->Final(wc::Background());
    return v || v.error().Is(zb::kEOF) ? "" : v.error().Text();
  }

  LoopbackProvider server;
  std::string dir, error;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr manager, session, pool;
};

Env& Shared() {
  static Env* env = new Env();  // lives to the end of the program, as its detached threads do
  return *env;
}

std::atomic<int> next_mark{0};

dom::SendSessionMessageReq Request(const std::string& text) {
  dom::SendSessionMessageReq r{};
  r.SessionID = "bench";
  dom::ChatMessage m{};
  m.Role = "user";
  dom::ContentBlock b{};
  b.Type = "text";
  b.Text = text;
  m.Content.push_back(b);
  r.Messages.push_back(m);
  return r;
}

// The time to the server of one call through the pool, in milliseconds.
double ThroughPool(Env& env) {
  const std::string mark = "req-" + std::to_string(next_mark++);
  const Clock::time_point t0 = Clock::now();
  wa::CallPtr call = env.app->InvokeAsCaller(nullptr, env.pool, agg::kCallDispatch, Request(mark));
  while (call->Next(wc::Background())) {}
  return std::chrono::duration<double, std::milli>(env.server.Arrival(mark) - t0).count();
}

double Direct(Env& env) {
  static const llm::ClientPtr client = std::make_shared<llm::OpenAIClient>(env.server.BaseURL(), "sk-p0");
  const std::string mark = "req-" + std::to_string(next_mark++);
  llm::Request req;
  req.model = "m0";
  req.messages.push_back(llm::Message{.role = "user", .content = {llm::Block{.type = "text", .text = mark}}});
  const Clock::time_point t0 = Clock::now();
  auto s = client->Stream(wc::Background(), req);
  if (s) {
    while ((*s)->Events().Pop()) {}
    (void)(*s)->Close();
  }
  return std::chrono::duration<double, std::milli>(env.server.Arrival(mark) - t0).count();
}

// Threads that make one call each per round, kept for the whole program.
// Starting and ending 64 threads per round would be measured too: the exit
// of each unmaps its stack, which stalls every core the process runs on.
// They wait on atomics rather than on one mutex, which all 64 would queue on
// at the start of each round.
class Callers {
 public:
  explicit Callers(int n) : times_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { Loop(static_cast<std::size_t>(i)); });
  }

  // Starts `call` on every thread at once and returns each one's result.
  // One round at a time.
  std::vector<double> Run(std::function<double()> call) {
    call_ = std::move(call);
    remaining_.store(times_.size(), std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);  // publishes call_
    round_.notify_all();
    for (std::size_t left; (left = remaining_.load(std::memory_order_acquire)) != 0;) remaining_.wait(left);
    return times_;
  }

 private:
  void Loop(std::size_t i) {
    std::uint64_t seen = 0;
    for (;;) {
      round_.wait(seen, std::memory_order_acquire);
      seen = round_.load(std::memory_order_acquire);
      times_[i] = call_();
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_one();
    }
  }

  std::function<double()> call_;  // set before a round starts, read during it
  std::vector<double> times_;     // slot i is written by thread i during a round
  std::atomic<std::uint64_t> round_{0};
  std::atomic<std::size_t> remaining_{0};
  std::vector<std::thread> threads_;  // never joined: they live to the end, as the environment does
};

// Runs `n` calls at once and returns their times.
std::vector<double> Round(Env& env, bool pool, int n = kConcurrent) {
  static std::mutex mu;
  static std::map<int, Callers*> callers;  // one set per round size, made on first use
  Callers* c = nullptr;
  {
    std::lock_guard lk(mu);
    Callers*& slot = callers[n];
    if (slot == nullptr) slot = new Callers(n);
    c = slot;
  }
  return c->Run([&env, pool] { return pool ? ThroughPool(env) : Direct(env); });
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void Report(benchmark::State& state, const std::vector<double>& all) {
  state.counters["p50_ms"] = Percentile(all, 0.50);
  state.counters["p99_ms"] = Percentile(all, 0.99);
}

void BM_DispatchOverhead(benchmark::State& state, bool pool) {
  Env& env = Shared();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  (void)Round(env, pool, n);  // warm connections, caches and the runner's threads
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<double> times = Round(env, pool, n);
    all.insert(all.end(), times.begin(), times.end());
  }
  Report(state, all);
}
BENCHMARK_CAPTURE(BM_DispatchOverhead, direct, false)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(kConcurrent)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_DispatchOverhead, pool, true)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(kConcurrent)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_ChunkRelay(benchmark::State& state) {
  Env& env = Shared();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::int64_t chunks = 0;
  std::vector<double> gaps;
  gaps.reserve(kLongChunks * 4);
  double relay_seconds = 0;
  for (auto _ : state) {
    const std::string mark = "long-req-" + std::to_string(next_mark++);
    wa::CallPtr call = env.app->InvokeAsCaller(nullptr, env.pool, agg::kCallDispatch, Request(mark));
    Clock::time_point first{}, last{};
    std::int64_t n = 0;
    while (call->Next(wc::Background())) {
      const Clock::time_point now = Clock::now();
      if (n > 0) gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      if (n == 0) first = now;
      last = now;
      ++n;
    }
    state.PauseTiming();
    (void)env.server.Arrival(mark.substr(5));
    state.ResumeTiming();
    chunks += n;
    relay_seconds += std::chrono::duration<double>(last - first).count();
  }
  state.SetItemsProcessed(chunks);
  state.counters["chunk_p50_us"] = Percentile(gaps, 0.50);
  state.counters["chunks_per_s"] = relay_seconds > 0 ? static_cast<double>(chunks) / relay_seconds : 0;
}
BENCHMARK(BM_ChunkRelay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DispatchUnderFailureReports(benchmark::State& state) {
  Env& env = Shared();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  (void)Round(env, true);
  std::vector<double> all;
  for (auto _ : state) {
    // Reports for a model no pool unit serves, so selection is not moved;
    // the manager still records and keeps each one.
    std::thread reporter([&] {
      std::vector<wa::CallPtr> calls;
      for (int i = 0; i < kFailureReports; ++i) {
        aim::ReportProviderFailureReq r;
        r.ProviderName = "p" + std::to_string(i % kProviders);
        r.Model = "unused";
        r.StatusCode = 500;
        r.Message = "bench failure";
        calls.push_back(env.app->InvokeAsCaller(nullptr, env.manager, aim::kCallProviderReportFailure, r));
      }
      for (const wa::CallPtr& c : calls) (void)c->Final(wc::Background());
    });
    std::vector<double> times = Round(env, true);
    reporter.join();
    all.insert(all.end(), times.begin(), times.end());
  }
  Report(state, all);
}
BENCHMARK(BM_DispatchUnderFailureReports)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace aiaggregator_bench

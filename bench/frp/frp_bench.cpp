// Reverse tunnels on loopback.
//
// Throughput: 1 GiB written by a visitor at the relay's port of a published
// tcp proxy, read by a local server behind it, against socat copying the
// same bytes between a visitor and the same local server; each reports
// bytes per second (target: the tunnel at least half of socat, in the same
// run, on 2 cores).
// List: "frpmanager.list" over 20 running instances, each answering its
// status, against a bare stateless call to a test actor; each reports its
// p50 in milliseconds (target: the list's p50 at most 20 ms).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/frpinstance/frpinstance.h"
#include "pkg/actor/frpmanager/frpmanager.h"
#include "pkg/domain/gen/frp.h"
#include "pkg/frp/service.h"
#include "pkg/frp/socket.h"
#include "pkg/frp/testing/relay.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"

// Two pairs of benchmarks run over fixtures that are built on first use and kept until the process
// exits. For throughput, the tunnel and socat each put a listener in front of the shared Sink, and
// Measure pushes bytes at that listener's port until the Sink has counted them all. For latency,
// CallEnv starts a container whose root actor spawns the manager, creates the instances through it
// and waits for them to connect. Both latency benchmarks then time the same Call path, so their
// difference lies in the handler that answers.
extern char** environ;

namespace quillnest::frpmanager {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using Clock = std::chrono::steady_clock;

// Send writes whole blocks of 1 MiB, so this has to stay a multiple of that size: 1024 blocks make
// exactly 1 GiB, and the byte rate is computed from this figure.
constexpr std::int64_t kBytes = std::int64_t{1} << 30;
constexpr int kInstances = 20;
constexpr std::string_view kManagerID = "00112233445566778899aabbccddeeff";

// Port 0 lets the kernel pick a free port. The listener goes out of scope on return, which leaves
// the number for socat to bind; 0 means that no listener could be made.
int FreePort() {
  auto l = frp::Listener::Listen("127.0.0.1", 0);
  return l ? (*l)->Port() : 0;
}

// A local server that reads and drops everything, then closes; `total`
// counts what it read.
struct Sink {
  std::unique_ptr<frp::Listener> listener;
  // Summed over all connections and never reset, so a reader compares it with an earlier value.
  // Atomic because each connection is read by its own task while Measure polls it.
  std::atomic<std::int64_t> total{0};
  static Sink& Get() {
    static Sink* s = [] {
      auto* sink = new Sink();
      auto l = frp::Listener::Listen("127.0.0.1", 0);
      if (!l) std::abort();
      sink->listener = std::move(*l);
      // The accept loop is detached and uses the raw pointer, which holds because the Sink is
      // never deleted.
      std::thread([sink] {
        for (;;) {
          auto conn = sink->listener->Accept();
          if (!conn) return;
          // The socket is move-only; the shared holder makes the closure copyable. The socket goes
          // away with the last copy of the closure, after the read loop ends, and that close is
          // what Send waits for.
          auto holder = std::make_shared<std::unique_ptr<frp::Socket>>(std::move(*conn));
          wc::Go([sink, holder] {
            std::vector<char> buf(256 * 1024);
            for (;;) {
              auto got = (*holder)->ReadSome(buf.data(), buf.size());
              // Zero bytes is the visitor's end of stream; it ends the loop just as an error does.
              if (!got || *got == 0) break;
              sink->total += static_cast<std::int64_t>(*got);
            }
          });
        }
      }).detach();
      return sink;
    }();
    return *s;
  }
};

// Writes kBytes to 127.0.0.1:port, ends its side and waits for the far end
// to close. False when the transfer broke.
bool Send(int port) {
  auto sock = frp::Dial("127.0.0.1", port, std::chrono::seconds(5));
  if (!sock) return false;
  const std::string block(1 << 20, 'x');
  for (std::int64_t sent = 0; sent < kBytes; sent += static_cast<std::int64_t>(block.size())) {
    if (!(*sock)->WriteAll(block)) return false;
  }
  (*sock)->CloseWrite();
  char c;
  // Nothing is ever sent back, so this blocks until the far end closes. A read of 0 bytes still
  // holds a value and counts as success; only an error gives false.
  auto got = (*sock)->ReadSome(&c, 1);
  return got.has_value();
}

void Measure(benchmark::State& state, int port) {
  Sink& sink = Sink::Get();
  for (auto _ : state) {
    // The Sink's count runs on between iterations: if it stands at 1 GiB here, the wait below ends
    // at 2 GiB.
    const std::int64_t before = sink.total;
    if (!Send(port)) {
      state.SkipWithError("the transfer broke");
      return;
    }
    // The sink may still be reading the last bytes.
    while (sink.total - before < kBytes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_TunnelTcp1GiB(benchmark::State& state) {
  frp::testing::RelayOptions o;
  o.token = "bench";
  o.open_ports = true;
  auto relay = frp::testing::LoopbackRelay::Start(o);
  if (!relay) {
    state.SkipWithError("no relay");
    return;
  }
  frp::ClientSettings s;
  s.server_host = "127.0.0.1";
  s.server_port = (*relay)->Port();
  s.token = "bench";
  frp::ProxyConfig p;
  p.name = "sink";
  p.local_ip = "127.0.0.1";
  // The first Sink::Get starts the local server, so it is already listening when the proxy is set
  // up.
  p.local_port = Sink::Get().listener->Port();
  auto svc = frp::Service::Create(s, {p});
  if (!svc) {
    state.SkipWithError("no client");
    return;
  }
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  wc::Signal ended;
  // The task holds its own copies of the service pointer, the context and the signal, so Run does
  // not depend on this function's locals.
  wc::Go([svc = *svc, ctx = ctx, ended] {
    (void)svc->Run(ctx);
    ended.Notify();
  });
  std::optional<frp::ProxyState> st;
  // Polls up to 1000 times at 5 ms, about 5 seconds, before giving up on the proxy.
  for (int i = 0; i < 1000 && !(st && st->phase == frp::kPhaseRunning); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st = (*svc)->State("sink");
  }
  if (!st || st->phase != frp::kPhaseRunning) {
    state.SkipWithError("the proxy never ran");
  } else {
    // The address starts with one character before the port, which substr drops: ":40001" gives
    // 40001.
    Measure(state, std::stoi(st->remote_addr.substr(1)));
  }
  // Reached on success and on failure alike: Run is told to stop and given up to 10 seconds to end
  // before the relay is destroyed on return.
  cancel();
  (void)ended.WaitFor(std::chrono::seconds(10));
}
// Wall time, because the relay, the client and the Sink work on other threads, which this thread's
// CPU time would miss. The fixed count keeps a run at 3 GiB.
BENCHMARK(BM_TunnelTcp1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Socat1GiB(benchmark::State& state) {
  const int port = FreePort();
  // With fork, one socat serves many connections. Without it, the first readiness probe below
  // would use up the listener and Measure would find nobody there.
  const std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port);
  const std::string target = fmt::format("TCP:127.0.0.1:{}", Sink::Get().listener->Port());
  // The block size of 262144 bytes equals the Sink's 256 KiB read buffer.
  std::vector<char*> argv{const_cast<char*>("socat"), const_cast<char*>("-b262144"), const_cast<char*>(listen.c_str()),
                          const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("socat did not start");
    return;
  }
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The probe's socket is dropped at once. Socat may pass the connection on to the Sink, but it
    // carries no bytes and leaves the count unchanged.
    up = frp::Dial("127.0.0.1", port, std::chrono::seconds(1)).has_value();
  }
  if (up) {
    Measure(state, port);
  } else {
    state.SkipWithError("socat never listened");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_Socat1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The registry with 20 running instances in a real container, and a root
// that answers a bare stateless call.
struct CallEnv {
  fs::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  wa::RefPtr registry;
  std::unique_ptr<frp::testing::LoopbackRelay> relay;

  class Root final : public wa::Base {
   public:
    // Set before the container starts, since OnStart writes the root context and the registry
    // through it.
    CallEnv* env = nullptr;
    wc::Signal started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      // The floor: a stateless call that answers at once with nothing.
      if (zb::Status st = ctx->Register(
              "benchping.ping",
              [](const wa::PureContextPtr&, domain::FrpManagerGetReq) { return domain::FrpInstance{}; },
              wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic)});
          !st) {
        return st;
      }
      env->root = ctx;
      Options o;
      o.child_factory = [](const domain::FrpInstanceConfig& cfg) { return frpinstance::NewActor(cfg); };
      o.store = persist::PersistConfig{.Backend = "fs", .DataDir = env->dir.string(), .Prefix = "frpmanager"};
      o.key_file = (env->dir / "frpmanager.key").string();
      auto made = ctx->Spawn(
          wa::Props([o] { return std::make_shared<frpmanager::Actor>(o); }).WithID(*wendrel::id::Parse(kManagerID)),
          "frpmanager");
      if (!made) return zb::Fail(made.error());
      env->registry = *made;
      // Notified last, so whoever wakes finds both root and registry filled in.
      started.Notify();
      return {};
    }
  };

  // Calls under the admin role and blocks until the final result, with no deadline of its own.
  zb::Result<zs::Any> Call(std::string_view call_id, const zs::Any& payload, const wa::RefPtr& target) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    return app->InvokeAsCaller(nullptr, target, call_id, payload, headers)->Final(wc::Background());
  }

  static CallEnv& Get() {
    static CallEnv* env = [] {
      auto* e = new CallEnv();
      e->dir = fs::temp_directory_path() / fmt::format("qn-frpbench-{}", ::getpid());
      // Clears what an earlier process with the same pid may have left, so that the manager starts
      // from an empty store.
      fs::remove_all(e->dir);
      fs::create_directories(e->dir);
      frp::testing::RelayOptions ro;
      ro.token = "bench";
      auto relay = frp::testing::LoopbackRelay::Start(ro);
      if (!relay) std::abort();
      e->relay = std::move(*relay);
      auto root = std::make_shared<Root>();
      root->env = e;
      auto made = bench::RunInBackground({wendrel::app::WithRootActor([root] { return root; }), bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)root->started.WaitFor(std::chrono::seconds(30));
      for (int i = 0; i < kInstances; ++i) {
        domain::FrpManagerCreateReq req;
        req.Name = fmt::format("tunnel-{}", i);
        req.ServerAddr = e->relay->Addr();
        req.Token = "bench";
        req.LegacyMode = true;
        // Each instance gets its own pair of ports, so that no two collide on the one relay: the
        // last, i = 19, has 8019 and 20019.
        req.Proxies = {domain::FrpProxy{"p", "tcp", "", 8000 + i, 20000 + i}};
        if (!e->Call(kCallCreate, req, e->registry)) std::abort();
      }
      // Every instance connected before the timing starts.
      for (int tries = 0; tries < 1000; ++tries) {
        auto v = e->Call(kCallList, zs::Any(), e->registry);
        // Null when the call failed or answered with another type; both just lead to another try.
        const auto* resp = v ? v->Get<domain::FrpManagerListResp>() : nullptr;
        if (resp != nullptr && std::all_of(resp->Items.begin(), resp->Items.end(),
                                           [](const domain::FrpInstance& i) { return i.Status.Connected; })) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return e;
    }();
    return *env;
  }
};

// Sorts the samples in place and picks by index: of 200 samples, p50 is ms[100] and p99 is
// ms[198]. For an even count p50 is the upper of the two middle values.
void ReportP50(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_List20Running(benchmark::State& state) {
  // Built before the timed loop, so that starting the container and connecting the instances is
  // not measured.
  CallEnv& env = CallEnv::Get();
  // The library may call this function several times while it settles the iteration count; a local
  // vector keeps the percentiles to the samples of one call.
  std::vector<double> ms;
  std::size_t connected = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = env.Call(kCallList, zs::Any(), env.registry);
    // Each call is timed by hand because the library itself reports a mean over the iterations,
    // from which no percentile can be had.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!v) {
      state.SkipWithError("the list failed");
      return;
    }
    // Counted after the sample is taken, so it does not enter the percentiles, though it does
    // enter the library's own time.
    if (const auto* resp = v->Get<domain::FrpManagerListResp>()) {
      connected = static_cast<std::size_t>(std::count_if(
          resp->Items.begin(), resp->Items.end(), [](const domain::FrpInstance& i) { return i.Status.Connected; }));
    }
  }
  ReportP50(state, ms);
  // The wait in CallEnv::Get gives up after 1000 tries, so this shows whether the timed list
  // really covered 20 connected instances.
  state.counters["connected"] = static_cast<double>(connected);
}
BENCHMARK(BM_List20Running)->Unit(benchmark::kMillisecond);

void BM_BareStatelessCall(benchmark::State& state) {
  CallEnv& env = CallEnv::Get();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Addressed to the root actor, which registered this call in OnStart, and not to the manager.
    auto v = env.Call("benchping.ping", domain::FrpManagerGetReq{}, env.root->Self());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!v) {
      state.SkipWithError("the call failed");
      return;
    }
  }
  ReportP50(state, ms);
}
BENCHMARK(BM_BareStatelessCall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::frpmanager

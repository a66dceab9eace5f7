// Costs of the tool-server registry in a real container, against
// server-everything from npm over the standard streams, beside the
// protocol's own SDK client (node, the same server) in the same run:
// - "mcp.call_tool" of "echo" through the registry and the server's client
//   instance (target: p50 at most the SDK client's call + 3 ms);
// - "mcp.connect" of a disconnected server: spawn, initialize, tools/list
//   (target: at most 1.2 times the SDK client's connect);
// - "mcp.list_servers" and "mcp.discover_tools" over 20 connected servers
//   (target: 50 ms).
// The SDK figures are the "BM_SdkReference" counters; the others report
// their median as "p50_ms". Skipped when node or the npm packages
// (scripts/setup.sh) are missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/mcpinstance/mcpinstance.h"
#include "pkg/actor/mcpmanager/mcpmanager.h"
#include "pkg/persist/fs_persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::mcpmanager {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The total of registered servers that BM_ListAndDiscover20 fills up to, not the number it adds:
// servers left by the other benchmarks count towards it.
constexpr int kListed = 20;

// The first variable that is set decides: QN_NPM_DIR is taken as it stands, while XDG_CACHE_HOME
// and HOME get a subfolder appended. A variable set to an empty string still counts as set.
std::string NpmDir() {
  if (const char* dir = std::getenv("QN_NPM_DIR")) return dir;
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) return std::string(cache) + "/quillnest/npm";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/quillnest/npm";
}
// Serves both as the presence check in HaveServer and as node's argument in AddConnected, so the
// two cannot disagree on the path.
std::string EverythingScript() {
  return NpmDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Reads a reply in whichever form it arrives: a native T is copied, bytes are parsed as JSON, and
// another value goes through JSON first. A parse error is dropped, so callers must check fields
// such as an ID or Connected rather than expect a failure.
template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json =
      v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : zarvo::transport::MarshalJSON(v).value_or("{}");
  T out{};
  (void)zarvo::transport::UnmarshalJSON(json, out);
  return out;
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values,
// without averaging: {1, 2, 3, 4} gives index 2, so 3.
double Median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// One registry with its store in a temporary folder, in a container that
// lives to the end of the program.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr mcp;

  // Built on first use and shared by the registry benchmarks, so servers added by one stay
  // registered for the next. The object is never deleted, which keeps the container running
  // between them.
  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-mcpbench-{}", ::getpid());
      // A process id can come round again, so a folder left by an earlier run is cleared before
      // the store opens in it.
      std::filesystem::remove_all(e->dir);
      std::filesystem::create_directories(e->dir);
      Options o;
      o.child_factory = mcpinstance::NewActor;
      o.opened = persist::NewFSPersist((e->dir / "mcpmanager").string());
      o.key_file = (e->dir / "mcpmanager.key").string();
      // Shared ownership lets the root actor notify the signal even if the wait below has already
      // timed out.
      auto started = std::make_shared<wendrel::concurrency::Signal>();
      auto root = wendrel::app::WithRootActor([o, started] {
        auto r = std::make_shared<Root>();
        r->options = o;
        r->started = started;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) {
        std::fprintf(stderr, "mcp bench: the container did not start: %s\n", made.error().Text().c_str());
        std::abort();
      }
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      // The signal only says that the registry was spawned; its service name may appear later. The
      // lookup is therefore repeated for about 30 s (3000 times 10 ms), and its outcome decides,
      // not that of the wait.
      for (int i = 0; i < 3000 && !e->mcp; ++i) {
        e->mcp = e->app->LookupService(kServiceName);
        if (!e->mcp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!e->mcp) {
        std::fprintf(stderr, "mcp bench: the service \"mcp\" did not start\n");
        std::abort();
      }
      return e;
    }();
    return *env;
  }

  // The reply, or none with `error` set.
  std::optional<zs::Any> Call(std::string_view call_id, const zs::Any& payload, std::string* error = nullptr) {
    // The admin role goes with each request here, so the benchmarks need not set it themselves.
    std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v =
        app->InvokeAsCaller(nullptr, mcp, call_id, payload, admin)->Final(wendrel::concurrency::Background());
    if (!v) {
      if (error) *error = v.error().Text();
      return std::nullopt;
    }
    return *v;
  }

  // Adds an enabled server-everything and waits until it is connected;
  // its id, or empty.
  std::string AddConnected(const std::string& name) {
    domain::McpServerConfig c;
    c.Name = name;
    c.Transport = "stdio";
    c.Enabled = true;
    c.Stdio = domain::McpStdioTransport{.Command = "node", .Args = {EverythingScript(), "stdio"}, .Env = {}};
    auto added = Call(kCallAddServer, domain::McpAddServerReq{.Config = c});
    if (!added) return "";
    const std::string id = As<domain::McpAddServerResp>(*added).Server.ID;
    for (int i = 0; i < 3000; ++i) {
      if (Connected(id)) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  // Goes through the full server list. A failed call and an unknown id both read as not connected,
  // so the polling in AddConnected simply goes on.
  bool Connected(const std::string& id) {
    auto listed = Call(kCallListServers, domain::McpListServersReq{});
    if (!listed) return false;
    for (const auto& s : As<domain::McpListServersResp>(*listed).Items) {
      if (s.ID == id) return s.Status.Connected;
    }
    return false;
  }

  // Spawns the registry as its child. The factory in Get must set both fields before OnStart runs;
  // if the spawn fails, the signal is not notified.
  class Root final : public wa::Base {
   public:
    Options options;
    std::shared_ptr<wendrel::concurrency::Signal> started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      // A local copy, so that the spawned actor's factory holds the options by value and does not
      // depend on this object.
      const Options o = options;
      auto made = ctx->Spawn(wa::Props([o] { return std::make_shared<mcpmanager::Actor>(o); }), "mcpmanager");
      if (!made) return zb::Fail(made.error());
      started->Notify();
      return {};
    }
  };
};

// Called before Env::Get so that a missing package skips the benchmark without starting a
// container. On false the caller must return at once.
bool HaveServer(benchmark::State& state) {
  if (std::filesystem::exists(EverythingScript())) return true;
  state.SkipWithError("server-everything is missing: run scripts/setup.sh");
  return false;
}

void BM_CallToolThroughRegistry(benchmark::State& state) {
  if (!HaveServer(state)) return;
  Env& env = Env::Get();
  // Static because the library may run this function several times, as with repetitions; the
  // server is added once. A failed attempt is remembered too, and later runs skip as well.
  static const std::string id = env.AddConnected("bench-call");
  if (id.empty()) {
    state.SkipWithError("the server did not connect");
    return;
  }
  domain::McpCallToolReq req;
  req.ID = id;
  req.Tool = "echo";
  req.Arguments = {{"message", zs::Any(std::string("hello"))}};
  (void)env.Call(kCallCallTool, req);  // warm-up
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (!env.Call(kCallCallTool, req, &error)) {
      state.SkipWithError(("the call failed: " + error).c_str());
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With UseManualTime the library counts only what is passed here, in seconds.
    state.SetIterationTime(s);
    times.push_back(s);
  }
  state.counters["p50_ms"] = Median(times) * 1e3;
}
BENCHMARK(BM_CallToolThroughRegistry)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_ConnectThroughRegistry(benchmark::State& state) {
  if (!HaveServer(state)) return;
  Env& env = Env::Get();
  static const std::string id = env.AddConnected("bench-connect");
  if (id.empty()) {
    state.SkipWithError("the server did not connect");
    return;
  }
  std::vector<double> times;
  // The disconnect stays outside the clock, so that each iteration times a connect from the
  // disconnected state.
  for (auto _ : state) {
    (void)env.Call(kCallDisconnect, domain::McpDisconnectReq{.ID = id});
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    auto up = env.Call(kCallConnect, domain::McpConnectReq{.ID = id}, &error);
    // Read before the reply is decoded, which keeps As out of the figure. A call can succeed and
    // still report a server that is not connected; the error text is then empty.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!up || !As<domain::McpConnectResp>(*up).Status.Connected) {
      state.SkipWithError(("the connect failed: " + error).c_str());
      return;
    }
    state.SetIterationTime(s);
    times.push_back(s);
  }
  state.counters["p50_ms"] = Median(times) * 1e3;
}
BENCHMARK(BM_ConnectThroughRegistry)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ListAndDiscover20(benchmark::State& state) {
  if (!HaveServer(state)) return;
  Env& env = Env::Get();
  // Tops up once per process. With the two servers above present, have is 2 and i runs from 2 to
  // 19, adding 18; run alone, it adds all 20.
  static const bool ready = [&env] {
    // The other benchmarks' servers count among the 20.
    auto listed = env.Call(kCallListServers, domain::McpListServersReq{});
    const int have = listed ? static_cast<int>(As<domain::McpListServersResp>(*listed).Items.size()) : 0;
    for (int i = have; i < kListed; ++i) {
      if (env.AddConnected(fmt::format("bench-list-{}", i)).empty()) return false;
    }
    return true;
  }();
  if (!ready) {
    state.SkipWithError("the servers did not connect");
    return;
  }
  std::vector<double> times;
  std::size_t servers = 0, tools = 0;
  for (auto _ : state) {
    // One time covers both calls in sequence, so p50_ms is the median of their sum.
    const auto start = std::chrono::steady_clock::now();
    auto listed = env.Call(kCallListServers, domain::McpListServersReq{});
    auto found = env.Call(kCallDiscoverTools, domain::McpDiscoverToolsReq{});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!listed || !found) {
      state.SkipWithError("a call failed");
      return;
    }
    state.SetIterationTime(s);
    times.push_back(s);
    const auto resp = As<domain::McpDiscoverToolsResp>(*found);
    servers = resp.Servers.size();
    // Reset on each pass, so the counters show the last reply and not a total over the iterations.
    tools = 0;
    for (const auto& sv : resp.Servers) tools += sv.Tools.size();
  }
  state.counters["p50_ms"] = Median(times) * 1e3;
  state.counters["servers"] = static_cast<double>(servers);
  state.counters["tools"] = static_cast<double>(tools);
}
BENCHMARK(BM_ListAndDiscover20)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The SDK client under node: its median connect and call, in ms.
void BM_SdkReference(benchmark::State& state) {
  if (!HaveServer(state)) return;
  // QN_MCP_SDK_REFERENCE must be a string literal, since it is joined to its neighbours at compile
  // time. The numbers 10 and 500 equal the iteration counts of the connect and call benchmarks
  // above.
  const std::string command = "node '" QN_MCP_SDK_REFERENCE "' '" + NpmDir() + "' 10 500 2>/dev/null";
  double connect = -1, call = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // Both numbers must parse. If only the first did, connect is set back to -1, so that a partial
    // reading is skipped like a missing one.
    if (std::fscanf(pipe, "%lf %lf", &connect, &call) != 2) connect = -1;
    ::pclose(pipe);
  }
  if (connect < 0) {
    state.SkipWithError("node or the npm sdk package is missing");
    return;
  }
  // The script's numbers are taken as seconds: 0.002 is reported as 2 in call_p50_ms. The loop
  // does no work of its own and only passes the figure on, hence the single iteration.
  for (auto _ : state) state.SetIterationTime(call);
  state.counters["connect_ms"] = connect * 1e3;
  state.counters["call_p50_ms"] = call * 1e3;
}
BENCHMARK(BM_SdkReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::mcpmanager

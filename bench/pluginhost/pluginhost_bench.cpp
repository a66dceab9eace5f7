// Costs of the plug-in host, in a real container:
// - "pluginhost.invoke" of 1 KiB through an in-memory opener, against a
//   bare stateless call of a test actor that answers the same request with
//   the same bytes, in the same run (target: p50 at most 20 µs above it);
// - loading a 64 MiB artifact (read, hash, validate, register) against
//   `sha256sum` of the same file (target: at most 1.2 times as long).
// Run pinned to the cores the benchmarks use (taskset -c 4-14).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"

namespace quillnest::pluginhost {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kBareCall = "benchecho.echo";
constexpr std::size_t kPayload = 1024;
constexpr std::size_t kArtifact = 64u << 20;

// Every artifact opens as an instance that answers with the payload.
class InMemoryOpener final : public ArtifactOpener {
 public:
  // The arguments are ignored, so neither the path nor the "subprocess" isolation named by
  // LoadReq() starts anything here. What an invoke through the host then costs is the host's own
  // work plus one copy of the payload.
  zb::Result<OpenedArtifact> Open(const domain::PluginAbi&, const std::string&, const std::string&, const std::string&,
                                  const std::set<std::string>&, std::string_view) override {
    OpenedArtifact out;
    out.invoke = [](const wc::ContextPtr&, std::string_view, std::string_view payload) -> zb::Result<std::string> {
      return std::string(payload);
    };
    return out;
  }
};

// A stateless actor answering the invocation request with its payload.
class Echo final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // The request is taken by value so that its payload can be moved into the reply instead of
    // copied.
    return ctx->Register(kBareCall, [](const wa::PureContextPtr&, domain::PluginInvokeReq req) {
      return domain::PluginInvokeResp{std::move(req.Payload)};
    });
  }
};

// The id also serves as name and namespace, so loads under different ids differ in all three. The
// one callable is "echo", which Calls() must name in its requests.
domain::PluginArtifactLoadReq LoadReq(const std::string& id, const std::string& path) {
  domain::PluginArtifactLoadReq r;
  r.Manifest.ID = id;
  r.Manifest.Name = id;
  r.Manifest.Version = "1";
  r.Manifest.Runtime = "native";
  r.Manifest.ProtocolVersion = 2;
  r.Manifest.Namespace = id;
  domain::AppCallableDescriptor echo;
  echo.ID = "echo";
  echo.RequestSchema = "Req";
  echo.ResponseSchema = "Resp";
  r.Manifest.Callables.push_back(echo);
  r.Abi.Name = "abi";
  r.Abi.Version = 1;
  r.Abi.Encoding = "binarycodec-v1";
  r.Abi.InvokeSymbol = "PluginInvoke";
  r.Abi.ContractVersion = "1";
  r.Abi.Isolation = "subprocess";
  r.Abi.TrustClass = "first_party";
  r.Abi.Signer = "bench";
  r.ArtifactPath = path;
  return r;
}

// The running container that the benchmarks share, built on the first Get(). The host is kept
// twice: as a pointer, for direct use of its Loader(), and as a reference, for calls that travel
// as messages.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  std::shared_ptr<Actor> host;
  wa::RefPtr host_ref;
  wa::RefPtr echo_ref;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      // The process id keeps runs at the same time apart, and the removal clears what an earlier
      // process with the same id may have left.
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-pluginhostbench-{}", ::getpid());
      std::filesystem::remove_all(e->dir);
      std::filesystem::create_directories(e->dir);
      std::ofstream(e->dir / "small.bin") << "small artifact";
      auto started = std::make_shared<wc::Signal>();
      // The root actor has no calls of its own. It is there to hand out its context, which Get()
      // needs to spawn the two actors under test.
      auto root = wendrel::app::WithRootActor([e, started] {
        auto r = std::make_shared<Root>();
        r->env = e;
        r->started = started;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) std::abort();
      e->app = *made;
      (void)started->WaitFor(std::chrono::seconds(30));
      Options o;
      o.store = persist::PersistConfig{.Backend = "fs", .DataDir = e->dir.string(), .Prefix = std::string(kStoreName)};
      o.opener = std::make_shared<InMemoryOpener>();
      e->host = std::make_shared<Actor>(o);
      // The factory returns the host made above rather than a new one, so the Loader() polled
      // below belongs to the actor that was spawned.
      auto host = e->root->Spawn(wa::Props([h = e->host] { return h; }), "pluginhost");
      auto echo = e->root->Spawn(wa::Props([] { return std::make_shared<Echo>(); }), "benchecho");
      if (!host || !echo) std::abort();
      e->host_ref = *host;
      e->echo_ref = *echo;
      // The loader is null until the host has set it up. This polls for up to 1000 rounds of 10
      // ms, about 10 s, before giving up.
      for (int i = 0; i < 1000 && e->host->Loader() == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (e->host->Loader() == nullptr) std::abort();
      // Loads the plug-in that BM_PluginInvoke1KiB calls: the id "echo" must equal the request ID
      // set in Calls().
      if (!e->host->Loader()->Load(e->root->Lifecycle(), LoadReq("echo", (e->dir / "small.bin").string())))
        std::abort();
      // A spawned actor answers once its start has registered its call.
      domain::PluginInvokeReq probe;
      // The probe needs the full payload size, as Call() counts a reply of another length as a
      // failure. ID and callable can stay empty because Echo reads the payload alone.
      probe.Payload = zs::Bytes(std::string(kPayload, 'p'));
      bool up = false;
      for (int i = 0; i < 1000 && !up; ++i) {
        up = e->Call(e->echo_ref, kBareCall, probe);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!up) std::abort();
      return e;
    }();
    return *env;
  }

  // One call as the administrator, as a client's would arrive; its reply.
  bool Call(const wa::RefPtr& target, std::string_view call_id, const domain::PluginInvokeReq& req) {
    // Built on the first call and then reused, so the timed calls don't pay for making the
    // headers.
    static const std::vector<wendrel::message::Headers> admin{
        {{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    wa::CallPtr call = app->InvokeAsCaller(nullptr, target, call_id, zs::Any(req), admin);
    if (!call) return false;
    zb::Result<zs::Any> r = call->Recv();
    // An error and a reply of another type both end as null here, and so as false.
    const domain::PluginInvokeResp* resp = r ? r->Get<domain::PluginInvokeResp>() : nullptr;
    // Compares the length and not the bytes, which keeps the check from adding to the measured
    // time.
    return resp != nullptr && resp->Payload.size() == kPayload;
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    std::shared_ptr<wc::Signal> started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      // Must come before the notify: Get() uses this context as soon as its wait ends.
      env->root = ctx;
      started->Notify();
      return {};
    }
  };
};

// Times each call and reports the median as "p50_us".
void Calls(benchmark::State& state, const wa::RefPtr& target, std::string_view call_id) {
  Env& env = Env::Get();
  domain::PluginInvokeReq req;
  req.ID = "echo";
  req.Callable = "echo";
  req.Payload = zs::Bytes(std::string(kPayload, 'p'));
  std::vector<double> us;
  for (auto _ : state) {
    // The measured span covers all of Call(), with the wrapping of the request and the check of
    // the reply, alike for both targets.
    const auto start = std::chrono::steady_clock::now();
    if (!env.Call(target, call_id, req)) {
      state.SkipWithError("a call failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Puts the median in place without a full sort, leaving the samples reordered. With 20000
  // samples it is index 10000, the upper of the two middle ones.
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

// The container starts while the argument is evaluated, before the timed loop in Calls() begins.
void BM_BareStatelessCall(benchmark::State& state) { Calls(state, Env::Get().echo_ref, kBareCall); }
BENCHMARK(BM_BareStatelessCall)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// Same loop and payload as the bare call, so the difference between the two medians is what the
// host adds.
void BM_PluginInvoke1KiB(benchmark::State& state) { Calls(state, Env::Get().host_ref, kCallInvoke); }
BENCHMARK(BM_PluginInvoke1KiB)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// Writes the file on first use and returns its path. Loading and sha256sum therefore read the same
// bytes, whichever runs first.
std::string BigArtifact() {
  Env& env = Env::Get();
  const std::filesystem::path path = env.dir / "big.bin";
  if (!std::filesystem::exists(path)) {
    std::string block(1 << 20, '\0');
    // Fills the block with varied bytes, keeping the low 8 bits of each shifted product: i = 0
    // gives 0, i = 1 gives 2654435761 >> 13 = 324027, stored as byte 187.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(path, std::ios::binary);
    // 64 MiB / 1 MiB = 64 writes of the same block. The size must stay a multiple of the block, or
    // the division would drop the rest.
    for (std::size_t i = 0; i < kArtifact / block.size(); ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path.string();
}

void BM_Load64MiB(benchmark::State& state) {
  Env& env = Env::Get();
  // Fetched before the loop so that writing the file is not timed.
  const std::string path = BigArtifact();
  int n = 0;
  for (auto _ : state) {
    // Each round loads under a new id, big0 to big9 over the ten iterations.
    const std::string id = fmt::format("big{}", n++);
    if (!env.host->Loader()->Load(env.root->Lifecycle(), LoadReq(id, path))) {
      state.SkipWithError("the load failed");
      return;
    }
    // Unloading keeps the artifacts from piling up in the host, and is left out of the time
    // compared with sha256sum.
    state.PauseTiming();
    (void)env.host->Loader()->Unload(env.root->Lifecycle(), {id, "", ""});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kArtifact));
}
BENCHMARK(BM_Load64MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

// Each round also pays for starting a shell and the sha256sum process, small beside hashing 64
// MiB.
void BM_Sha256sum64MiB(benchmark::State& state) {
  const std::string command = fmt::format("sha256sum '{}' > /dev/null", BigArtifact());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kArtifact));
}
BENCHMARK(BM_Sha256sum64MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quillnest::pluginhost

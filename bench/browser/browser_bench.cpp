// Costs of page use through the browser registry in a real container, with
// the Chromium window operator (headless Debian chromium over the DevTools
// pipe) on a loopback page of 2,000 elements an agent can act on, beside
// playwright-core (the page's devDependency) driving the same chromium in
// the same run:
// - "browsermanager.use" "observe" (target: at most 400 ms, and at most 1.5
//   times the reference);
// - the reference: the operator's observation script evaluated through
//   playwright-core, then a PNG screenshot ("BM_PlaywrightReference").
// Both report their median as "p50_ms". Skipped when chromium, node or the
// page's npm packages are missing.
#include <benchmark/benchmark.h>
#include <signal.h>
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
#include "pkg/actor/browserinstance/browserinstance.h"
#include "pkg/actor/browserinstance/operator/operator.h"
#include "pkg/actor/browsermanager/browsermanager.h"
#include "pkg/browser/chromium/chromium.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::browsermanager {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace bi = quillnest::browserinstance;

constexpr int kElements = 2000;

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json =
      v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : zarvo::transport::MarshalJSON(v).value_or("{}");
  T out{};
  (void)zarvo::transport::UnmarshalJSON(json, out);
  return out;
}

double Median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// The loopback page, served by the reference script under node until the
// program ends.
struct Page {
  std::string url;
  pid_t pid = 0;

  static Page& Get() {
    static Page* page = [] {
      auto* p = new Page();
      if (FILE* pipe = ::popen("node '" QN_BROWSER_REFERENCE "' serve", "r")) {
        int port = 0, pid = 0;
        if (std::fscanf(pipe, "%d %d", &port, &pid) == 2) {
          p->url = fmt::format("http://127.0.0.1:{}/", port);
          p->pid = static_cast<pid_t>(pid);
        }
        // The server keeps running; its pipe is left open to the end.
      }
      std::atexit([] {
        if (Page::Get().pid > 0) ::kill(Page::Get().pid, SIGTERM);
      });
      return p;
    }();
    return *page;
  }
};

// One registry with the Chromium operator installed, its profiles and store
// in a temporary folder, in a container that lives to the end of the
// program.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr registry;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-browserbench-{}", ::getpid());
      std::filesystem::remove_all(e->dir);
      std::filesystem::create_directories(e->dir);
      bi::SetWindowOperator(std::make_shared<chromium::Operator>(
          chromium::Options{.data_dir = e->dir.string(), .binary = {}, .force_headless = true}));
      Options o;
      o.store =
          persist::PersistConfig{.Backend = "fs", .DataDir = e->dir.string(), .Prefix = std::string(kStorePrefix)};
      o.instance_factory = [](const domain::BrowserInstanceConfig& cfg) { return bi::NewActor(cfg); };
      auto root = wendrel::app::WithRootActor([o] {
        auto r = std::make_shared<Root>();
        r->options = o;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) {
        std::fprintf(stderr, "browser bench: the container did not start: %s\n", made.error().Text().c_str());
        std::abort();
      }
      e->app = *made;
      for (int i = 0; i < 3000 && !e->registry; ++i) {
        e->registry = e->app->LookupService(kServiceName);
        if (!e->registry) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!e->registry) {
        std::fprintf(stderr, "browser bench: the service \"browsermanager\" did not start\n");
        std::abort();
      }
      return e;
    }();
    return *env;
  }

  std::optional<zs::Any> Call(std::string_view call_id, const zs::Any& payload, std::string* error = nullptr) {
    std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v =
        app->InvokeAsCaller(nullptr, registry, call_id, payload, admin)->Final(wendrel::concurrency::Background());
    if (!v) {
      if (error) *error = v.error().Text();
      return std::nullopt;
    }
    return *v;
  }

  class Root final : public wa::Base {
   public:
    Options options;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      const Options o = options;
      auto made = ctx->Spawn(wa::Props([o] { return std::make_shared<browsermanager::Actor>(o); }), "browsermanager");
      if (!made) return zb::Fail(made.error());
      return {};
    }
  };
};

bool HaveChromium(benchmark::State& state) {
  if (!std::filesystem::exists(chromium::kDefaultBinary)) {
    state.SkipWithError("chromium is missing: run scripts/setup.sh");
    return false;
  }
  if (Page::Get().url.empty()) {
    state.SkipWithError("node did not serve the page");
    return false;
  }
  return true;
}

void BM_UseObserve2000(benchmark::State& state) {
  if (!HaveChromium(state)) return;
  Env& env = Env::Get();
  const std::string url = Page::Get().url;
  static const bool ready = [&env, url] {
    auto created = env.Call(
        kCallCreate,
        domain::BrowserManagerCreateReq{.Name = "bench", .URL = url, .Proxy = {}, .ProxyMode = {}, .Hidden = true});
    if (!created) return false;
    // A window of its own (hidden): the operator then holds a live page
    // for the instance, which page use drives.
    domain::BrowserInstanceConfig cfg = As<domain::BrowserManagerAsyncResult>(*created).Instance.Config;
    // The child is spawned in the background: a cookie export answers once
    // it lives, so that the change below reaches it.
    for (int i = 0; i < 300; ++i) {
      if (env.Call(kCallExportCookies, domain::BrowserManagerExportCookiesReq{.ID = cfg.ID})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cfg.Mode = "window";
    cfg.Open = false;
    cfg.Hidden = true;
    std::string error;
    if (!env.Call(kCallUpdate, domain::BrowserManagerUpdateReq{.ID = cfg.ID, .Config = cfg}, &error) ||
        !env.Call(kCallOpen, domain::BrowserManagerOpenReq{.ID = cfg.ID}, &error)) {
      std::fprintf(stderr, "browser bench: update and open: %s\n", error.c_str());
      return false;
    }
    domain::BrowserUseReq go;
    go.InstanceID = "bench";
    go.Action = "navigate";
    go.URL = url;
    std::string said;
    for (int i = 0; i < 300; ++i) {
      std::string error;
      auto r = env.Call(kCallUse, go, &error);
      const auto resp = r ? As<domain::BrowserUseResp>(*r) : domain::BrowserUseResp{};
      if (resp.Success) return true;
      said = error + resp.ErrorCode + " " + resp.Message;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "browser bench: navigate: %s\n", said.c_str());
    return false;
  }();
  if (!ready) {
    state.SkipWithError("the instance did not show the page");
    return;
  }
  domain::BrowserUseReq observe;
  observe.InstanceID = "bench";
  observe.Action = "observe";
  std::vector<double> times;
  std::size_t elements = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    auto r = env.Call(kCallUse, observe, &error);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto resp = r ? As<domain::BrowserUseResp>(*r) : domain::BrowserUseResp{};
    if (!resp.Success || !resp.Observation) {
      state.SkipWithError(("observe failed: " + error + resp.Message).c_str());
      return;
    }
    elements = resp.Observation->Elements.size();
    state.SetIterationTime(s);
    times.push_back(s);
  }
  state.counters["p50_ms"] = Median(times) * 1e3;
  state.counters["elements"] = static_cast<double>(elements);
  if (elements != kElements) state.SkipWithError("the page did not show all its elements");
}
BENCHMARK(BM_UseObserve2000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_PlaywrightReference(benchmark::State& state) {
  if (!HaveChromium(state)) return;
  const std::string command = fmt::format("node '{}' measure '{}' '{}' '{}' 20 2>/dev/null", QN_BROWSER_REFERENCE,
                                          QN_PLAYWRIGHT_DIR, chromium::kDefaultBinary, Page::Get().url);
  double seconds = -1, elements = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %lf", &seconds, &elements) != 2) seconds = -1;
    ::pclose(pipe);
  }
  if (seconds < 0) {
    state.SkipWithError("node or playwright-core (web/node_modules) is missing");
    return;
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["p50_ms"] = seconds * 1e3;
  state.counters["elements"] = elements;
}
BENCHMARK(BM_PlaywrightReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::browsermanager

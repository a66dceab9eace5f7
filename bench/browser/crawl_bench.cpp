// Costs of crawling through the crawler and the browser registry in a real
// container, with the Chromium window operator (headless Debian chromium
// over the DevTools pipe), on 200 linked loopback pages:
// - "BM_Crawl200": a crawl of the 200 pages at rate 0, from "crawl.start"
//   to "done" (target: at most 1.5 times the reference);
// - "BM_PlaywrightCrawlReference": playwright-core (the page's
//   devDependency) driving the same chromium through the same
//   navigate-and-evaluate loop;
// - "BM_SaveProgressWith5000Results": one page's progress recorded and
//   saved, as the engine does after each visit, on a task that holds 5,000
//   results (target: at most 5 ms);
// - "BM_UpdateCallWith5000Results": the same through the internal call
//   "crawl.update", whose answer is the whole task.
// Each reports "p50_ms" (the crawls their one run). Skipped when chromium,
// node or the page's npm packages are missing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/browserinstance/browserinstance.h"
#include "pkg/actor/browserinstance/operator/operator.h"
#include "pkg/actor/browsermanager/browsermanager.h"
#include "pkg/actor/crawl/crawl.h"
#include "pkg/browser/chromium/chromium.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::crawl {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace bi = quillnest::browserinstance;

// Serves twice: SeedStore puts it at the front of its store keys, and Root gives the crawler this
// same id. It is fixed here because the keys are written before the actor exists; with a generated
// id the crawler would not be looking under the seeded keys. It must stay parseable as an actor
// id, since Root dereferences the parse result.
constexpr std::string_view kCrawlID = "0123456789abcdef0123456789abcde2";
constexpr int kPages = 200;
// Has to be a multiple of kResultChunk, because SeedStore saves a chunk when it is full and at no
// other time.
constexpr int kStoredResults = 5000;

// Takes the answer as a T when it already is one; otherwise goes through JSON, using raw bytes as
// the JSON text and marshalling anything else. A failed decode gives no error but whatever T held
// by then, normally its defaults, so callers must check the fields they rely on.
template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json =
      v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : zarvo::transport::MarshalJSON(v).value_or("{}");
  T out{};
  (void)zarvo::transport::UnmarshalJSON(json, out);
  return out;
}

// Takes a copy, so sorting leaves the caller's samples in run order. An even count gives the upper
// of the two middle values, not their mean: 200 samples give index 100, the 101st smallest.
double Median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// The stored index as the crawler reads it.
struct StoredIndex {
  std::vector<std::string> IDs;
  std::int64_t NextID = 0;
};
// The JSON names are the contract with the crawler, not the C++ names; a changed tag would make
// the seeded index unreadable to it.
ZARVO_RECORD(StoredIndex, "bench", ZARVO_FIELD(IDs, "IDs", R"(json:"task_ids")"),
             ZARVO_FIELD(NextID, "NextID", R"(json:"next_id")"));
struct StoredChunk {
  std::vector<domain::BrowserCrawlPageResult> Results;
};
ZARVO_RECORD(StoredChunk, "bench", ZARVO_FIELD(Results, "Results", R"(json:"results")"));

// The loopback site, served by the reference script until the program ends.
struct Site {
  std::string url;
  pid_t pid = 0;
  // Starts the server on first use and reads its port and pid from the pipe. If node fails or
  // prints something else, url stays empty, which HaveChromium turns into a skip. The pipe is
  // never closed, because pclose would wait for the server to exit.
  static Site& Get() {
    static Site* site = [] {
      auto* s = new Site();
      if (FILE* pipe = ::popen("node '" QN_CRAWL_REFERENCE "' serve", "r")) {
        int port = 0, pid = 0;
        if (std::fscanf(pipe, "%d %d", &port, &pid) == 2) {
          s->url = fmt::format("http://127.0.0.1:{}/p0", port);
          s->pid = static_cast<pid_t>(pid);
        }
      }
      std::atexit([] {
        // The pid is the one the script printed, not that of the shell popen started. The check
        // matters: kill with pid 0 would signal this program's whole process group.
        if (Site::Get().pid > 0) ::kill(Site::Get().pid, SIGTERM);
      });
      return s;
    }();
    return *site;
  }
};

// A stored task "crawl-0" waiting at a login wall (so no engine runs it)
// with 5,000 results, written before the crawler starts.
void SeedStore(const std::filesystem::path& dir) {
  auto store = persist::New(
      persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = std::string(kStorePrefix)});
  if (!store) std::abort();
  Config cfg;
  cfg.Seeds = {"http://127.0.0.1:1/"};
  // 6,000 pages, above the 5,000 stored here plus the 200 and 50 visits that the two progress
  // benchmarks add in one pass.
  cfg.MaxPages = kStoredResults + 1000;
  Task t = NewTask("crawl-0", cfg);
  t.State = std::string(kStateAwaitingLogin);
  // The list is optional and must exist before the loop pushes through it.
  t.CrawledURLs.emplace();
  StoredChunk chunk;
  for (int i = 0; i < kStoredResults; ++i) {
    const std::string url = fmt::format("http://127.0.0.1:1/page/{}", i);
    t.CrawledURLs->push_back(url);
    // These are the addresses BM_SaveProgressWith5000Results later visits, so its pages 0 to 199
    // are ones the task already has waiting.
    t.Frontier.push_back(url + "/next");
    domain::BrowserCrawlPageResult r;
    r.URL = url;
    r.Title = fmt::format("Page {}", i);
    r.Text = "A heading of a page that a crawl visited";
    r.Links = {url + "/a", url + "/b", url + "/c", url + "/d"};
    chunk.Results.push_back(std::move(r));
    // The key's number is the chunk's index. With a chunk size of 100, for example, i = 99 would
    // save chunk 0 and i = 199 chunk 1.
    if (chunk.Results.size() == kResultChunk) {
      (void)(*store)->Save(fmt::format("{}-crawl-0-results-{}", kCrawlID, i / kResultChunk), chunk);
      chunk.Results.clear();
    }
  }
  t.AlignDepths();
  (void)(*store)->Save(fmt::format("{}-crawl-0", kCrawlID), t);
  (void)(*store)->Save(kCrawlID, StoredIndex{{"crawl-0"}, 1});
}

// The container shared by the crawl and both progress benchmarks, built on first use and never
// freed. Since they share one crawler and one store, what one benchmark records is still there for
// the next.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr crawl;
  std::shared_ptr<quillnest::crawl::Actor> actor;  // the crawler the container runs

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-crawlbench-{}", ::getpid());
      // A folder left by an earlier process with the same pid would otherwise mix its tasks with
      // the seeded ones.
      std::filesystem::remove_all(e->dir);
      std::filesystem::create_directories(e->dir);
      SeedStore(e->dir);
      bi::SetWindowOperator(std::make_shared<chromium::Operator>(
          chromium::Options{.data_dir = (e->dir / "browsers").string(), .binary = {}, .force_headless = true}));
      // Capturing the raw pointer is sound because Env is never deleted; through it the spawn in
      // Root fills in the actor field.
      auto root = wendrel::app::WithRootActor([e] {
        auto r = std::make_shared<Root>();
        r->dir = e->dir;
        r->made = &e->actor;
        return r;
      });
      auto made = bench::RunInBackground({root, bench::WithoutLogs()});
      if (!made) {
        std::fprintf(stderr, "crawl bench: the container did not start: %s\n", made.error().Text().c_str());
        std::abort();
      }
      e->app = *made;
      // Waits up to 3,000 times 10 ms, about 30 seconds, for the service name to resolve.
      for (int i = 0; i < 3000 && !e->crawl; ++i) {
        e->crawl = e->app->LookupService(kServiceName);
        if (!e->crawl) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!e->crawl) std::abort();
      return e;
    }();
    return *env;
  }

  // Sends the call with the admin role and blocks until the final answer. A failure becomes
  // nullopt and its text is dropped, so benchmarks can say which call failed but not why.
  std::optional<zs::Any> Call(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v =
        app->InvokeAsCaller(nullptr, crawl, call_id, payload, admin)->Final(wendrel::concurrency::Background());
    if (!v) return std::nullopt;
    return *v;
  }

  class Root final : public wa::Base {
   public:
    std::filesystem::path dir;
    std::shared_ptr<quillnest::crawl::Actor>* made = nullptr;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      browsermanager::Options bm;
      bm.store = persist::PersistConfig{
          .Backend = "fs", .DataDir = dir.string(), .Prefix = std::string(browsermanager::kStorePrefix)};
      bm.instance_factory = [](const domain::BrowserInstanceConfig& cfg) { return bi::NewActor(cfg); };
      Options o;
      // Both stores share one folder. The unqualified kStorePrefix is the crawler's, and must be
      // the one SeedStore wrote with.
      o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = std::string(kStorePrefix)};
      auto m = ctx->Spawn(wa::Props([bm] { return std::make_shared<browsermanager::Actor>(bm); }), "browsermanager");
      if (!m) return zb::Fail(m.error());
      // The factory keeps a copy of the pointer rather than of this, and stores every actor it
      // makes, so a later run of the factory would replace the one benchmarks call directly.
      auto c = ctx->Spawn(wa::Props([o, made = made] {
                            auto a = std::make_shared<quillnest::crawl::Actor>(o);
                            *made = a;
                            return a;
                          }).WithID(*wendrel::id::Parse(kCrawlID)),
                          "crawl");
      if (!c) return zb::Fail(c.error());
      return {};
    }
  };
};

// On false the state is already marked as skipped and the caller must return. The binary is
// checked first, so node is not started when chromium is missing. The two progress benchmarks do
// not ask, as they load no page.
bool HaveChromium(benchmark::State& state) {
  if (!std::filesystem::exists(chromium::kDefaultBinary)) {
    state.SkipWithError("chromium is missing: run scripts/setup.sh");
    return false;
  }
  if (Site::Get().url.empty()) {
    state.SkipWithError("node did not serve the site");
    return false;
  }
  return true;
}

void BM_Crawl200(benchmark::State& state) {
  if (!HaveChromium(state)) return;
  Env& env = Env::Get();
  for (auto _ : state) {
    domain::BrowserCrawlStartReq req;
    req.Config.emplace();
    req.Config->Seeds = {Site::Get().url};
    req.Config->MaxPages = kPages;
    req.Config->SameDomain = true;
    // The container is already up by now, so its start is not part of the time.
    const auto start = std::chrono::steady_clock::now();
    auto started = env.Call(kCallStart, req);
    if (!started) {
      state.SkipWithError("crawl.start failed");
      return;
    }
    const std::string id = As<domain::BrowserCrawlStartResp>(*started).TaskID;
    domain::BrowserCrawlStatusReq status;
    status.TaskID = id;
    domain::BrowserCrawlStatusResp now;
    while (true) {
      auto got = env.Call(kCallStatus, status);
      // A failed status call becomes a default response instead of a retry; the check after the
      // loop then judges it.
      now = got ? As<domain::BrowserCrawlStatusResp>(*got) : domain::BrowserCrawlStatusResp{};
      if (now.State != "running") break;
      // Polling can add about 5 ms to the whole crawl, or 0.025 ms per page over 200 pages.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The count must match exactly, or a crawl that stopped early would pass for a fast one.
    if (now.State != "done" || now.Crawled != kPages) {
      state.SkipWithError(
          fmt::format("the crawl ended {} after {} pages: {}", now.State, now.Crawled, now.Error).c_str());
      return;
    }
    state.SetIterationTime(s);
    state.counters["p50_ms"] = s * 1e3;
    state.counters["per_page_ms"] = s * 1e3 / kPages;
  }
}
BENCHMARK(BM_Crawl200)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlaywrightCrawlReference(benchmark::State& state) {
  if (!HaveChromium(state)) return;
  // The paths stand in single quotes for the shell, so none may contain one. Passing kPages keeps
  // both crawls the same length.
  const std::string command = fmt::format("node '{}' measure '{}' '{}' '{}' {} 2>/dev/null", QN_CRAWL_REFERENCE,
                                          QN_PLAYWRIGHT_DIR, chromium::kDefaultBinary, Site::Get().url, kPages);
  // Negative means no figure: it survives a failed popen and is set again when the output does not
  // parse.
  double seconds = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
    ::pclose(pipe);
  }
  if (seconds < 0) {
    state.SkipWithError("node or playwright-core (web/node_modules) is missing");
    return;
  }
  // The work is already done; the loop just hands over the time the script printed.
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["p50_ms"] = seconds * 1e3;
  state.counters["per_page_ms"] = seconds * 1e3 / kPages;
}
BENCHMARK(BM_PlaywrightCrawlReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Calls the crawler object directly, so no message passing is in the time, unlike
// BM_UpdateCallWith5000Results.
void BM_SaveProgressWith5000Results(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> times;
  int n = 0;
  for (auto _ : state) {
    const std::string url = fmt::format("http://127.0.0.1:1/page/{}/next", n++);
    domain::BrowserCrawlPageResult page;
    page.URL = url;
    page.Title = "A page";
    page.Text = "A heading of a page that a crawl visited";
    page.Links = {url + "/a", url + "/b"};
    // Copied before the clock starts, to keep the copy out of the measurement.
    const std::vector<std::string> links = page.Links;
    const auto start = std::chrono::steady_clock::now();
    if (!env.actor->RecordVisit("crawl-0", url, links, -1, page)) {
      state.SkipWithError("the progress was not saved");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    times.push_back(s);
  }
  state.counters["p50_ms"] = Median(times) * 1e3;
}
BENCHMARK(BM_SaveProgressWith5000Results)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Measures the whole trip through the container, including the answer, which is then discarded.
// When both progress benchmarks run, this one starts on a task already grown by the other's
// visits.
void BM_UpdateCallWith5000Results(benchmark::State& state) {
  Env& env = Env::Get();
  std::vector<double> times;
  int n = 0;
  for (auto _ : state) {
    UpdateReq req;
    req.ID = "crawl-0";
    req.CrawledURL = fmt::format("http://127.0.0.1:1/page/{}/next/next", n++);
    // n has already moved on: the first round crawls page/0/next/next and discovers new/1. Both
    // addresses are new in each round of a pass.
    req.Discovered = {"http://127.0.0.1:1/new/" + std::to_string(n)};
    const auto start = std::chrono::steady_clock::now();
    if (!env.Call(kCallUpdate, req)) {
      state.SkipWithError("crawl.update failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    times.push_back(s);
  }
  state.counters["p50_ms"] = Median(times) * 1e3;
}
BENCHMARK(BM_UpdateCallWith5000Results)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::crawl

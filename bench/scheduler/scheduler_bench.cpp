// Costs of the scheduler service, in a real container:
// - loading and arming 10,000 persisted cron entries as the service starts
//   (target: 250 ms), beside a plain LoadOrZero of the same document;
// - on the real clock, how late "project.execute_timer_card" of 10,000
//   cron entries due in the same second reaches a recording project
//   (targets: p50 20 ms, p99 50 ms), beside the bare wheel callbacks of as
//   many nodes due in the same second. Cron texts have minutes as their
//   finest field, so this one waits for the next whole minute.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/scheduler/scheduler.h"
#include "pkg/persist/persist.h"
#include "pkg/timer/timer.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/call.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::scheduler {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using SysClock = std::chrono::system_clock;

// Builds JSON documents of 10,000 cron entries, then times how a scheduler actor starts on one,
// how a plain store load of the same shape compares, and how late due entries fire. One container,
// made on first use, serves the benchmarks that need actors: its root's context spawns the
// schedulers, and its project records arrivals. A scheduler run writes its document first, then
// spawns the actor under the id that names the file. The due time and the signal must be set
// before that spawn, because fires are recorded as soon as they arrive.
constexpr int kEntries = 10'000;
// Used twice: as the recording project's actor id and as the projectId of each entry. The two must
// agree, or the fires are not counted.
constexpr std::string_view kProject = "11111111111111111111111111111111";

// The stored document's shape, for the plain load beside the service's.
struct PlainSchedule {
  std::string Cron;
  std::string Expression;
  std::string Timezone;
  std::optional<bool> Enabled;
};
// The JSON keys here and in the two records below must match those that Document writes. It writes
// neither Expression nor AnchorAt.
ZARVO_RECORD(PlainSchedule, "schedbench", ZARVO_FIELD(Cron, "Cron", R"(json:"Cron,omitempty")"),
             ZARVO_FIELD(Expression, "Expression", R"(json:"Expression,omitempty")"),
             ZARVO_FIELD(Timezone, "Timezone", R"(json:"Timezone,omitempty")"),
             ZARVO_FIELD(Enabled, "Enabled", R"(json:"Enabled")"));
struct PlainEntry {
  std::string ProjectID;
  std::string CardID;
  PlainSchedule Schedule;
  std::string AnchorAt;
};
ZARVO_RECORD(PlainEntry, "schedbench", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"projectId")"),
             ZARVO_FIELD(CardID, "CardID", R"(json:"cardId")"), ZARVO_FIELD(Schedule, "Schedule", R"(json:"schedule")"),
             ZARVO_FIELD(AnchorAt, "AnchorAt", R"(json:"anchorAt,omitempty")"));
struct PlainState {
  std::vector<PlainEntry> Entries;
};
ZARVO_RECORD(PlainState, "schedbench", ZARVO_FIELD(Entries, "Entries", R"(json:"entries")"));

// `cron(i)` for entry i, all of the recording project.
template <class CronOf>
std::string Document(CronOf cron_of) {
  std::string out = R"({"entries":[)";
  for (int i = 0; i < kEntries; ++i) {
    if (i > 0) out += ',';
    auto [cron, zone] = cron_of(i);
    // The cron text and zone are pasted in unescaped, so they must hold no quotes or backslashes.
    // Doubled braces come out as single ones.
    out += fmt::format(
        R"({{"projectId":"{}","cardId":"scheduler:card-{}","schedule":{{"Cron":"{}","Timezone":"{}","Enabled":true}}}})",
        kProject, i, cron, zone);
  }
  return out + "]}";
}

// A running container whose root hands out its context, with a project
// that notes when each fire reaches it.
struct Env {
  std::filesystem::path dir;
  std::shared_ptr<wendrel::app::App> app;
  wa::ContextPtr root;
  // Makes each scheduler's spawn name unique. It is a plain int, so StartScheduler must not run on
  // two threads at once.
  int spawned = 0;

  std::mutex mu;
  SysClock::time_point due;           // guarded by mu
  std::vector<std::int64_t> late_ns;  // guarded by mu
  // The benchmark waits on its own local Signal while Record notifies this one, so the two must
  // share one state after the assignment.
  wendrel::concurrency::Signal all;   // replaced per run, under mu

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();  // lives to the end of the program, as the container does
      e->dir = std::filesystem::temp_directory_path() / fmt::format("qn-schedbench-{}", ::getpid());
      // Clears what an earlier process with the same pid may have left behind.
      std::filesystem::remove_all(e->dir);
      auto started = std::make_shared<wendrel::concurrency::Signal>();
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
      return e;
    }();
    return *env;
  }

  void Record() {
    // The time is read before the lock is taken, so waiting for the mutex does not count as
    // lateness.
    const auto now = SysClock::now();
    std::lock_guard lk(mu);
    late_ns.push_back((now - due).count());
    // Equality, not >=, makes one notification per run, even if more fires arrive later.
    if (static_cast<int>(late_ns.size()) == kEntries) all.Notify();
  }

  std::filesystem::path DocPath(const std::string& id) const { return dir / kStorePrefix / (id + ".json"); }
  void Write(const std::string& id, const std::string& doc) const {
    std::filesystem::create_directories(dir / kStorePrefix);
    // The temporary stream closes at the end of this statement, so the document is complete on
    // disk before a scheduler is spawned to read it.
    std::ofstream(DocPath(id), std::ios::binary) << doc;
  }

  // Starts a scheduler on the document written for `id`; answers once its
  // start (loading and arming included) is over.
  wa::RefPtr StartScheduler(const wendrel::id::ActorID& id) {
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = std::string(kStorePrefix)};
    // The id must be the one whose text named the file in Write, since that is the document this
    // scheduler is meant to load.
    auto ref = root->Spawn(wa::Props([o] { return std::make_shared<Actor>(o); }).WithID(id),
                           fmt::format("scheduler-{}", spawned++));
    if (!ref) return nullptr;
    // A call is served only after OnStart: an unknown key's refusal says
    // that the start is over.
    for (;;) {
      auto call =
          (*ref)->Invoke(root->Lifecycle(), kCallSetEnabled, domain::SchedulerSetEnabledReq{"none", "none", false});
      if (!call) return nullptr;
      auto answer = (*call)->Final(root->Lifecycle());
      if (!answer && answer.error().Text().find("entry not found") != std::string::npos) return *ref;
    }
  }

  class Root final : public wa::Base {
   public:
    Env* env = nullptr;
    std::shared_ptr<wendrel::concurrency::Signal> started;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      // Set before started is notified, so Get returns an Env whose root can already spawn actors.
      env->root = ctx;
      wa::Props project([e = env] {
        auto p = std::make_shared<Project>();
        p->env = e;
        return p;
      });
      if (auto made = ctx->Spawn(project.WithID(*wendrel::id::Parse(kProject)), "project"); !made) {
        return zb::Fail(made.error());
      }
      started->Notify();
      return {};
    }
  };
  class Project final : public wa::Base {
   public:
    Env* env = nullptr;
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      return ctx->Register(kCallExecuteTimerCard,
                           [e = env](const wa::PureContextPtr&, domain::ProjectExecuteTimerCardReq) -> zb::Status {
                             // The request itself is ignored: only its arrival time matters here.
                             // Env is never deleted, so the raw pointer stays valid.
                             e->Record();
                             return {};
                           });
    }
  };
};

void BM_StartLoadsAndArms10k(benchmark::State& state) {
  Env& env = Env::Get();
  const char* zones[] = {"UTC", "America/New_York", "Europe/Berlin", "Asia/Tokyo"};
  const std::string doc = Document([&](int i) {
    // Minute and hour repeat together every 120 entries (the least common multiple of 60 and 24),
    // and so does the zone, so there are 120 distinct schedules. Entry 61 gives "1 13 * * *" in
    // America/New_York.
    return std::pair{fmt::format("{} {} * * *", i % 60, i % 24), std::string(zones[i % 4])};
  });
  for (auto _ : state) {
    // A fresh id each time gives every iteration its own document and actor.
    const wendrel::id::ActorID id = env.root->NewID();
    env.Write(id.String(), doc);
    const auto start = std::chrono::steady_clock::now();
    wa::RefPtr ref = env.StartScheduler(id);
    const auto end = std::chrono::steady_clock::now();
    if (!ref) state.SkipWithError("the scheduler did not start");
    // Only the spawn and the wait for its start are reported; writing the document and destroying
    // the actor stay outside.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (ref) (void)env.root->Destroy(ref);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_PlainLoadOrZero10k(benchmark::State& state) {
  Env& env = Env::Get();
  const std::string doc = Document([](int i) { return std::pair{fmt::format("{} {} * * *", i % 60, i % 24), "UTC"}; });
  env.Write("plain", doc);
  auto store = persist::New({.Backend = "fs", .DataDir = env.dir.string(), .Prefix = std::string(kStorePrefix)});
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    // Declared inside the loop, so each load fills an empty state.
    PlainState s;
    if (!persist::LoadOrZero(**store, "plain", s)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void Percentiles(benchmark::State& state, std::vector<std::int64_t> late_ns) {
  std::sort(late_ns.begin(), late_ns.end());
  // The list must not be empty. With 10,000 sorted values the indexes are 5,000 and 9,900; the
  // values are taken as nanoseconds, so 1e6 gives milliseconds.
  state.counters["p50_ms"] = static_cast<double>(late_ns[late_ns.size() / 2]) / 1e6;
  state.counters["p99_ms"] = static_cast<double>(late_ns[late_ns.size() * 99 / 100]) / 1e6;
}

void BM_FireReachesProjectRealClock(benchmark::State& state) {
  Env& env = Env::Get();
  for (auto _ : state) {
    // The next whole minute at least 2 s ahead, in UTC.
    const auto due = std::chrono::ceil<std::chrono::minutes>(SysClock::now() + std::chrono::seconds(2));
    // The system clock counts from midnight UTC, so the remainder is the UTC time of day. At
    // 10:14:58.5 the due time is 10:16:00, which gives hour 10, minute 16 and the cron text "16 10
    // * * *".
    const auto since_day = due.time_since_epoch() % std::chrono::hours(24);
    const int hour = static_cast<int>(since_day / std::chrono::hours(1));
    const int minute = static_cast<int>((since_day % std::chrono::hours(1)) / std::chrono::minutes(1));
    const std::string doc = Document([&](int) {
      return std::pair{fmt::format("{} {} * * *", minute, hour), std::string("UTC")};
    });
    wendrel::concurrency::Signal all;
    {
      // Done before the scheduler starts, so no fire of this run is measured against an old due
      // time. Clearing also drops arrivals that schedulers of earlier benchmarks may have caused.
      std::lock_guard lk(env.mu);
      env.due = due;
      env.late_ns.clear();
      env.late_ns.reserve(kEntries);
      env.all = all;
    }
    const wendrel::id::ActorID id = env.root->NewID();
    env.Write(id.String(), doc);
    wa::RefPtr ref = env.StartScheduler(id);
    if (!ref) state.SkipWithError("the scheduler did not start");
    // The due minute is at most 62 s ahead of the time it was computed, which leaves about 28 s
    // for late fires.
    if (!all.WaitFor(std::chrono::seconds(90))) {
      std::lock_guard lk(env.mu);
      // Static, so the text outlives this block.
      static std::string why;
      why = fmt::format("{} of {} fires reached the project", env.late_ns.size(), kEntries);
      state.SkipWithError(why.c_str());
    }
    if (ref) (void)env.root->Destroy(ref);
    std::vector<std::int64_t> late;
    {
      std::lock_guard lk(env.mu);
      // Copied under the lock, as fires may still be arriving; sorting then needs no lock.
      late = env.late_ns;
    }
    if (!late.empty()) Percentiles(state, std::move(late));
  }
}

// The floor: the wheel's own callbacks for as many nodes due in one second.
void BM_BareWheelCallbacksRealClock(benchmark::State& state) {
  for (auto _ : state) {
    timer::TimeWheel wheel;
    wheel.Start();
    timer::TimeHandler handler = wheel.NewHandler();
    // Between one and two seconds ahead, the time left to register all the nodes. At 10:14:30.2
    // this is 10:14:32, so second is 32.
    const auto due = std::chrono::ceil<std::chrono::seconds>(SysClock::now()) + std::chrono::seconds(1);
    const auto second = static_cast<int>((due.time_since_epoch() / std::chrono::seconds(1)) % 60);
    auto late_ns = std::make_shared<std::vector<std::int64_t>>(kEntries);
    auto count = std::make_shared<std::atomic<int>>(0);
    wendrel::concurrency::Signal all;
    for (int i = 0; i < kEntries; ++i) {
      auto made = handler.Cron(second, -1, -1, -1, -1, nullptr,
                               [late_ns, count, due, all](timer::TimeNoder) {
                                 // The counter hands each callback its own slot, so callbacks
                                 // running in parallel never write the same element. The vector
                                 // and counter are shared pointers, so a callback that outlasts
                                 // the iteration still has them.
                                 const int k = count->fetch_add(1);
                                 if (k < kEntries) (*late_ns)[k] = (SysClock::now() - due).count();
                                 if (k + 1 == kEntries) all.Notify();
                               },
                               {timer::WithLocation(timer::Location::UTC())});
      if (!made) state.SkipWithError(made.error().Text().c_str());
    }
    if (!all.WaitFor(std::chrono::seconds(10))) state.SkipWithError("callbacks did not all run");
    handler.DelTimer();
    wheel.Stop();
    Percentiles(state, *late_ns);
  }
}

BENCHMARK(BM_StartLoadsAndArms10k)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoadOrZero10k)->Unit(benchmark::kMillisecond);
// One iteration is enough: it yields 10,000 samples and can wait a minute for its due time.
BENCHMARK(BM_FireReachesProjectRealClock)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWheelCallbacksRealClock)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::scheduler

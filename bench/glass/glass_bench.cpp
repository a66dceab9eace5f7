// The glasses link in process, on 2 cores:
// - one inbox pass ("glass_interact.updater_tick") with 256 live events
//   held, against a coordinator that answers its status and takes the
//   event at once: housekeeping, the coordinator gate, choosing the event,
//   saving the document and the delivery (target: p50 at most 1 ms);
// - the idle frame built from 200 listed agents, 100 running and 100
//   finished (target: p50 at most 1 ms);
// each beside a bare stateless call to a test actor in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/display/display.h"
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/actor/glassinteract/monitor/monitor.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/message/frame.h"

namespace {

using namespace std::chrono_literals;
namespace gi = quillnest::glassinteract;
namespace domain = quillnest::domain;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kCoordinatorID = "fedcba9876543210fedcba9876543210";
constexpr int kHeld = 256;

// The coordinator: idle unless told it runs; counts its status answers so
// the bench knows when a pass it did not time has asked.
struct Coordinator {
  std::atomic<bool> running{false};
  std::atomic<int> statuses{0};
};

// One container: the glasses link, a workspace that names the coordinator,
// the coordinator, and a test actor with one stateless call.
struct Env {
  static Env& Get() {
    static Env* env = new Env();  // outlives every benchmark; never destroyed
    return *env;
  }

  Env() {
    gi::Options o;
    o.opened = quillnest::persist::NewFSPersist((std::filesystem::path(dir.path()) / "glassinteract").string());
    o.key = "";
    o.jwt = std::make_shared<const quillnest::auth::Manager>(quillnest::auth::JWTConfig{
        .Secret = std::string(32, 's'), .Issuer = "quillnest", .ExpiryTime = 3600s, .RefreshExpiry = 3600s});
    auto coordinator = coord;
    auto root = wendrel::app::WithRootActor([o, coordinator] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o, coordinator](const wa::ContextPtr& ctx) -> zb::Status {
        const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic)};
        auto spawn = [&](std::string name, std::optional<std::string_view> id,
                         std::function<zb::Status(const wa::ContextPtr&)> start) -> zb::Status {
          wa::Props props([name, start] {
            auto a = std::make_shared<wt::ScriptedActor>(name, std::make_shared<wt::Journal>());
            a->on_start = start;
            return a;
          });
          if (id) props = props.WithID(*wendrel::id::Parse(*id));
          if (auto made = ctx->Spawn(props, name); !made) return zb::Fail(made.error());
          return {};
        };
        if (zb::Status st = spawn(
                "workspace", std::nullopt,
                [pub](const wa::ContextPtr& c) -> zb::Status {
                  if (zb::Status st = c->Register(
                          "workspace.coordinator_lookup",
                          [](const wa::PureContextPtr&) -> zb::Result<domain::WorkspaceCoordinatorLookupResp> {
                            return domain::WorkspaceCoordinatorLookupResp{true, "Coord", std::string(kCoordinatorID)};
                          },
                          pub);
                      !st) {
                    return st;
                  }
                  return c->RegisterDomain("workspace").Expose();
                });
            !st) {
          return st;
        }
        if (zb::Status st =
                spawn("coordinator", kCoordinatorID,
                      [pub, coordinator](const wa::ContextPtr& c) -> zb::Status {
                        if (zb::Status st = c->Register(
                                "agent_status",
                                [coordinator](const wa::PureContextPtr&) -> zb::Result<domain::AgentStatusResp> {
                                  domain::AgentStatusResp out;
                                  out.State = coordinator->running ? "running" : "idle";
                                  out.DisplayName = "Coord";
                                  ++coordinator->statuses;
                                  return out;
                                },
                                pub);
                            !st) {
                          return st;
                        }
                        return c->Register(
                            "coordinator_ingest_glass_event",
                            [](const wa::PureContextPtr&,
                               domain::GlassEventDeliverReq req) -> zb::Result<domain::GlassEventDeliverResp> {
                              return domain::GlassEventDeliverResp{req.EventID, true};
                            },
                            pub);
                      });
            !st) {
          return st;
        }
        if (zb::Status st =
                spawn("benchping", std::nullopt,
                      [pub](const wa::ContextPtr& c) -> zb::Status {
                        if (zb::Status st = c->Register(
                                "benchping.ping", [](const wa::PureContextPtr&) -> zb::Status { return {}; }, pub);
                            !st) {
                          return st;
                        }
                        return c->RegisterDomain("benchping").Expose();
                      });
            !st) {
          return st;
        }
        wa::Props props([o] { return std::make_shared<gi::Actor>(o); });
        if (auto made = ctx->Spawn(props.WithPlanner(), "glassinteract"); !made) return zb::Fail(made.error());
        return {};
      };
      return r;
    });
    booted = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    glass = booted->app->LookupService(gi::kServiceName);
    ping = booted->app->LookupService("benchping");
  }

  zb::Result<zs::Any> Call(const wa::RefPtr& target, std::string_view call_id, const zs::Any& payload,
                           std::string_view role = "system", std::string_view subject = "") {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), std::string(subject)}}};
    zb::Result<zs::Any> v = booted->app->InvokeAsCaller(nullptr, target, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    // A call without a result ends with the end of its stream.
    if (!v && v.error().Is(zb::kEOF)) return zs::Any();
    return v;
  }

  // Runs `fn` (a call that starts an inbox pass of its own) while the
  // coordinator says it runs, and waits until that pass has asked it: the
  // pass then delivers nothing. A pass that finds an event in flight (one
  // the updater's own tick delivered meanwhile) asks nothing, so the wait
  // is bounded.
  template <class F>
  void Quietly(F fn) {
    coord->running = true;
    const int before = coord->statuses;
    fn();
    const auto give_up = std::chrono::steady_clock::now() + 100ms;
    while (coord->statuses == before && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // The answer leaves the coordinator before the pass reads it.
    std::this_thread::sleep_for(1ms);
    coord->running = false;
  }

  // The event in flight, if any.
  std::string InFlight() {
    auto inbox = Call(glass, gi::kCallInboxState, domain::GlassInboxReq{});
    if (!inbox) return "";
    const auto* resp = inbox->Get<domain::GlassInboxResp>();
    if (!resp) return "";
    for (const auto& e : resp->Snapshot.Events) {
      if (e.State == "in_flight") return e.EventID;
    }
    return "";
  }
  void CompleteInFlight() {
    for (std::string id = InFlight(); !id.empty(); id = InFlight()) {
      Quietly([&] { (void)Call(glass, gi::kCallEventComplete, domain::GlassEventCompleteReq{id, "handled", ""}); });
    }
  }

  int next_event = 0;
  quillnest::persist::testing::TempDir dir;
  std::shared_ptr<Coordinator> coord = std::make_shared<Coordinator>();
  std::unique_ptr<wt::Booted> booted;
  wa::RefPtr glass;
  wa::RefPtr ping;
};

// The statistics every figure is quoted with: the median and the fastest
// of the repetitions.
double P50(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

domain::GlassEventEnqueueReq Event(int i) {
  domain::GlassEventEnqueueReq req;
  req.Source = "agent";
  req.Kind = "agent.completed";
  req.Priority = i % 3 == 0 ? "high" : (i % 3 == 1 ? "normal" : "low");
  req.Payload = fmt::format(R"({{"agent_actor_id":"{:032x}","title":"agent {}","state":"idle"}})", i, i);
  req.DedupeKey = fmt::format("{:032x}:agent.completed", i);
  return req;
}

void BM_UpdaterPassOver256HeldEvents(benchmark::State& state) {
  Env& env = Env::Get();
  domain::GlassSessionClaimReq claim;
  claim.SessionID = "gs_bench";
  claim.DeviceID = "bench";
  if (!env.Call(env.glass, gi::kCallSessionClaim, claim, "glass", "gs_bench"))
    return state.SkipWithError("claim failed");
  for (; env.next_event < kHeld; ++env.next_event) {
    env.Quietly([&] { (void)env.Call(env.glass, gi::kCallEventEnqueue, Event(env.next_event)); });
  }
  for (auto _ : state) {
    if (!env.Call(env.glass, gi::kCallUpdaterTick, zs::Any())) {
      state.SkipWithError("the pass failed");
      break;
    }
    state.PauseTiming();
    // Complete what was delivered and queue one more, so 256 stay live.
    if (env.InFlight().empty()) {
      state.ResumeTiming();
      state.SkipWithError("the pass delivered nothing");
      break;
    }
    env.CompleteInFlight();
    env.Quietly([&] { (void)env.Call(env.glass, gi::kCallEventEnqueue, Event(env.next_event++)); });
    // The updater's own tick (every 5 s) may have delivered one meanwhile;
    // the timed pass must find none in flight.
    env.CompleteInFlight();
    state.ResumeTiming();
  }
  // The claim is good for 30 s; keep the glasses online for the next run.
  (void)env.Call(env.glass, gi::kCallSessionClaim, claim, "glass", "gs_bench");
}
BENCHMARK(BM_UpdaterPassOver256HeldEvents)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p50", P50)
    ->ComputeStatistics("min", Min);

domain::AgentListItem Agent(int i, std::string state) {
  domain::AgentListItem it;
  it.ActorID = fmt::format("{:032x}", i);
  it.DisplayName = fmt::format("agent {:03d}", i);
  it.Title = i % 2 == 0 ? fmt::format("task {}", i) : "";
  it.AgentKind = i == 0 ? "coordinator" : "worker";
  it.Runtime.emplace();
  it.Runtime->State = std::move(state);
  it.Runtime->CurrentTaskSummary = "summarising the build log";
  return it;
}

void BM_IdleFrameFrom200Agents(benchmark::State& state) {
  gi::monitor::Monitor m;
  std::vector<domain::AgentListItem> items;
  for (int i = 0; i < 200; ++i) items.push_back(Agent(i, "running"));
  const zb::Time t0 = zb::Time::Now();
  m.Update(1, true, items, t0);
  for (int i = 100; i < 200; ++i) items[i].Runtime->State = "idle";
  m.Update(2, true, items, t0.Add(1min));
  const zb::Time now = t0.Add(5min);
  for (auto _ : state) {
    domain::GlassRenderFrame f = gi::display::IdleFrame(now, &m, "███░░", "●");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_IdleFrameFrom200Agents)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p50", P50)
    ->ComputeStatistics("min", Min);

void BM_BareStatelessCall(benchmark::State& state) {
  Env& env = Env::Get();
  for (auto _ : state) {
    if (!env.Call(env.ping, "benchping.ping", zs::Any())) {
      state.SkipWithError("the call failed");
      break;
    }
  }
}
BENCHMARK(BM_BareStatelessCall)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p50", P50)
    ->ComputeStatistics("min", Min);

}  // namespace

BENCHMARK_MAIN();

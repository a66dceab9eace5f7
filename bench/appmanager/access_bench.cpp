// Costs of the registry's door to an app's callables:
// - "appmanager.invoke" of a script app's `ping` with 100 callers in flight
//   at once, through a real container (target: its p50 no more than the
//   direct "zarvoapp.invoke" of the same callable, beside it, plus 300 µs,
//   with no error);
// - the resolution of a view session token (target: no more than 20 µs
//   beside OpenSSL's HMAC-SHA256 of the same token bytes, beside it).
// The p50 and p99 of a round's calls are the counters "p50_us" and
// "p99_us"; the first error, if any, is the label. BM_InvokeBesideDirect
// makes the first target's comparison in one run, its rounds taking turns
// with the direct calls' (its "gap_us" and "met"). "cpu_us_per_call" is
// the whole process's CPU time (every thread) over the rounds, per call:
// with the callers queued on two cores, the p50 follows it, and it is far
// steadier than the p50 on a shared machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/appmanager/registry_env.h"
#include "bench/support/core_distance.h"
#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/access/sessions.h"
#include "pkg/actor/appmanager/access/token.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/zarvoapp.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/relay.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"

namespace quillnest::appmanager {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace qb = quillnest::bench;

constexpr std::string_view kRegistryID = "0000000000000000000000000000bee1";
constexpr std::string_view kAppID = "bench.ping";
constexpr std::string_view kMain = R"(export fun ping(): string { return "pong" }
)";

domain::AppManagerRegisterReq PingPackage() {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = kAppID;
  r.Manifest.Name = "Ping";
  r.Manifest.Namespace = "benchping";
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = "zarvo";
  r.Manifest.ProtocolVersion = 1;
  domain::AppCallableDescriptor c;
  c.ID = "ping";
  r.Manifest.Callables.push_back(c);
  r.EntryModule = "main";
  r.Modules = {{"main", std::string(kMain)}};
  return r;
}

// A container whose root holds the registry (with the ping app registered)
// and, as a child of its own, the same app's script actor, which it may
// call directly as that actor's parent.
struct InvokeEnv {
  benchenv::RegistryEnv* base = nullptr;
  wa::ContextPtr root;
  wa::RefPtr registry;
  wa::RefPtr direct;

  static InvokeEnv& Get() {
    static InvokeEnv* env = [] {
      auto* e = new InvokeEnv();  // lives to the end of the program
      benchenv::EnvSpec spec;
      spec.name = "access";
      spec.registry_id = kRegistryID;
      spec.script_apps = true;
      spec.services = [e](const wa::ContextPtr& ctx, const fs::path& dir) -> zb::Status {
        const lifecycle::ScriptAppFactory factory = benchenv::ScriptApps(dir / "zarvoapp");
        const domain::AppManagerRegisterReq pkg = PingPackage();
        lifecycle::ScriptApp app;
        app.Manifest = pkg.Manifest;
        app.EntryModule = pkg.EntryModule;
        app.Modules = pkg.Modules;
        auto direct = ctx->Spawn(wa::Props([factory, app] { return factory(app); }).WithAwaitStart(), "direct");
        if (!direct) return zb::Fail(direct.error());
        e->direct = *direct;
        return {};
      };
      e->base = benchenv::BootRegistry(std::move(spec));
      e->root = e->base->root;
      e->registry = e->base->registry;
      if (zb::Result<zs::Any> reg = benchenv::Final(*e->base, kCallRegister, PingPackage(), benchenv::AdminHeaders());
          !reg) {
        std::fprintf(stderr, "registering the ping app failed: %s\n", reg.error().Text().c_str());
        std::abort();
      }
      return e;
    }();
    return *env;
  }
};

// CPU time of the whole process so far, user and system, in µs.
double ProcessCPUMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Sends `callers` calls at once and waits for every answer, for `length`,
// untimed. A process's first half second of calls runs cold (the runner's
// threads start, the allocator and the script child fill their caches): the
// benchmark a sitting measured first cost up to twice the CPU per call of
// its own later repetitions, which counted against it in the comparison.
template <class Send>
void WarmUp(InvokeEnv& env, int callers, const Send& send, std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<wa::CallPtr> calls;
    for (int i = 0; i < callers; ++i) {
      if (zb::Result<wa::CallPtr> c = send(env); c && *c) calls.push_back(*c);
    }
    for (const wa::CallPtr& c : calls) (void)c->Final(env.root->Lifecycle());
  }
}

// One round: `callers` calls sent at once, each timed from its send to its
// answer; the times are added to `took`. A failed send or answer counts in
// `errors`, and the first failure's text goes to `first_error`.
template <class Send>
void OneRound(InvokeEnv& env, int callers, const Send& send, std::vector<double>& took, int& errors,
              std::string& first_error) {
  // Shared with the calls' callbacks, which may run after the answers were
  // read.
  struct Round {
    std::vector<std::chrono::steady_clock::time_point> begun;
    std::vector<double> took;
    std::atomic<int> timed{0};
  };
  auto round = std::make_shared<Round>();
  round->begun.resize(callers);
  round->took.assign(callers, 0);
  std::vector<wa::CallPtr> calls(callers);
  int sent = 0;
  for (int i = 0; i < callers; ++i) {
    round->begun[i] = std::chrono::steady_clock::now();
    zb::Result<wa::CallPtr> c = send(env);
    if (!c || !*c) {
      if (errors++ == 0) first_error = c ? "no call handle" : c.error().Text();
      continue;
    }
    calls[i] = *c;
    ++sent;
    (*c)->WhenReady([round, i] {
      round->took[i] =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - round->begun[i]).count();
      round->timed.fetch_add(1, std::memory_order_release);
    });
  }
  for (const wa::CallPtr& c : calls) {
    if (!c) continue;
    zb::Result<zs::Any> v = c->Final(env.root->Lifecycle());
    if (!v && errors++ == 0) first_error = v.error().Text();
  }
  while (round->timed.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  for (int i = 0; i < callers; ++i) {
    if (calls[i]) took.push_back(round->took[i]);
  }
}

double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * static_cast<std::size_t>(pct) / 100];
}

// Rounds of `kCallers` calls; the counters carry the percentiles over every
// round. Each kind of call (each `Send`) is warmed once per process before
// its first round.
template <class Send>
void Rounds(benchmark::State& state, const Send& send) {
  InvokeEnv& env = InvokeEnv::Get();
  const int kCallers = static_cast<int>(state.range(0));
  static bool warmed = false;
  if (!warmed) {
    WarmUp(env, kCallers, send, std::chrono::milliseconds(500));
    warmed = true;
  }
  std::vector<double> all;
  int errors = 0;
  std::string first_error;
  const double cpu_before = ProcessCPUMicros();
  for (auto _ : state) OneRound(env, kCallers, send, all, errors, first_error);
  const double cpu_us = ProcessCPUMicros() - cpu_before;
  if (!first_error.empty()) state.SetLabel(first_error);
  if (!all.empty()) {
    state.counters["cpu_us_per_call"] = cpu_us / static_cast<double>(all.size());
    state.counters["p50_us"] = Percentile(all, 50);
    state.counters["p99_us"] = Percentile(all, 99);
  }
  state.counters["errors"] = errors;
  state.counters["callers"] = kCallers;
}

zb::Result<wa::CallPtr> SendViaRegistry(InvokeEnv& env) {
  static const std::vector<wendrel::message::Headers> headers = [] {
    wendrel::id::Identity agent;
    agent.Kind = wendrel::id::IdentityKind::kToken;
    agent.Subject = "bench-agent";
    agent.Role = wendrel::id::Role(std::string("agent"));
    return wa::CallerHeaders(agent, false);
  }();
  static const domain::AppManagerInvokeReq req = [] {
    domain::AppManagerInvokeReq r;
    r.ID = kAppID;
    r.Callable = "ping";
    return r;
  }();
  return env.registry->Invoke(env.root->Lifecycle(), "appmanager.invoke", req, headers);
}

zb::Result<wa::CallPtr> SendDirect(InvokeEnv& env) {
  static const domain::ZarvoAppInvokeReq req = [] {
    domain::ZarvoAppInvokeReq r;
    r.ID = kAppID;
    r.Callable = "ping";
    r.AgentID = "bench-agent";
    r.Role = "agent";
    return r;
  }();
  return env.direct->Invoke(env.root->Lifecycle(), "zarvoapp.invoke", req);
}

// Each passes a lambda of its own, so that each kind of call is warmed
// (Rounds keeps one flag per type of `Send`).
void BM_InvokePing100Callers(benchmark::State& state) {
  Rounds(state, [](InvokeEnv& env) { return SendViaRegistry(env); });
}
// 100 callers, 60 and one.
BENCHMARK(BM_InvokePing100Callers)->Arg(100)->Arg(60)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectZarvoAppInvokePing100Callers(benchmark::State& state) {
  Rounds(state, [](InvokeEnv& env) { return SendDirect(env); });
}
BENCHMARK(BM_DirectZarvoAppInvokePing100Callers)
    ->Arg(100)
    ->Arg(60)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The target's comparison, made in one run: a round through the registry
// and a round of direct calls take turns (each pair in the other order
// than the last), so that a spell in which the machine runs slower (a
// shared machine's neighbours) weighs on both sides alike instead of on
// whichever benchmark it fell into. "gap_us" is the p50 of every registry
// call less the p50 of every direct call; "pair_gap_us" the median of the
// rounds' own gaps; "met" is 1 when "gap_us" is within the target. The
// label says where the host had the two processors meanwhile
// (core_distance.h), with the round trips before and after as counters.
void BM_InvokeBesideDirect(benchmark::State& state) {
  constexpr double kTargetGapUs = 300;
  InvokeEnv& env = InvokeEnv::Get();
  const int callers = static_cast<int>(state.range(0));
  WarmUp(env, callers, SendViaRegistry, std::chrono::milliseconds(500));
  WarmUp(env, callers, SendDirect, std::chrono::milliseconds(500));
  const std::optional<double> rt_before = qb::CoreRoundTripNs();
  std::vector<double> via, direct, pair_gaps;
  int errors = 0;
  std::string first_error;
  double via_cpu = 0, direct_cpu = 0;
  // A round of `send`, its process CPU added to `cpu`.
  const auto timed = [&](const auto& send, std::vector<double>& took, double& cpu) {
    const double before = ProcessCPUMicros();
    OneRound(env, callers, send, took, errors, first_error);
    cpu += ProcessCPUMicros() - before;
  };
  bool registry_first = true;
  for (auto _ : state) {
    std::vector<double> round_via, round_direct;
    if (registry_first) timed(SendViaRegistry, round_via, via_cpu);
    timed(SendDirect, round_direct, direct_cpu);
    if (!registry_first) timed(SendViaRegistry, round_via, via_cpu);
    registry_first = !registry_first;
    pair_gaps.push_back(Percentile(round_via, 50) - Percentile(round_direct, 50));
    via.insert(via.end(), round_via.begin(), round_via.end());
    direct.insert(direct.end(), round_direct.begin(), round_direct.end());
  }
  if (!first_error.empty()) state.SetLabel(first_error);
  const double via_p50 = Percentile(via, 50);
  const double direct_p50 = Percentile(direct, 50);
  const double gap = via_p50 - direct_p50;
  if (!via.empty() && !direct.empty()) {
    state.counters["via_cpu_us_per_call"] = via_cpu / static_cast<double>(via.size());
    state.counters["direct_cpu_us_per_call"] = direct_cpu / static_cast<double>(direct.size());
  }
  state.counters["via_p50_us"] = via_p50;
  state.counters["direct_p50_us"] = direct_p50;
  state.counters["gap_us"] = gap;
  state.counters["pair_gap_us"] = Percentile(pair_gaps, 50);
  state.counters["met"] = errors == 0 && gap <= kTargetGapUs ? 1 : 0;
  state.counters["errors"] = errors;
  state.counters["callers"] = callers;
  // Where the host had the two processors (core_distance.h): in a far
  // placement both paths take about twice the CPU per call.
  if (const std::optional<double> rt_after = qb::CoreRoundTripNs(); rt_before && rt_after) {
    state.counters["core_rt_before_ns"] = *rt_before;
    state.counters["core_rt_after_ns"] = *rt_after;
    state.SetLabel(qb::Placement(*rt_before, *rt_after) + " placement" +
                   (first_error.empty() ? "" : ": " + first_error));
  }
}
BENCHMARK(BM_InvokeBesideDirect)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& Key() {
  static const std::string key(32, 'k');
  return key;
}

void BM_ResolveSession(benchmark::State& state) {
  access::SessionTable table(Key());
  // A table of a day's sessions for many apps, as a busy registry holds.
  std::string token;
  for (int i = 0; i < 1000; ++i) {
    auto made = table.Create(fmt::format("bench.app{}", i % 50), "main", "user-1", "user", 0, 1000);
    if (!made) std::abort();
    token = made->second;
  }
  state::RecordTable records;
  for (int i = 0; i < 50; ++i) records[fmt::format("bench.app{}", i)].Generation = 0;
  for (auto _ : state) {
    zb::Result<access::Session> s = table.Resolve(token, records, 2000);
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["token_bytes"] = static_cast<double>(token.size());
}
BENCHMARK(BM_ResolveSession)->Unit(benchmark::kMicrosecond);

void BM_HmacSha256OfTheTokenBytes(benchmark::State& state) {
  access::SessionTable table(Key());
  auto made = table.Create("bench.app0", "main", "user-1", "user", 0, 1000);
  if (!made) std::abort();
  const std::string token = made->second;
  for (auto _ : state) benchmark::DoNotOptimize(access::NewSignedMAC(Key(), token));
  state.counters["token_bytes"] = static_cast<double>(token.size());
}
BENCHMARK(BM_HmacSha256OfTheTokenBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillnest::appmanager

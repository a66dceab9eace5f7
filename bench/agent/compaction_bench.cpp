// What a compaction run costs beyond its model calls: one run over a
// session of 400 steps on a started agent, against a stand-in aggregator
// that answers summaries and token counts at once, beside the same calls
// (the run's own requests, replayed) sent bare through the planner in the
// same iteration (target: at most 150 ms beyond them, with at most 5
// summarize calls and 12 probes). Counters: run_ms, bare_ms,
// beyond_model_ms, summarize_calls and probes per run. Part of bench_agent.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/compaction/run.h"
#include "pkg/actor/agent/compaction/token_probe.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/agent_store.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"

namespace agent_compaction_bench {

namespace fs = std::filesystem;
namespace agent = quillnest::agent;
namespace compaction = quillnest::agent::compaction;
namespace domain = quillnest::domain;
namespace persist = quillnest::persist;
namespace session = quillnest::agent::session;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;

// Sets up one container with a scripted aggregator and a real agent, then has the benchmark thread
// run compactions directly on that agent's session. The port routes the run's model calls to the
// aggregator, which counts probes and records summarizer requests. Each pass resets the session
// and the counters, times the run, copies what the aggregator saw, and only then replays the same
// number of calls, because the replay passes through the same counters. The difference between the
// two times is the cost of the run itself.
constexpr int kSteps = 400;
constexpr std::string_view kTurn = "turn-bench";

// Answers at once: a fixed summary, and a count above any target so that
// every round the session allows runs. Keeps the summarizer requests of the
// last run for the bare replay.
class Aggregator final : public wa::Base {
 public:
  // Registers both calls the run makes to a model. When the first registration fails its error is
  // returned and the second is not tried.
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    if (zb::Status st = ctx->Register(compaction::kSummarizeCall,
                                      [this](wa::PureContextPtr, domain::SendSessionMessageReq req) {
                                        ++summaries;
                                        // The benchmark thread clears and copies this list, so the
                                        // handler appends under the mutex.
                                        std::lock_guard lock(mu);
                                        seen.push_back(std::move(req));
                                        return domain::SummarizeResp{"<summary>the earlier steps</summary>"};
                                      });
        !st) {
      return st;
    }
    return ctx->Register(compaction::kProbeTokensCall, [this](wa::PureContextPtr, domain::SendSessionMessageReq) {
      ++probes;
      domain::ProbeTokensResp resp;
      // Five times the 200,000-token window that the port reports.
      resp.Usage.InputTokens = 1'000'000;
      return resp;
    });
  }
  std::atomic<int> summaries{0};
  std::atomic<int> probes{0};
  std::mutex mu;
  std::vector<domain::SendSessionMessageReq> seen;  // guarded by mu
};

// The real agent, handing its context out once started.
class BenchAgent final : public agent::Actor {
 public:
  BenchAgent(Config cfg, std::shared_ptr<std::promise<wa::ContextPtr>> started)
      : Actor(std::move(cfg)), started_(std::move(started)) {}
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    zb::Status st = Actor::OnStart(ctx);
    // Sent after the base start has returned, even if it failed, so the constructor waiting for
    // the context does not hang on a failed start.
    started_->set_value(ctx);
    return st;
  }

 private:
  std::shared_ptr<std::promise<wa::ContextPtr>> started_;
};

// Builds 100 turns of four steps, the first of each from the user and three from the assistant:
// step 4 opens turn-1 as "user", and steps 5 to 7 answer it.
std::vector<domain::Step> SessionSteps() {
  std::vector<domain::Step> steps;
  for (int i = 0; i < kSteps; ++i) {
    domain::Step s;
    s.ID = fmt::format("step-{}", i);
    s.TurnID = fmt::format("turn-{}", i / 4);
    s.Role = i % 4 == 0 ? "user" : "assistant";
    s.Type = "text";
    s.Closed = true;
    domain::ContentBlock b;
    b.Type = "text";
    // The padding sentence has 73 bytes and is added until the text reaches 400, which takes six
    // rounds: step 0 starts with 13 bytes and ends at 451, step 399 starts with 15 and ends at
    // 453.
    b.Text = fmt::format("step {} says: ", i);
    while (b.Text.size() < 400) b.Text += "the build failed in the parser, so the next change reads the file again; ";
    s.Content.push_back(std::move(b));
    steps.push_back(std::move(s));
  }
  return steps;
}

// Holds everything the passes share. The port keeps a reference to its Env, and the hosts carry
// raw pointers into it, so an Env must stay at one address and outlive each host made from it.
struct Env {
  Env() {
    dir = fs::temp_directory_path() / fmt::format("qn-agent-compaction-{}", ::getpid());
    fs::create_directories(dir);
    auto made = quillnest::bench::RunInBackground({quillnest::bench::WithoutLogs()});
    persist::PersistConfig pc;
    pc.DataDir = dir / ".actors";
    pc.Prefix = std::string(session::kAgentStorePrefix);
    auto store = persist::New(pc);
    if (!made || !store) {
      std::fprintf(stderr, "no container or store\n");
      std::abort();
    }
    app = *made;
    aggregator = std::make_shared<Aggregator>();
    // The factory returns the instance made above instead of a new one, so the benchmark can read
    // and reset the same counters the handlers write.
    const wa::RefPtr aggregator_ref = *app->Spawn(wa::Props([a = aggregator] { return a; }), "aiaggregator");
    agent::Actor::Config cfg;
    cfg.identity = session::Identity{"00112233445566778899aabbccddeeff", "Bench", "coder", false};
    cfg.workspace_id = "ws-bench";
    cfg.store = *store;
    cfg.actor_data_dir = (dir / ".actors").string();
    auto started = std::make_shared<std::promise<wa::ContextPtr>>();
    auto holder = std::make_shared<std::shared_ptr<BenchAgent>>();
    (void)*app->Spawn(wa::Props([cfg, started, holder] {
                        auto a = std::make_shared<BenchAgent>(cfg, started);
                        *holder = a;
                        return a;
                      })
                          .WithRole("system")
                          .WithPlanner(),
                      "agent");
    // Blocks until the agent's start hook has run. The factory fills the holder before that hook
    // can be called, so the holder is set when the next line reads it.
    ctx = started->get_future().get();
    agent_actor = *holder;
    target = ctx->LookupID(aggregator_ref->ID());
    clock = wa::RealClock();
    steps = SessionSteps();
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The agent as the run and the probe see it: the bench aggregator, a
  // 200k window, an empty prompt and no diagnostics.
  class Port final : public compaction::RunPort, public compaction::ProbePort {
   public:
    explicit Port(const Env& env) : env_(env) {}
    zb::Result<compaction::ModelTarget> ResolveTarget(const domain::ModelSlot&) override {
      return compaction::ModelTarget{env_.target, domain::ModelUnit{"bench-model", "bench", ""}};
    }
    std::int32_t UnitWindow(const domain::ModelUnit&) override { return 200000; }
    // Goes back through Probe(), whose host points at this same port, so the run's probes take the
    // same path as the bare ones.
    std::optional<zb::Result<std::int64_t>> ProbeTokens(std::string_view turn_id) override {
      return compaction::ProbePromptTokens(env_.ctx, env_.Probe(), turn_id);
    }
    void ReportDiagnostic(const wa::ContextPtr&, const domain::OracleReportDiagnosticReq&) override {}
    wa::RefPtr PrimaryTarget() override { return env_.target; }
    compaction::ProbePrompt Prompt() override { return compaction::ProbePrompt{}; }

   private:
    const Env& env_;
  };

  compaction::ProbeHost Probe() const {
    compaction::ProbeHost p;
    p.title = "Bench";
    p.status_unit = domain::ModelUnit{"bench-model", "bench", ""};
    p.port = &port;
    p.clock = clock.get();
    return p;
  }

  compaction::RunHost Host() {
    compaction::RunHost h;
    h.session = &agent_actor->Session();
    h.storage = &agent_actor->Storage();
    h.clock = clock.get();
    h.agent_id = agent_actor->ActorID();
    h.port = &port;
    return h;
  }

  // The session as every run finds it: 400 steps, no summaries.
  void Reset() {
    // Without this, a second pass would begin with the summaries, events and lock left by the
    // first and measure a different run. The agent is live, so the record is changed under the
    // session's mutex.
    session::AgentSession& s = agent_actor->Session();
    std::lock_guard lock(s.Mutex());
    session::SessionRecord& rec = s.Record();
    rec.ReplaceSteps(steps);
    rec.Raw().SummarySegments.clear();
    rec.Raw().CompactionEvents.clear();
    rec.Raw().CompactionLock.reset();
  }

  fs::path dir;
  std::shared_ptr<wendrel::app::App> app;
  std::shared_ptr<Aggregator> aggregator;
  wa::ContextPtr ctx;
  std::shared_ptr<BenchAgent> agent_actor;
  wa::RefPtr target;
  wa::ClockPtr clock;
  std::vector<domain::Step> steps;
  // Mutable because Probe() is const, and is called through the port's const reference, yet has to
  // hand out a non-const pointer to the port.
  mutable Port port{*this};
};

Env& Shared() {
  static Env* env = new Env();  // kept for the program's life: the container's threads outlive main
  return *env;
}

double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CompactionRun400Steps(benchmark::State& state) {
  // The first call builds the container and both actors, which happens here, ahead of the timed
  // loop.
  Env& env = Shared();
  const compaction::RunHost host = env.Host();
  const compaction::ProbeHost probe = env.Probe();
  double run_ms = 0, bare_ms = 0;
  int summaries = 0, probes = 0;
  for (auto _ : state) {
    env.Reset();
    env.aggregator->summaries = 0;
    env.aggregator->probes = 0;
    {
      std::lock_guard lock(env.aggregator->mu);
      env.aggregator->seen.clear();
    }
    const auto t0 = std::chrono::steady_clock::now();
    zb::Status st = compaction::CompactAsStep(env.ctx, host, kTurn, compaction::kTriggerUser, "");
    const auto t1 = std::chrono::steady_clock::now();
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    // Read before the replay, whose own probes raise the same counter.
    const int run_probes = env.aggregator->probes.load();
    std::vector<domain::SendSessionMessageReq> seen;
    {
      std::lock_guard lock(env.aggregator->mu);
      // Copied because the replay below makes the handler append to the original list, which must
      // not change while it is being walked.
      seen = env.aggregator->seen;
    }
    // The same calls, bare: the run's summarizer requests and as many probes.
    const auto t2 = std::chrono::steady_clock::now();
    for (const domain::SendSessionMessageReq& req : seen) {
      compaction::SummarizeRequest r;
      r.session_id = req.SessionID;
      r.unit = req.Unit.value_or(domain::ModelUnit{});
      r.system = req.System;
      // Takes the text of the first block of the first message, or an empty string when there is
      // no message or no block, so neither index is out of range.
      r.input =
          req.Messages.empty() || req.Messages[0].Content.empty() ? std::string() : req.Messages[0].Content[0].Text;
      r.timeout = std::chrono::seconds(60);
      r.clock = env.clock.get();
      benchmark::DoNotOptimize(compaction::SummarizeViaPlan(env.ctx, env.target, r));
    }
    for (int i = 0; i < run_probes; ++i) {
      benchmark::DoNotOptimize(compaction::ProbePromptTokens(env.ctx, probe, kTurn));
    }
    const auto t3 = std::chrono::steady_clock::now();
    // Reports the run alone, in seconds; the reset and the replay stay out of the benchmark's
    // time.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    run_ms += Millis(t1 - t0);
    bare_ms += Millis(t3 - t2);
    summaries += static_cast<int>(seen.size());
    probes += run_probes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["run_ms"] = run_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  // Average per pass: totals of 2,400 ms for the runs and 1,400 ms for the replays over 20 passes
  // would give 50 ms.
  state.counters["beyond_model_ms"] = (run_ms - bare_ms) / n;
  state.counters["summarize_calls"] = summaries / n;
  state.counters["probes"] = probes / n;
}
// UseManualTime makes the library use the time set in the loop; otherwise it would measure whole
// passes, replay included.
BENCHMARK(BM_CompactionRun400Steps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace agent_compaction_bench

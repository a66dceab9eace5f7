// What a turn's dispatch costs per streamed chunk: a stand-in aggregator
// actor streams text chunks, one attempt routes them into step events (each
// chunk flushes its delta at once), measured beside a bare stream of the
// same chunks between the same two actors; and the loop guard's sketch and
// full check of a 16 KB iteration.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/support/background_app.h"

#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/dispatch/loop_guard.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/context.h"

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace ag = quillnest::agent;
namespace dom = quillnest::domain;

// Env's aggregator registers this call and BM_BareStream opens it by the same name; it carries the
// baseline stream, with no dispatch code on the receiving side.
constexpr std::string_view kBareStream = "bench.count";

// Sender and receiver run in one process, so their readings of this clock can be subtracted; being
// monotonic, it cannot step back and give a negative delay.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

dom::AggregatorChunk Text(std::string text) {
  dom::AggregatorChunk c;
  c.Kind = "text_delta";
  c.Text = std::move(text);
  return c;
}

// Streams `ThinkingBudget` text chunks after the resolved unit, and the same
// number of bare chunks for the plain stream.
class Aggregator final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // Both handlers read ThinkingBudget as the number of text chunks to send, which is how a
    // benchmark sets the stream's length.
    if (zb::Status st = ctx->Register(
            ag::dispatch::kCallDispatch,
            [](const wa::PureContextPtr&, dom::SendSessionMessageReq req, wa::EmitterPtr out) -> zb::Status {
              dom::AggregatorChunk first;
              first.Kind = "resolved_unit";
              first.ResolvedUnit = dom::ModelUnit{"bench-model", "bench", ""};
              // A failed send ends the handler with that status, so no further chunks are built
              // for a stream that no longer takes them.
              if (zb::Status st = out->Send(first); !st) return st;
              // Each chunk carries the moment it was sent, so that the turn
              // side can tell how long a delta took to reach it.
              for (int i = 0; i < req.ThinkingBudget; ++i) {
                // The space after the stamp ends the number: if two chunks ever reached one delta,
                // "1500 1600 " would still parse as 1500, the older send.
                if (zb::Status st = out->Send(Text(std::to_string(SteadyNanos()) + " ")); !st) return st;
              }
              return {};
            },
            {wa::Streaming<dom::AggregatorChunk>()});
        !st) {
      return st;
    }
    return ctx->Register(
        kBareStream,
        [](const wa::PureContextPtr&, dom::SendSessionMessageReq req, wa::EmitterPtr out) -> zb::Status {
          // Built once outside the loop, so the baseline pays for sending alone, while the
          // dispatch handler also formats a new stamp for each chunk.
          const dom::AggregatorChunk chunk = Text("token ");
          for (int i = 0; i < req.ThinkingBudget; ++i) {
            if (zb::Status st = out->Send(chunk); !st) return st;
          }
          return {};
        },
        {wa::Streaming<dom::AggregatorChunk>()});
  }
};

class Caller final : public wa::Base {
 public:
  explicit Caller(std::shared_ptr<std::promise<wa::ContextPtr>> started) : started_(std::move(started)) {}
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // Hands this actor's own context to the thread waiting in Env. A promise takes one value, so a
    // second start on the same promise would throw std::future_error.
    started_->set_value(ctx);
    return {};
  }

 private:
  std::shared_ptr<std::promise<wa::ContextPtr>> started_;
};

// The turn side: step events are counted, flushes publish nothing.
class CountingHost final : public ag::dispatch::DispatchHost {
 public:
  dom::TurnAction OpenStep(std::string_view kind, std::string_view) override {
    dom::TurnAction a;
    // The counter belongs to the host, not to one attempt, so IDs stay distinct across all
    // iterations that share a host: kind "x" gives "x-1", then "x-2".
    a.ID = std::string(kind) + "-" + std::to_string(++seq_);
    return a;
  }
  void UpsertStep(const dom::TurnAction&) override {}
  void EmitStepEvent(dom::StepEvent e) override {
    ++events;
    if (e.Kind != "block.delta") return;
    // Parsing stops at the space after the stamp. A delta that does not begin with a number yields
    // 0, which the next test leaves out of the latency.
    const std::int64_t sent = std::strtoll(e.Delta.c_str(), nullptr, 10);
    if (sent > 0) max_delta_latency_ns = std::max(max_delta_latency_ns, SteadyNanos() - sent);
  }
  zb::Status FlushEvents(const wa::ContextPtr&) override { return {}; }
  bool PauseRequested() override { return false; }
  wc::Signal Done() override { return done_; }
  std::pair<wc::ContextPtr, wc::CancelFunc> LifecycleWithCancel(const wc::ContextPtr& parent) override {
    return wc::WithCancel(parent);
  }
  std::int64_t events = 0;
  // A maximum over the host's whole life, so one slow delta in any iteration sets the reported
  // figure.
  std::int64_t max_delta_latency_ns = 0;  // from the aggregator's send to the delta event

 private:
  int seq_ = 0;
  const wc::Signal done_;
};

struct Env {
  Env() {
    auto made = quillnest::bench::RunInBackground({quillnest::bench::WithoutLogs()});
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Text().c_str());
      std::abort();
    }
    app = *made;
    aggregator = *app->Spawn(wa::Props([] { return std::make_shared<Aggregator>(); }), "agg");
    auto started = std::make_shared<std::promise<wa::ContextPtr>>();
    (void)*app->Spawn(wa::Props([started] { return std::make_shared<Caller>(started); }).WithPlanner(), "turn");
    // Blocks until Caller's OnStart has run, so no benchmark can see an Env without a usable
    // caller context.
    caller = started->get_future().get();
  }
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr aggregator;
  wa::ContextPtr caller;
};

// The first benchmark to ask pays for starting the container, before its timed loop begins; later
// ones reuse the same actors.
Env& Shared() {
  static Env* env = new Env();  // kept for the program's life: the container's threads outlive main
  return *env;
}

void BM_DispatchChunks(benchmark::State& state) {
  Env& env = Shared();
  const int chunks = static_cast<int>(state.range(0));
  // Lives outside the loop so that its latency maximum covers the whole run.
  CountingHost host;
  for (auto _ : state) {
    // The attempt keeps a pointer to this step, so it is declared first and stays alive until
    // RunDispatch has returned. Both are made anew each time because the attempt is moved away.
    dom::TurnAction llm_step;
    ag::dispatch::DispatchAttempt a;
    a.turn_id = "t";
    a.request.ThinkingBudget = chunks;
    a.targets = {{env.aggregator, dom::ModelUnit{}}};
    a.llm_step = &llm_step;
    ag::dispatch::DispatchOutcome out = ag::dispatch::RunDispatch(env.caller, host, std::move(a), *env.caller->Clock());
    if (out.error) state.SkipWithError(out.error->Text().c_str());
    benchmark::DoNotOptimize(out.result.text.size());
  }
  state.SetItemsProcessed(state.iterations() * chunks);
  // A rate inverted is time per item, held in seconds: 1000 chunks in 0.25 ms give 2.5e-7, which
  // the console prints as 250n.
  state.counters["ns_per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunks),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Nanoseconds to milliseconds: 2,500,000 becomes 2.5.
  state.counters["max_delta_ms"] = static_cast<double>(host.max_delta_latency_ns) / 1e6;
}
// Wall-clock time is used because much of the work happens on the container's threads, which the
// calling thread's CPU time would miss.
BENCHMARK(BM_DispatchChunks)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_BareStream(benchmark::State& state) {
  Env& env = Shared();
  const int chunks = static_cast<int>(state.range(0));
  dom::SendSessionMessageReq req;
  req.ThinkingBudget = chunks;
  for (auto _ : state) {
    // The callback writes to this local by reference, so the stream must be awaited before the
    // iteration ends.
    std::int64_t seen = 0;
    zb::Result<zarvo::schema::Any> done =
        env.caller->Planner()
            ->Stream(env.caller->Lifecycle(), env.aggregator, kBareStream, zarvo::schema::Any(req),
                     [&seen](const zarvo::schema::Any&) {
                       ++seen;
                       return zb::Status();
                     })
            .Await();
    // A stream that ends without error but delivers too few chunks also counts as failed;
    // otherwise it would look faster than it is.
    if (!done || seen != chunks) state.SkipWithError("bare stream failed");
  }
  state.SetItemsProcessed(state.iterations() * chunks);
  state.counters["ns_per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunks),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareStream)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Builds numbered sentences such as "step 0 reads file_a.txt and checks it; " and cuts the last
// one at exactly 16384 bytes. The same salt gives the same text, and another salt changes every
// full sentence.
std::string Iteration16K(char salt) {
  std::string text;
  int n = 0;
  while (text.size() < 16384) text += "step " + std::to_string(n++) + " reads file_" + salt + ".txt and checks it; ";
  text.resize(16384);
  return text;
}

void BM_LoopGuardSketch16K(benchmark::State& state) {
  // Made before the loop, so only the sketch is timed.
  const std::string text = Iteration16K('a');
  for (auto _ : state) benchmark::DoNotOptimize(ag::dispatch::SketchLoopText(text));
}
BENCHMARK(BM_LoopGuardSketch16K)->Unit(benchmark::kMicrosecond);

// The worst check: a near-duplicate against a full ring, with the three
// compressions of the confirmation.
void BM_LoopGuardCheckRepeat16K(benchmark::State& state) {
  const std::string text = Iteration16K('b');
  for (auto _ : state) {
    state.PauseTiming();
    // A new guard each time, since earlier checks would otherwise carry over into the next
    // iteration. Its clock always reads 0, so no time passes between checks.
    ag::dispatch::LoopGuard guard([] { return 0.0; });
    // Salts 'c' to 'g' give five texts that differ from the 'b' text under test. That text is then
    // checked once untimed, which makes the timed check its second appearance.
    for (int i = 0; i < 5; ++i) guard.Check("", Iteration16K(static_cast<char>('c' + i)));
    guard.Check("", text);
    state.ResumeTiming();
    benchmark::DoNotOptimize(guard.Check("", text));
  }
}
BENCHMARK(BM_LoopGuardCheckRepeat16K)->Unit(benchmark::kMicrosecond);

}  // namespace

// The agent's read-only snapshot on a long session, in one run:
//   - a snapshot build after one step changed (what the debounced build does
//     while a turn streams), on 20,000 steps;
//   - beside it, every message of the same steps made from them (what a
//     reader copying all messages pays; target: the build at least 20
//     times cheaper).
// Part of bench_agent (see session_bench.cpp for how to run it).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/domain/step_fold.h"

namespace agent_snapshot_bench {

namespace agent = quillnest::agent;
namespace session = quillnest::agent::session;
namespace domain = quillnest::domain;

constexpr int kSteps = 20000;

std::vector<domain::Step> Steps() {
  std::vector<domain::Step> steps;
  steps.reserve(kSteps);
  for (int i = 0; i < kSteps; ++i) {
    domain::Step s;
    s.ID = fmt::format("step-{}", i);
    s.Role = i % 2 == 0 ? "user" : "assistant";
    s.Type = "text";
    s.TurnID = "turn-1";
    s.Seq = i + 1;
    s.Closed = true;
    s.Timestamp = "2026-01-02T03:04:05.123456789+01:00";
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = std::string(120, 'x');
    s.Content.push_back(std::move(b));
    steps.push_back(std::move(s));
  }
  return steps;
}

domain::StepEvent Delta() {
  domain::StepEvent e;
  e.Kind = std::string(domain::kStepBlockDelta);
  e.StepID = fmt::format("step-{}", kSteps - 1);
  e.TurnID = "turn-1";
  e.Delta = "y";
  return e;
}

void BM_SnapshotAfterOneDirtyStep(benchmark::State& state) {
  agent::Actor::Config cfg;
  cfg.identity = session::Identity{"", "Bench", "coder", false};  // no actor id: persists nothing
  agent::Actor a(cfg);
  {
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Record().ReplaceSteps(Steps());
  }
  a.TakeSnapshot();
  const domain::StepEvent delta = Delta();
  for (auto _ : state) {
    a.Session().ApplyStepEvent(delta);
    a.TakeSnapshot();
    benchmark::DoNotOptimize(a.Snapshot());
  }
}
BENCHMARK(BM_SnapshotAfterOneDirtyStep)->Unit(benchmark::kMicrosecond);

// Every message of the session made from its step, as a reader that copies
// them all out pays.
void BM_AllMessagesFromSteps(benchmark::State& state) {
  session::SessionRecord record;
  record.ReplaceSteps(Steps());
  for (auto _ : state) {
    const session::MessageList messages = record.Messages();
    for (std::size_t i = 0; i < messages.size(); ++i) benchmark::DoNotOptimize(messages[i]);
  }
}
BENCHMARK(BM_AllMessagesFromSteps)->Unit(benchmark::kMicrosecond);

}  // namespace agent_snapshot_bench

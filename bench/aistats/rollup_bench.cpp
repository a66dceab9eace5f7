// Cost of one retention round of the usage statistics on the embedded
// key-value store: seven old days of 10,000 records each folded into daily
// documents and deleted (target: 3 s), beside `jq` grouping the same
// records by day from a JSON Lines file (a floor for reading them at all).
// Without `jq` on the machine the comparison says so and is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "pkg/actor/aistats/rollup/round.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/logger.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
using Clock = std::chrono::steady_clock;

// Fill and BM_JqGroupByDay count days from 1 to kDays and print them as dates in January 2026,
// under one month marker. A value above 31 would give dates that do not exist.
constexpr int kDays = 7;
constexpr int kPerDay = 10'000;

// The same day and n give the same record, so the store and the JSON Lines file hold equal data.
// The ID pads n to five digits, enough for 0 to 9999.
domain::AIStatsRecord Record(int day, int n) {
  domain::AIStatsRecord r;
  r.ID = fmt::format("rec-{}-{:05}", day, n);
  // Workspace, agent and model all follow from n % 8, so a day holds 8 combinations of them, not 4
  // * 8 * 2. With the session, n % 50, there are 200.
  r.WorkspaceID = fmt::format("ws-{}", n % 4);
  r.ProjectID = "proj-1";
  r.AgentID = fmt::format("agent-{}", n % 8);
  r.SessionID = fmt::format("s-{}", n % 50);
  r.Provider = "hub";
  r.Model = n % 2 == 0 ? "org/model" : "org/other";
  r.Usage = domain::UsageData{.InputTokens = 1200, .OutputTokens = 300, .TotalTokens = 1500, .CostTotal = 0.0042};
  r.StopReason = "end_turn";
  r.LatencyMs = 200 + n % 900;
  r.FirstTokenMs = 80 + n % 300;
  // Start times repeat every 120 records: n = 61 gives 13:01 and n = 119 gives 23:59. Completion
  // comes one second later, so no record crosses midnight into another day.
  r.StartedAt = fmt::format("2026-01-{:02}T{:02}:{:02}:00Z", day, n % 24, n % 60);
  r.CompletedAt = fmt::format("2026-01-{:02}T{:02}:{:02}:01Z", day, n % 24, n % 60);
  return r;
}

// The process id keeps runs at the same time apart, and the name separates folders within one run.
fs::path Folder(std::string_view name) {
  return fs::temp_directory_path() / fmt::format("qn-rollupbench-{}-{}", ::getpid(), name);
}

// Writes the seven days of records and their month marker.
bool Fill(persist::Persist& store) {
  const bool marker = true;
  if (!store.Save(MonthMarkerKey("2026-01"), marker)) return false;
  for (int day = 1; day <= kDays; ++day) {
    // One batch per day. The records are declared before docs, so they outlive it and stay in
    // place until SaveAll returns.
    std::vector<domain::AIStatsRecord> batch;
    batch.reserve(kPerDay);
    for (int n = 0; n < kPerDay; ++n) batch.push_back(Record(day, n));
    std::vector<persist::Doc> docs;
    docs.reserve(batch.size());
    for (const auto& r : batch) docs.push_back(persist::Doc::Of(RecordKey(r), r));
    if (!persist::SaveAll(store, docs)) return false;
  }
  return true;
}

// A logger that drops everything: the round only warns of failed deletions.
class QuietLogger final : public wendrel::actor::Logger {
 public:
  void Debug(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Warn(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Error(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
};

void BM_RollupRound7DaysOf10k(benchmark::State& state) {
  // A fixed time, five months after the records, keeps their age the same whatever day the
  // benchmark runs.
  const zb::Time now = *zb::Time::ParseRFC3339("2026-06-01T12:00:00Z");
  std::int64_t deleted = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a newly filled store, because the round deletes the records it folds
    // and a second round would not find them.
    const fs::path dir = Folder(fmt::format("round-{}", run++));
    fs::remove_all(dir);
    auto store = persist::New({.Backend = std::string(persist::kLevelDBBackend),
                               .DataDir = dir.string(),
                               .Prefix = std::string(kStorePrefix)});
    if (!store || !Fill(**store)) {
      state.SkipWithError("the records were refused");
      return;
    }
    std::shared_mutex mu;
    Rollup rollup(**store, persist::As<persist::PrefixScanner>(*store), mu, std::make_shared<QuietLogger>());
    state.ResumeTiming();
    const auto start = Clock::now();
    Rollup::Outcome out = rollup.Round(now, WindowFromSettings(30, 550), false, "");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.PauseTiming();
    // A round that found too little to do would look fast, so its time counts only if all seven
    // days were computed.
    if (!out.status || out.counts.DaysComputed != kDays) {
      state.SkipWithError("the round did not compute seven days");
      return;
    }
    // Overwritten by each iteration: the counter shows the last round, not a sum.
    deleted = out.counts.RecordsDeleted;
    if (auto* closer = persist::As<persist::Closer>(*store)) (void)closer->Close();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["records_deleted"] = static_cast<double>(deleted);
  state.SetItemsProcessed(state.iterations() * kDays * kPerDay);
}

// The same records as JSON Lines, grouped by day with `jq`.
void BM_JqGroupByDay(benchmark::State& state) {
  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "jq is not installed: the comparison with jq is skipped\n");
    state.SkipWithError("jq is not installed");
    return;
  }
  const fs::path dir = Folder("jq");
  fs::create_directories(dir);
  const fs::path lines = dir / "records.jsonl";
  {
    // The inner scope closes the stream, so the whole file is flushed before jq opens it.
    std::ofstream out(lines);
    for (int day = 1; day <= kDays; ++day) {
      for (int n = 0; n < kPerDay; ++n) out << *zarvo::transport::MarshalJSON(Record(day, n)) << '\n';
    }
  }
  // A clean environment: the child needs only its search path.
  const std::string command = fmt::format(
      "env -i PATH=/usr/bin:/bin jq -c -s 'group_by(.CompletedAt[0:10]) | map({{day: .[0].CompletedAt[0:10], "
      "requests: length, latency: (map(.LatencyMs) | add)}})' '{}' >/dev/null",
      lines.string());
  // Each pass starts a new shell and jq, so their startup and the reading of the file are part of
  // the time.
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("jq failed");
      // Leaves the loop instead of returning, so the folder is still removed below.
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kDays * kPerDay);
  fs::remove_all(dir);
}

// The count is fixed because every iteration first writes 70,000 records outside the measured
// time. UseManualTime makes the reported time the one given to SetIterationTime.
BENCHMARK(BM_RollupRound7DaysOf10k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JqGroupByDay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillnest::aistats

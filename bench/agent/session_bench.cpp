// The agent session's costs beside their floors, in one run:
//   - one "block.delta" to the newest of 20,000 steps, beside a plain scan
//     of the step list from its start for that step (target: at most 5 µs);
//   - a save after one turn changed, on 2,000 turns and 50,000 steps, beside
//     writing the same bytes with WriteFileAtomic: the document, the changed
//     turn's file and the index (target: at most 10 ms);
//   - loading that session (document, turns, ledger, step logs), beside
//     reading its files raw (target: at most 1 s).
//   - packing a full chunk of 32 closed steps once the program rests, and
//     making its steps again at the next read (no target: what a session of
//     thousands of steps pays, a chunk at a time, for giving its memory back
//     while it sits unread).
//
// Figures are wall time (saves wait on the disk). Files go below the
// system's temporary folder (TMPDIR picks the disk). Run pinned to two cores
// that nothing else uses, e.g. `taskset -c 6,7 bench_agent
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/step_fold.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/persist/persist.h"

namespace agent_bench {

namespace fs = std::filesystem;
namespace session = quillnest::agent::session;
namespace domain = quillnest::domain;
namespace persist = quillnest::persist;

constexpr std::string_view kActor = "0123456789abcdef0123456789abcdef";

domain::Step MakeStep(int i, std::string turn_id) {
  domain::Step s;
  s.ID = fmt::format("step-{}", i);
  s.Role = i % 2 == 0 ? "user" : "assistant";
  s.Type = "text";
  s.TurnID = std::move(turn_id);
  s.Seq = i + 1;
  s.Closed = true;
  s.Timestamp = "2026-01-02T03:04:05.123456789+01:00";
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::string(120, 'x');
  s.Content.push_back(std::move(b));
  return s;
}

domain::Turn MakeTurn(int i) {
  domain::Turn t;
  t.ID = fmt::format("turn-{}", i + 1);
  t.Role = "assistant";
  t.State = "completed";
  t.UserInput = std::string(80, 'u');
  t.Timestamp = "2026-01-02T03:04:05.123456789+01:00";
  t.StartedAt = t.Timestamp;
  t.CompletedAt = t.Timestamp;
  t.TurnOrder = i + 1;
  t.Seq = i + 1;
  t.Revision = 3;
  return t;
}

// --- one delta to the newest step -------------------------------------------

constexpr int kDeltaSteps = 20000;

void BM_BlockDeltaToNewestStep(benchmark::State& state) {
  session::SessionRecord record;
  std::vector<domain::Step> steps;
  for (int i = 0; i < kDeltaSteps; ++i) steps.push_back(MakeStep(i, "turn-1"));
  record.ReplaceSteps(std::move(steps));
  domain::StepEvent delta;
  delta.Kind = std::string(domain::kStepBlockDelta);
  delta.StepID = fmt::format("step-{}", kDeltaSteps - 1);
  delta.Delta = "y";
  session::StepEnv env;
  for (auto _ : state) {
    record.ApplyStepEvent(delta, env);
    benchmark::DoNotOptimize(record.Steps().back().Content[0].Text.size());
    if (record.Steps().back().Content[0].Text.size() > 4096) {
      state.PauseTiming();
      std::vector<domain::Step> copy = record.Steps().ToVector();
      copy.back().Content[0].Text.resize(120);
      record.ReplaceSteps(std::move(copy));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_BlockDeltaToNewestStep);

void BM_PlainScanFromStart(benchmark::State& state) {
  std::vector<domain::Step> steps;
  for (int i = 0; i < kDeltaSteps; ++i) steps.push_back(MakeStep(i, "turn-1"));
  const std::string id = fmt::format("step-{}", kDeltaSteps - 1);
  for (auto _ : state) {
    auto it = std::find_if(steps.begin(), steps.end(), [&](const domain::Step& s) { return s.ID == id; });
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_PlainScanFromStart);

// --- packing a chunk of the history ------------------------------------------

std::vector<domain::Step> FullChunk() {
  std::vector<domain::Step> steps;
  for (int i = 0; i < static_cast<int>(session::SharedList<domain::Step>::kChunk); ++i) {
    steps.push_back(MakeStep(i, "turn-1"));
  }
  return steps;
}

void BM_PackStepChunk(benchmark::State& state) {
  const std::vector<domain::Step> steps = FullChunk();
  for (auto _ : state) benchmark::DoNotOptimize(session::PackStepChunk(steps));
}
BENCHMARK(BM_PackStepChunk)->Unit(benchmark::kMicrosecond);

void BM_UnpackStepChunk(benchmark::State& state) {
  const std::shared_ptr<const session::ListChunk<domain::Step>> packed = session::PackStepChunk(FullChunk());
  for (auto _ : state) {
    // A chunk makes its items once: each read is of an unread copy.
    std::shared_ptr<const session::ListChunk<domain::Step>> unread = packed->Repacked();
    benchmark::DoNotOptimize(unread->Items().size());
  }
}
BENCHMARK(BM_UnpackStepChunk)->Unit(benchmark::kMicrosecond);

// --- a save after one turn change, and loading ------------------------------

constexpr int kTurns = 2000;
constexpr int kSteps = 50000;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qn-agent-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

struct Agent {
  explicit Agent(const std::string& dir) {
    persist::PersistConfig cfg;
    cfg.DataDir = dir + "/.actors";
    cfg.Prefix = std::string(session::kAgentStorePrefix);
    store = *persist::New(cfg);
    s = std::make_unique<session::AgentSession>(session::Identity{std::string(kActor), "Bench", "coder", false},
                                                nullptr, nullptr);
    storage = std::make_unique<session::SessionStorage>(
        *s, store, session::SessionStorage::StoreBaseDir(*store, cfg.DataDir), nullptr);
  }
  std::shared_ptr<persist::Persist> store;
  std::unique_ptr<session::AgentSession> s;
  std::unique_ptr<session::SessionStorage> storage;
};

// A session of kTurns turns and kSteps closed steps, saved once.
void Fill(Agent& a) {
  a.storage->MarkStepsRebuilt();
  std::lock_guard lock(a.s->Mutex());
  std::vector<domain::Step> steps;
  for (int i = 0; i < kSteps; ++i) steps.push_back(MakeStep(i, fmt::format("turn-{}", i % kTurns + 1)));
  a.s->Record().ReplaceSteps(std::move(steps));
  for (int i = 0; i < kTurns; ++i) a.s->Record().Turns().Turns.push_back(MakeTurn(i));
  a.s->Record().Raw().NextSeq = kSteps + 1;
}

void BM_SaveAfterOneTurnChange(benchmark::State& state) {
  Folder dir;
  Agent a(dir.path);
  Fill(a);
  a.storage->SaveMailbox(nullptr);
  std::int64_t revision = 3;
  for (auto _ : state) {
    {
      std::lock_guard lock(a.s->Mutex());
      a.s->Record().Turns().Turns.Mutable(kTurns - 1).Revision = ++revision;
    }
    a.storage->SaveMailbox(nullptr);
  }
}
BENCHMARK(BM_SaveAfterOneTurnChange)->Unit(benchmark::kMillisecond);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_WriteTheSameBytes(benchmark::State& state) {
  Folder dir;
  Agent a(dir.path);
  Fill(a);
  a.storage->SaveMailbox(nullptr);
  const std::string doc_path = a.storage->SessionDir() + ".json";
  const std::string turn_path = a.storage->TurnsDir() + fmt::format("/turn-{}.json", kTurns);
  const std::string index_path = a.storage->TurnsDir() + "/index.json";
  const std::string doc = ReadAll(doc_path), turn = ReadAll(turn_path), index = ReadAll(index_path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(persist::WriteFileAtomic(doc_path, doc, 0600));
    benchmark::DoNotOptimize(persist::WriteFileAtomic(turn_path, turn, 0600));
    benchmark::DoNotOptimize(persist::WriteFileAtomic(index_path, index, 0600));
  }
}
BENCHMARK(BM_WriteTheSameBytes)->Unit(benchmark::kMillisecond);

void BM_LoadSession(benchmark::State& state) {
  Folder dir;
  {
    Agent a(dir.path);
    Fill(a);
    a.storage->SaveMailbox(nullptr);
  }
  for (auto _ : state) {
    Agent b(dir.path);
    b.storage->LoadMailbox(nullptr);
    b.storage->LoadRequestRecords();
    std::vector<domain::Step> steps = b.storage->LoadStepFiles();
    benchmark::DoNotOptimize(steps.size());
  }
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond);

void BM_ReadTheFilesRaw(benchmark::State& state) {
  Folder dir;
  std::string session_dir;
  {
    Agent a(dir.path);
    Fill(a);
    a.storage->SaveMailbox(nullptr);
    session_dir = a.storage->SessionDir();
  }
  for (auto _ : state) {
    std::size_t bytes = ReadAll(session_dir + ".json").size();
    for (const auto& e : fs::recursive_directory_iterator(session_dir)) {
      if (e.is_regular_file()) bytes += ReadAll(e.path().string()).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadTheFilesRaw)->Unit(benchmark::kMillisecond);

}  // namespace agent_bench

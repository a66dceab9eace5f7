// chat_submit on an agent of 1,000 turns, through the agent's own call as a
// client makes it (target: p50 at most 2 ms, p99 at most 10 ms). The agent
// has no aggregator, so every turn it is asked to start defers itself in the
// background as it would while the AI manager starts; the figure includes
// that work on the owner queue. Counters: p50_ms and p99_ms over the
// iterations. Part of bench_agent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/chat/chat.h"
#include "pkg/actor/agent/session/agent_store.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/props.h"
#include "wendrel/invoke/call.h"

namespace agent_chat_bench {

namespace fs = std::filesystem;
namespace agent = quillnest::agent;
namespace domain = quillnest::domain;
namespace session = quillnest::agent::session;
namespace persist = quillnest::persist;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Starts a real agent in a background container, waits until its start hook has run, writes a
// ready-made history straight into its session and then times one submit per loop pass, from
// request to final answer. The spawn factory leaves the agent in a shared holder and the start
// hook fulfils a promise; the benchmark thread waits on that promise before it reads the holder.
// All passes work on the same session, which is not seeded again between them.
constexpr int kTurns = 1000;

class BenchAgent final : public agent::Actor {
 public:
  BenchAgent(Config cfg, std::shared_ptr<std::promise<void>> started)
      : Actor(std::move(cfg)), started_(std::move(started)) {}
  // Fulfils the promise whether or not the base start succeeded, so the waiting thread wakes in
  // both cases while the status still goes back to the caller. A promise takes one value: a second
  // start on the same one would throw.
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    zb::Status st = Actor::OnStart(ctx);
    started_->set_value();
    return st;
  }

 private:
  std::shared_ptr<std::promise<void>> started_;
};

// 1,000 finished exchanges: a user turn and its answer each, one step each.
void Seed(agent::Actor& a) {
  session::AgentSession& s = a.Session();
  // Held to the end of the function, since the agent is already running and the record and the
  // Locked setter below are used under this mutex.
  std::lock_guard lock(s.Mutex());
  session::SessionRecord& rec = s.Record();
  std::vector<domain::Step> steps;
  for (int i = 0; i < kTurns; ++i) {
    domain::Turn t;
    t.ID = fmt::format("turn-{}", i + 1);
    t.Role = i % 2 == 0 ? "user" : "assistant";
    t.State = "completed";
    t.TurnOrder = i + 1;
    t.Seq = i + 1;
    t.Timestamp = "2026-01-02T03:04:05.123456789+01:00";
    // Copied in, not moved, because the step below still reads t.ID and t.Role.
    rec.Turns().Turns.push_back(t);
    domain::Step st;
    st.ID = fmt::format("step-{}", i);
    st.TurnID = t.ID;
    st.Role = t.Role;
    st.Type = "text";
    st.Closed = true;
    st.Seq = i + 1;
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = std::string(200, 'x');
    st.Content.push_back(std::move(b));
    steps.push_back(std::move(st));
  }
  rec.ReplaceSteps(std::move(steps));
  // The last turn is turn-1000, at index 999 with Seq 1000. The head is therefore 999, while the
  // next Seq and turn order are 1001 and NextIdx is 1000.
  rec.Turns().ActiveHead = kTurns - 1;
  rec.Raw().NextSeq = kTurns + 1;
  rec.Raw().NextIdx = kTurns;
  s.SetNextTurnOrderLocked(kTurns + 1);
}

void BM_ChatSubmitOnAThousandTurns(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("qn-agent-chat-{}", ::getpid());
  fs::create_directories(dir);
  persist::PersistConfig pc;
  pc.DataDir = dir / ".actors";
  pc.Prefix = std::string(session::kAgentStorePrefix);
  auto store = persist::New(pc);
  auto app = quillnest::bench::RunInBackground({quillnest::bench::WithoutLogs()});
  if (!store || !app) {
    state.SkipWithError("no container or store");
    return;
  }
  agent::Actor::Config cfg;
  cfg.identity = session::Identity{"00112233445566778899aabbccddeeff", "Bench", "coder", false};
  cfg.workspace_id = "ws-bench";
  cfg.store = *store;
  cfg.actor_data_dir = (dir / ".actors").string();
  auto started = std::make_shared<std::promise<void>>();
  auto holder = std::make_shared<std::shared_ptr<BenchAgent>>();
  // Spawn hands back a reference, not the object, so the factory also stores the agent in the
  // holder for Seed to reach its session.
  auto ref = (*app)->Spawn(wa::Props([cfg, started, holder] {
                             auto a = std::make_shared<BenchAgent>(cfg, started);
                             *holder = a;
                             return a;
                           })
                               .WithRole("system")
                               .WithPlanner(),
                           "agent");
  if (!ref) {
    state.SkipWithError("no agent");
    return;
  }
  started->get_future().wait();
  Seed(**holder);

  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    domain::AgentChatSubmitReq req;
    req.Text = fmt::format("message {}", n++);
    // The request's text is built before the clock starts; wrapping it in an Any and blocking for
    // the final answer are inside the measured span.
    const auto begin = std::chrono::steady_clock::now();
    zb::Result<zs::Any> v = (*app)
                                ->InvokeAsCaller(nullptr, *ref, agent::chat::kCallChatSubmit, zs::Any(req))
                                ->Final(wendrel::concurrency::Background());
    const auto end = std::chrono::steady_clock::now();
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // The indexes rely on the sort above and on integer division: with 500 samples p50 is element
    // 250 and p99 element 495, which leaves four slower ones.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ChatSubmitOnAThousandTurns)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace agent_chat_bench

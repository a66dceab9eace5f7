// What an idle started agent costs in resident memory: 100 agents beside
// 100 bare actors that register one call each, in one container (target: an
// agent adds at most 1 MB beyond a bare actor). Counters: bare_actor_kb and
// agent_kb (resident growth per actor) and agent_extra_kb (their
// difference). Part of bench_agent; one iteration, since the figure is a
// size, not a time.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/background_app.h"
#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/session/agent_store.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"

namespace agent_idle_bench {

namespace fs = std::filesystem;
namespace agent = quillnest::agent;
namespace session = quillnest::agent::session;
namespace persist = quillnest::persist;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr int kActors = 100;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

class Bare final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    return ctx->Register("bench.ping", [](wa::PureContextPtr) { return std::string("pong"); });
  }
  std::string Type() const override { return "bare"; }
};

void BM_IdleAgentResident(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("qn-agent-idle-{}", ::getpid());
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
  for (auto _ : state) {
    const long start = ResidentKb();
    for (int i = 0; i < kActors; ++i) {
      (void)(*app)->Spawn(wa::Props([] { return std::make_shared<Bare>(); }), fmt::format("bare-{}", i));
    }
    const long bare = ResidentKb();
    for (int i = 0; i < kActors; ++i) {
      agent::Actor::Config cfg;
      cfg.identity = session::Identity{fmt::format("{:032x}", i + 1), fmt::format("Agent {}", i), "coder", false};
      cfg.workspace_id = "ws-bench";
      cfg.store = *store;
      cfg.actor_data_dir = (dir / ".actors").string();
      (void)(*app)->Spawn(wa::Props([cfg] { return std::make_shared<agent::Actor>(cfg); }).WithRole("system"),
                          fmt::format("agent-{}", i));
    }
    const long agents = ResidentKb();
    state.counters["bare_actor_kb"] = static_cast<double>(bare - start) / kActors;
    state.counters["agent_kb"] = static_cast<double>(agents - bare) / kActors;
    state.counters["agent_extra_kb"] = static_cast<double>((agents - bare) - (bare - start)) / kActors;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_IdleAgentResident)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace agent_idle_bench

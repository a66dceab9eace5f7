// The cost of confining an agent's command: one start and end of
// /bin/true as the user's command (posix_spawn), as an agent's under
// Landlock (its confinement made per command, the ruleset built in the
// parent and applied in the child), and under bubblewrap. Each figure is
// the median of 100 single runs; the target is under 2 ms more per command
// than the unconfined start.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/util/command.h"
#include "pkg/util/confine.h"

namespace quillnest::util {
namespace {

std::string Root() {
  static const std::string root = [] {
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("qn-confine-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  return root;
}

void RunTrue(benchmark::State& state, const std::optional<Confinement>& confinement) {
  auto cmd = Command("/bin/true", {});
  cmd->dir = Root();
  cmd->confinement = confinement;
  if (zarvo::base::Status st = cmd->Start(); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  (void)cmd->Wait();
}

void BM_StartUnconfined(benchmark::State& state) {
  for (auto _ : state) RunTrue(state, std::nullopt);
}

void Confined(benchmark::State& state, ConfineMethod method) {
  if (method == ConfineMethod::kLandlock && AvailableConfineMethod() != ConfineMethod::kLandlock) {
    state.SkipWithError("no Landlock on this kernel");
    return;
  }
  if (method == ConfineMethod::kBubblewrap &&
      std::system("/usr/bin/bwrap --ro-bind / / -- /bin/true >/dev/null 2>&1") != 0) {
    state.SkipWithError("bubblewrap cannot run here");
    return;
  }
  for (auto _ : state) {
    // What a service does per command: the agent's confinement, then the start.
    AgentReach reach;
    reach.key = "bench-agent";
    reach.roots = {Root()};
    zarvo::base::Result<AgentCommand> command = ConfineAgentCommand(reach);
    if (!command) {
      state.SkipWithError(command.error().Text().c_str());
      return;
    }
    command->confinement.method = method;
    RunTrue(state, command->confinement);
  }
}

void BM_StartLandlock(benchmark::State& state) { Confined(state, ConfineMethod::kLandlock); }
void BM_StartBubblewrap(benchmark::State& state) { Confined(state, ConfineMethod::kBubblewrap); }

BENCHMARK(BM_StartUnconfined)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(100)->ReportAggregatesOnly();
BENCHMARK(BM_StartLandlock)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(100)->ReportAggregatesOnly();
BENCHMARK(BM_StartBubblewrap)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(100)->ReportAggregatesOnly();

}  // namespace
}  // namespace quillnest::util

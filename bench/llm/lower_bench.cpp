// What writing a chat-completions body costs as the conversation grows:
// the request of a turn carries the whole history and one new turn, the
// way an agent's requests do. BM_LowerTurn/<turns>/<memo> lowers a history
// of <turns> turns (a user message, a call writing 1-8 KiB, its result and
// a short answer each) whose last turn is new at each iteration, from
// scratch (memo 0) or through the conversation's lowering memo (memo 1).
// A turn's cost that does not grow with the history stays flat along
// <turns> with the memo.
//
// Run pinned to cores nothing else uses, e.g. `taskset -c 0 bench_llm
// --benchmark_filter=BM_LowerTurn --benchmark_repetitions=5`.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/llmclient/openai.h"

namespace {

namespace llm = quillnest::llmclient;

// Turn `t`'s four messages, its call's content of 1-8 KiB.
void PutTurn(std::vector<llm::Message>& h, std::size_t at, int t) {
  std::mt19937 rng(static_cast<unsigned>(t));
  std::string content(1024 + rng() % 7168, 'x');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + rng() % 26);
  const std::string id = fmt::format("call_{}", t);
  llm::Message user{
      "user", {llm::Block{.type = "text", .text = fmt::format("Please write the next file [t{}].", t)}}, ""};
  llm::Message call{"assistant",
                    {llm::Block{.type = "tool_use",
                                .tool_use_id = id,
                                .tool_name = "project-write",
                                .input = fmt::format(R"({{"path":"file-{}.txt","content":"{}"}})", t % 10, content)}},
                    ""};
  llm::Message result{"tool", {llm::Block{.type = "tool_result", .text = "Wrote 1 file.", .tool_use_id = id}}, ""};
  llm::Message answer{"assistant", {llm::Block{.type = "text", .text = "Written."}}, ""};
  std::vector<llm::Message> turn{std::move(user), std::move(call), std::move(result), std::move(answer)};
  for (std::size_t i = 0; i < turn.size(); ++i) {
    if (at + i < h.size()) {
      h[at + i] = std::move(turn[i]);
    } else {
      h.push_back(std::move(turn[i]));
    }
  }
}

void BM_LowerTurn(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  llm::Request r;
  r.model = "fake-chat-1";
  r.system = "You write files.";
  r.tools = {llm::ToolSpec{.name = "project-write",
                           .description = "Writes a file.",
                           .input_schema = R"({"type":"object","properties":{"path":{"type":"string"},)"
                                           R"("content":{"type":"string"}},"required":["path","content"]})"}};
  for (int t = 1; t <= turns; ++t) PutTurn(r.messages, r.messages.size(), t);
  if (state.range(1) != 0) r.memo = std::make_shared<llm::LoweringMemo>();
  const std::size_t last = r.messages.size() - 4;
  int next = turns + 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PutTurn(r.messages, last, next++);
    state.ResumeTiming();
    auto body = llm::LowerOpenAIChat(r);
    bytes = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_LowerTurn)
    ->ArgsProduct({{10, 100, 250}, {0, 1}})
    ->ArgNames({"turns", "memo"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Token estimates: parsing the rank table, counting English and CJK text, a
// large tool result, and cutting a summary to a budget. The same texts go
// through the npm tiktoken package under node in the same run, as reference
// (the "node_*" benchmarks; skipped when node or the package is missing).
//
// The "Run" benchmarks count texts that the pre-tokeniser leaves as one
// piece (ideographs without punctuation, letters without spaces, bytes that
// are not UTF-8 and read as U+FFFD each) from 1 KB to 1 MB: "per_KB" is the
// cost of a kilobyte, which should not grow with the piece. Counting one
// small text over and over keeps the few rank-table entries it reads in the
// cache, which a real estimate seldom finds; the "Pieces" benchmarks count
// 1 MB of different text cut into pieces of each size instead, so that every
// size reads the table alike and only the piece's length differs. The
// reference merges such a piece in quadratic time, so node counts them only
// up to 32 KB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "pkg/compaction/compaction.h"
#include "pkg/tokenest/bpe.h"
#include "pkg/tokenest/tokenest.h"

namespace {

using quillnest::tokenest::EstimateTokens;

std::string EnglishText(std::size_t bytes) {
  static const std::vector<std::string> kWords = {
      "the",  "agent",  "reads",   "a",      "file",    "and",        "writes", "its",        "summary",
      "to",   "disk",   "while",   "model",  "answers", "with",       "tools",  "context",    "window",
      "is",   "almost", "full,",   "so",     "older",   "steps",      "are",    "condensed.", "However",
      "each", "user's", "request", "(and",   "reply)",  "stays",      "whole;", "numbers",    "like",
      "2024", "or",     "3.14",    "appear", "too.",    "Developers", "don't",  "mind",       "it."};
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < bytes) {
    text += kWords[rng() % kWords.size()];
    text += rng() % 12 == 0 ? "\n" : " ";
  }
  return text;
}

std::string CJKText(std::size_t bytes) {
  std::mt19937 rng(11);
  std::string text;
  while (text.size() < bytes) {
    // Common ideographs, with a full-width comma now and then.
    const char32_t cp = rng() % 10 == 0 ? 0xFF0C : 0x4E00 + rng() % 0x1000;
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return text;
}

std::string ToolResultText(std::size_t bytes) {
  std::mt19937 rng(13);
  std::string text;
  for (int line = 1; text.size() < bytes; ++line) {
    text += "pkg/agent/turn_" + std::to_string(rng() % 97) + ".cpp:" + std::to_string(line) +
            ":    if (step.Role == \"user\") { total += Estimate(block.Text); }  // " + std::to_string(rng()) + "\n";
  }
  return text;
}

// A text of `bytes` bytes (cut at a character) that is one piece.
std::string CJKRunText(std::size_t bytes) {
  std::mt19937 rng(17);
  std::string text;
  while (text.size() + 3 <= bytes) {
    const char32_t cp = 0x4E00 + rng() % 0x1000;
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return text;
}

std::string LatinRunText(std::size_t bytes) {
  std::mt19937 rng(19);
  std::string text;
  while (text.size() < bytes) text += static_cast<char>('a' + rng() % 26);
  return text;
}

std::string InvalidUTF8Text(std::size_t bytes) {
  std::mt19937 rng(23);
  std::string text;
  while (text.size() < bytes) text += static_cast<char>(0x80 + rng() % 0x40);  // stray continuation bytes
  return text;
}

const std::string& English() {
  static const std::string t = EnglishText(1 << 20);
  return t;
}
const std::string& CJK() {
  static const std::string t = CJKText(1 << 20);
  return t;
}
const std::string& ToolResult() {
  static const std::string t = ToolResultText(100 * 1024);
  return t;
}
const std::string& Summary() {
  static const std::string t = EnglishText(200 * 1024);
  return t;
}

void BM_RankTableParse(benchmark::State& state) {
  for (auto _ : state) {
    auto ranks = quillnest::tokenest::ParseRankFile(quillnest::tokenest::EmbeddedRankFile());
    benchmark::DoNotOptimize(ranks);
  }
}
BENCHMARK(BM_RankTableParse)->Unit(benchmark::kMillisecond);

void Count(benchmark::State& state, const std::string& text) {
  if (quillnest::tokenest::Cl100kBase() == nullptr) state.SkipWithError("no rank table");
  std::int64_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = EstimateTokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
void BM_EstimateEnglish1MB(benchmark::State& state) { Count(state, English()); }
void BM_EstimateCJK1MB(benchmark::State& state) { Count(state, CJK()); }
void BM_EstimateToolResult100KB(benchmark::State& state) { Count(state, ToolResult()); }
BENCHMARK(BM_EstimateEnglish1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateCJK1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateToolResult100KB)->Unit(benchmark::kMillisecond);

// Counts text(state.range(0)) and reports the cost per kilobyte.
void CountRun(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  Count(state, text);
  state.counters["per_KB"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1024,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_EstimateCJKRun(benchmark::State& state) { CountRun(state, CJKRunText); }
void BM_EstimateLatinRun(benchmark::State& state) { CountRun(state, LatinRunText); }
void BM_EstimateInvalidUTF8(benchmark::State& state) { CountRun(state, InvalidUTF8Text); }
BENCHMARK(BM_EstimateCJKRun)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EstimateLatinRun)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EstimateInvalidUTF8)->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

// Counts 1 MB of one-piece text as separate texts of state.range(0) bytes
// (each cut at a character) and reports the cost per kilobyte.
void CountPieces(benchmark::State& state, std::string (*make)(std::size_t)) {
  if (quillnest::tokenest::Cl100kBase() == nullptr) state.SkipWithError("no rank table");
  const std::string whole = make(std::size_t{1} << 20);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t end = std::min(whole.size(), at + size);
    while (end < whole.size() && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
    pieces.push_back(std::string_view(whole).substr(at, end - at));
    at = end;
  }
  std::int64_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const std::string_view piece : pieces) tokens += EstimateTokens(piece);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * whole.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["per_KB"] =
      benchmark::Counter(static_cast<double>(whole.size()) / 1024,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_EstimateCJKRunPieces(benchmark::State& state) { CountPieces(state, CJKRunText); }
void BM_EstimateLatinRunPieces(benchmark::State& state) { CountPieces(state, LatinRunText); }
BENCHMARK(BM_EstimateCJKRunPieces)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateLatinRunPieces)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond);

void BM_TruncateSummary200KB(benchmark::State& state) {
  const std::int64_t budget = EstimateTokens(Summary()) / 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillnest::compaction::TruncateSummaryTokens(Summary(), budget));
  }
}
BENCHMARK(BM_TruncateSummary200KB)->Unit(benchmark::kMillisecond);

// The reference: node counts the same text `rounds` times and reports the
// mean; the benchmark reports that as its manual time.
std::string NpmDir() {
  if (const char* dir = std::getenv("QN_NPM_DIR")) return dir;
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) return std::string(cache) + "/quillnest/npm";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/quillnest/npm";
}

void Node(benchmark::State& state, const std::string& text, int rounds) {
  const std::string file = "/tmp/qn_bench_agentkit_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(file, std::ios::binary) << text;
  const std::string command = "node '" QN_TIKTOKEN_REFERENCE_JS "' '" + NpmDir() + "' '" + file + "' " +
                              std::to_string(rounds) + " 2>/dev/null";
  double seconds = -1;
  double tokens = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %lf", &seconds, &tokens) != 2) seconds = -1;
    ::pclose(pipe);
  }
  std::remove(file.c_str());
  if (seconds < 0) {
    state.SkipWithError("node or the npm tiktoken package is missing");
    return;
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = tokens;
}
// The reference on the one-piece texts, each counted about 64 KB's worth
// of times.
void NodeRun(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  Node(state, text, static_cast<int>(std::max<std::size_t>(1, (64 << 10) / text.size())));
  state.counters["per_KB"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1024,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_NodeTiktokenCJKRun(benchmark::State& state) { NodeRun(state, CJKRunText); }
void BM_NodeTiktokenLatinRun(benchmark::State& state) { NodeRun(state, LatinRunText); }
void BM_NodeTiktokenInvalidUTF8(benchmark::State& state) { NodeRun(state, InvalidUTF8Text); }
BENCHMARK(BM_NodeTiktokenCJKRun)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 15)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeTiktokenLatinRun)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 15)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeTiktokenInvalidUTF8)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 15)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

void BM_NodeTiktokenEnglish1MB(benchmark::State& state) { Node(state, English(), 20); }
void BM_NodeTiktokenCJK1MB(benchmark::State& state) { Node(state, CJK(), 20); }
void BM_NodeTiktokenToolResult100KB(benchmark::State& state) { Node(state, ToolResult(), 100); }
BENCHMARK(BM_NodeTiktokenEnglish1MB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeTiktokenCJK1MB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeTiktokenToolResult100KB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

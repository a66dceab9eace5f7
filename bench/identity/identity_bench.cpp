// Minting, printing, parsing and hashing identifiers: every call mints or
// copies a correlation id and many log lines and maps key on actor ids.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "zarvo/identity/canonical_id.h"

namespace {

using wendrel::id::ActorID;

// Shared across threads by the multi-threaded runs.
wendrel::id::Canonical g_ids(1, 0, [] { return std::uint64_t{1'700'000'000'000}; });
wendrel::id::CorIDGenerator g_cor_ids;

// The clock function of g_ids returns one fixed number, so these figures include no reading of a
// real clock.
void BM_MintActorID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_ids.Next());
}
// Runs with 1, 2, 4 and 8 threads, all calling Next on the same generator, so the larger runs also
// show what sharing it costs.
BENCHMARK(BM_MintActorID)->ThreadRange(1, 8);

void BM_MintActorIDWallClock(benchmark::State& state) {
  wendrel::id::Canonical ids(1, 0, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(ids.Next());
}
BENCHMARK(BM_MintActorIDWallClock);

void BM_NextCorID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_cor_ids.Next());
}
BENCHMARK(BM_NextCorID)->ThreadRange(1, 8);

void BM_FormatToBuffer(benchmark::State& state) {
  const ActorID id = g_ids.Next();
  // The text is written into this one buffer on each pass, whereas BM_String has a new string
  // returned each time.
  std::array<char, ActorID::kTextSize> buf;
  for (auto _ : state) {
    id.FormatTo(buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FormatToBuffer);

void BM_String(benchmark::State& state) {
  const ActorID id = g_ids.Next();
  for (auto _ : state) benchmark::DoNotOptimize(id.String());
}
BENCHMARK(BM_String);

void BM_Parse(benchmark::State& state) {
  const std::string text = "018C2E5F9A1B0001000000000000ABCD";
  for (auto _ : state) benchmark::DoNotOptimize(wendrel::id::Parse(text));
}
BENCHMARK(BM_Parse);

void BM_ParseInvalid(benchmark::State& state) {
  // The only character that is not a hex digit is the last of the 32, so a parser reading from the
  // left goes through 31 good ones before it can refuse.
  const std::string text = "018c2e5f9a1b0001000000000000abcg";
  for (auto _ : state) benchmark::DoNotOptimize(zarvo::identity::ParseCanonicalID(text));
}
BENCHMARK(BM_ParseInvalid);

void BM_MapLookup(benchmark::State& state) {
  wendrel::id::Canonical ids(1, 0, [] { return std::uint64_t{5}; });
  std::unordered_map<ActorID, int> actors;
  std::vector<ActorID> keys;
  for (int i = 0; i < state.range(0); ++i) {
    keys.push_back(ids.Next());
    actors.emplace(keys.back(), i);
  }
  // Walks the keys in the order they were minted, so each lookup is for a key that was inserted.
  // The wrap is a compare, not a division, to keep the loop's own cost low. With 1024 keys, i runs
  // from 0 to 1023 and returns to 0. An empty key list would make keys[0] invalid; the arguments
  // below rule that out.
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(actors.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_MapLookup)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace

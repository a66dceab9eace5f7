// Cost of recording one incoming call in the event store, the two records
// every served call leaves behind, with nobody subscribed and no sink: the
// common case. After the first 256 records every push reuses a full ring's
// oldest slot.
#include <cstdint>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "wendrel/events/store.h"
#include "zarvo/identity/canonical_id.h"

namespace {

using wendrel::events::StoreImpl;
using wendrel::events::WatchKind;

constexpr WatchKind kInvokeInStarted = static_cast<WatchKind>(8);
constexpr WatchKind kInvokeInEnded = static_cast<WatchKind>(16);

wendrel::id::ActorID Aid(std::uint64_t seq) {
  return wendrel::id::From(zarvo::identity::NewCanonicalID(1000, 1, 0, seq).value());
}

// A call id longer than fits inline in a string.
const std::string kCallID = "call-0000000000000000002a";

// Other actors in the store, so that a look-up by id meets a populated map.
void AddNeighbours(StoreImpl& store) {
  for (std::uint64_t i = 2; i < 1000; ++i) {
    wendrel::events::Record r;
    r.Kind = kInvokeInStarted;
    store.Push(Aid(i), std::move(r));
  }
}

void BM_PushCall(benchmark::State& state) {
  StoreImpl store(0);
  AddNeighbours(store);
  const wendrel::id::ActorID self = Aid(1);
  const wendrel::id::ActorID caller = Aid(5000);
  const zarvo::base::Time at = zarvo::base::Time::Unix(1700000000, 0);
  for (auto _ : state) {
    store.PushCall(self,
                   {.Kind = kInvokeInStarted, .Timestamp = at, .Caller = caller, .CallID = kCallID, .ErrorMsg = {}});
    store.PushCall(self,
                   {.Kind = kInvokeInEnded, .Timestamp = at, .Caller = caller, .CallID = kCallID, .ErrorMsg = {}});
  }
  state.SetItemsProcessed(2 * state.iterations());  // items are records
}
BENCHMARK(BM_PushCall);

// The same records through the actor's recorder, obtained once.
void BM_CallRecorder(benchmark::State& state) {
  StoreImpl store(0);
  AddNeighbours(store);
  const wendrel::events::CallRecorder recorder = store.CallRecorderFor(Aid(1));
  const wendrel::id::ActorID caller = Aid(5000);
  const zarvo::base::Time at = zarvo::base::Time::Unix(1700000000, 0);
  for (auto _ : state) {
    recorder.Push({.Kind = kInvokeInStarted, .Timestamp = at, .Caller = caller, .CallID = kCallID, .ErrorMsg = {}});
    recorder.Push({.Kind = kInvokeInEnded, .Timestamp = at, .Caller = caller, .CallID = kCallID, .ErrorMsg = {}});
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_CallRecorder);

}  // namespace

// The script VM's data core on the paths every script statement takes:
// generic addition, array pushes, map writes and reads by key (int keys,
// and joined text keys through the intern index), and a full collection of
// a heap holding many live objects.
#include <cstdint>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "zarvo/internal/script/bytecode/operators.h"
#include "zarvo/internal/script/vm/vm.h"

namespace {

namespace sv = zarvo::internal::script::vm;
namespace sb = zarvo::internal::script::bytecode;

void BM_GenericAddInt32(benchmark::State& state) {
  sv::Vm vm(sv::VmOptions{1024, 16, 0});
  sv::Value acc = sv::EncodeInt(0);
  const sv::Value one = sv::EncodeInt(1);
  for (auto _ : state) {
    acc = sb::ArithBinOp(vm, acc, one, sb::kAddOps);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_GenericAddInt32);

void BM_GenericAddDouble(benchmark::State& state) {
  sv::Vm vm(sv::VmOptions{1024, 16, 0});
  sv::Value acc = sv::EncodeDouble(0.5);
  const sv::Value step = sv::EncodeDouble(0.25);
  for (auto _ : state) {
    acc = sb::ArithBinOp(vm, acc, step, sb::kAddOps);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_GenericAddDouble);

// Pushes n elements onto a fresh array (storage doubling included). One VM
// serves all iterations; earlier arrays become garbage that collections
// (counted in the time) reclaim.
void BM_ArrayPush(benchmark::State& state) {
  const auto n = state.range(0);
  sv::Vm vm(sv::VmOptions{8 * n + 1024, 16, 0});
  std::vector<sv::Value> roots(1, sv::kNullWord);
  auto root = vm.AddTemporaryRoot(roots);
  for (auto _ : state) {
    sv::Handle a = vm.NewArray(0, 0);
    roots[0] = sv::EncodeHandle(a);
    for (std::int64_t i = 0; i < n; ++i) vm.ArrayPush(a, sv::EncodeInt(std::int32_t(i)));
    benchmark::DoNotOptimize(vm.ArrayLength(a));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayPush)->Arg(1000)->Arg(100000);

// Sets n int keys in a map created empty (growth included), then reads them;
// one VM serves all iterations, as above.
void BM_MapSetGet(benchmark::State& state) {
  const auto n = state.range(0);
  sv::Vm vm(sv::VmOptions{64 * n + 4096, 16, 0});
  std::vector<sv::Value> roots(1, sv::kNullWord);
  auto root = vm.AddTemporaryRoot(roots);
  for (auto _ : state) {
    sv::Handle m = vm.NewMap(0, 0, 16);
    roots[0] = sv::EncodeHandle(m);
    for (std::int64_t i = 0; i < n; ++i) vm.MapSet(m, sv::EncodeInt(std::int32_t(i)), sv::EncodeInt(1));
    std::int64_t found = 0;
    for (std::int64_t i = 0; i < n; ++i) found += vm.MapGet(m, sv::EncodeInt(std::int32_t(i))).has_value();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_MapSetGet)->Arg(1000)->Arg(100000);

// Counts under n distinct joined keys ("word" + i, medium texts that are
// stored, not interned, until a map takes them): each round joins a key,
// reads its count and writes it back, so every key passes the intern index.
// The joined texts are reclaimed between rounds, as the interpreter does at
// its safe points.
void BM_MapJoinedKeys(benchmark::State& state) {
  const auto n = state.range(0);
  sv::Vm vm(sv::VmOptions{64 * n + (1 << 20), 16, 0});
  std::vector<sv::Value> roots(2, sv::kNullWord);
  auto root = vm.AddTemporaryRoot(roots);
  sv::Handle m = vm.NewMap(0, 0, 16);
  roots[0] = sv::EncodeHandle(m);
  const sv::Value prefix = vm.EncodeString("word");
  roots[1] = prefix;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < n; ++i) {
      const sv::Value key = vm.ConcatStrings(prefix, sv::EncodeInt(std::int32_t(i * 7 % n)));
      const std::optional<sv::Value> count = vm.MapGet(m, key);
      vm.MapSet(m, key, sv::EncodeInt(count ? sv::DecodeInt(*count) + 1 : 1));
    }
    if (vm.StringReclaimDue()) vm.ReclaimStrings();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MapJoinedKeys)->Arg(1000)->Arg(50000);

// A full collection over n live two-word objects chained in a list, with as
// many garbage objects between them.
void BM_CollectLiveChain(benchmark::State& state) {
  const auto n = state.range(0);
  sv::Vm vm(sv::VmOptions{8 * n + 1024, 16, 0});
  auto cls = sv::NewClass("Node");
  cls->AddField("next", 0);
  sv::ClassID id = vm.ClassReg().RegisterClass(cls);
  std::vector<sv::Value> roots(1);
  auto root = vm.AddTemporaryRoot(roots);
  sv::Handle head = vm.CreateObject(id);
  roots[0] = sv::EncodeHandle(head);
  sv::Handle tail = head;
  for (std::int64_t i = 1; i < n; ++i) {
    (void)vm.CreateObject(id);  // garbage
    sv::Handle next = vm.CreateObject(id);
    vm.SetFieldByIndex(tail, 0, sv::EncodeHandle(next));
    tail = next;
  }
  for (auto _ : state) vm.Collect();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CollectLiveChain)->Arg(10000)->Arg(200000);

}  // namespace

#include <gtest/gtest.h>

#include "zarvo/internal/script/vm/testing/vm_testing.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {
namespace {

using testing::CatchFault;
using testing::FaultMessage;
using testing::Roots;

std::unique_ptr<Vm> SmallVm(std::int64_t words, std::int64_t pool_bytes = 0) {
  return std::make_unique<Vm>(VmOptions{words, 16, pool_bytes});
}

// A class without fields makes one-word objects; with fields, bigger ones.
ClassID RegisterClass(Vm& vm, const std::string& name, int fields) {
  auto def = NewClass(name);
  for (int i = 0; i < fields; ++i) def->AddField("f" + std::to_string(i), 0);
  return vm.ClassReg().RegisterClass(def);
}

TEST(HeapTest, AFreshVmHandsOutWordOneAndNeverResolvesZero) {
  auto vm = SmallVm(32);
  EXPECT_EQ(vm->AllocMemory(3), 1);
  EXPECT_EQ(vm->AllocMemory(2), 4);
  EXPECT_EQ(vm->MemTop(), 6);
  EXPECT_EQ(vm->ResolveHandle(0), kNoHandle);
  EXPECT_EQ(vm->ResolveHandle(-1), kNoHandle);
  EXPECT_EQ(vm->ResolveHandle(6), kNoHandle);
  EXPECT_EQ(vm->ResolveHandle(5), 5);
  EXPECT_EQ(FaultMessage([&] { (void)vm->CreateHandle(0); }), kInvalidMemoryIndex);
  EXPECT_EQ(FaultMessage([&] { (void)vm->CreateHandle(32); }), kInvalidMemoryIndex);
}

TEST(HeapTest, FillsToTheLastWordAndRefusesOneMore) {
  auto vm = SmallVm(16);
  Roots roots(*vm);
  // Everything allocated stays reachable: the collections that the full
  // heap starts free nothing.
  ClassID cls = RegisterClass(*vm, "Fill", 14);
  roots.Keep(vm->CreateObject(cls));  // 15 words: 1..15
  EXPECT_EQ(vm->MemTop(), 16);
  auto fault = CatchFault([&] { (void)vm->AllocMemory(1); });
  ASSERT_TRUE(fault.has_value());
  ASSERT_TRUE(fault->Error().has_value());
  const std::string& text = fault->Error()->message;
  EXPECT_TRUE(text.starts_with("out of memory\nContext:")) << text;
  EXPECT_NE(text.find("  needed: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("  available: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("  memTop: 16"), std::string::npos) << text;
  EXPECT_NE(text.find("  totalMemory: 16"), std::string::npos) << text;
}

TEST(HeapTest, AllocatingExactlyTheRestSucceedsAndOneMoreReportsTheWordsLeft) {
  auto vm = SmallVm(64);
  Roots roots(*vm);
  roots.Keep(vm->NewArray(0, 9));  // storage 10 words + array 4 words
  std::int64_t left = vm->MemorySize() - vm->MemTop();
  auto fault = CatchFault([&] { (void)vm->AllocMemory(left + 1); });
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->Text().find(fmt::format("  available: {}", left)), std::string::npos);
  EXPECT_EQ(vm->AllocMemory(left), 64 - left);
  EXPECT_EQ(vm->MemTop(), 64);
}

// Live data growing past three quarters of memory: a collection there
// frees nothing, so running one at every allocation made building a large
// structure quadratic. Collections now wait for a sixteenth of memory to be
// handed out between them.
TEST(HeapTest, LiveDataPastThreeQuartersDoesNotCollectAtEveryAllocation) {
  auto vm = SmallVm(4096);
  Roots roots(*vm);
  ClassID three = RegisterClass(*vm, "Three", 2);  // 3-word objects
  while (vm->MemTop() < 4096 * 95 / 100) roots.Keep(vm->CreateObject(three));
  // About 330 allocations past three quarters; a collection per 256 words.
  EXPECT_LE(vm->Collections(), 6);
  EXPECT_GE(vm->Collections(), 1);
  // Running out of room still collects at once before it gives up.
  while (vm->MemTop() + 3 <= 4096) roots.Keep(vm->CreateObject(three));
  const std::int64_t before = vm->Collections();
  EXPECT_EQ(FaultMessage([&] { (void)vm->CreateObject(three); }), kOutOfMemory);
  EXPECT_EQ(vm->Collections(), before + 1);
}

TEST(HeapTest, FirstFitTakesExactSlotsWholeAndLargerSlotsFromTheFront) {
  auto vm = SmallVm(64);
  Roots roots(*vm);
  ClassID three = RegisterClass(*vm, "Three", 2);  // 3-word objects
  ClassID five = RegisterClass(*vm, "Five", 4);    // 5-word objects
  Handle a = vm->CreateObject(three);              // 1..3 garbage
  roots.Keep(vm->CreateObject(three));             // 4..6 live
  Handle b = vm->CreateObject(five);               // 7..11 garbage
  roots.Keep(vm->CreateObject(three));             // 12..14 live
  vm->Collect();
  EXPECT_EQ(vm->FreeList(), (std::vector<FreeSlot>{{1, 3}, {7, 5}}));
  EXPECT_EQ(vm->ResolveHandle(a), kNoHandle);
  EXPECT_EQ(vm->ResolveHandle(b), kNoHandle);
  // Every index inside a free slot fails the live test; every other one
  // below the top passes it.
  for (Handle h = 1; h < 15; ++h) {
    bool in_slot = (h >= 1 && h <= 3) || (h >= 7 && h <= 11);
    EXPECT_EQ(vm->ResolveHandle(h), in_slot ? kNoHandle : h) << h;
  }
  // 3 words: the first slot fits exactly and leaves the list.
  EXPECT_EQ(vm->AllocMemory(3), 1);
  EXPECT_EQ(vm->FreeList(), (std::vector<FreeSlot>{{7, 5}}));
  // 2 words: taken from the front of the larger slot.
  EXPECT_EQ(vm->AllocMemory(2), 7);
  EXPECT_EQ(vm->FreeList(), (std::vector<FreeSlot>{{9, 3}}));
  // Words handed out again are zero.
  EXPECT_EQ(vm->MemoryAt(9), 0u);
}

TEST(HeapTest, CollectionFreesExactlyTheUnreachableObjects) {
  auto vm = SmallVm(4096);
  Roots roots(*vm);
  ClassID node = RegisterClass(*vm, "Node", 2);
  // A graph: root -> a -> b, b -> a (a cycle), an array holding c, a map
  // holding d as key and e as value; f, g and a cycle h <-> i unreachable.
  Handle root = roots.Keep(vm->CreateObject(node));
  Handle a = vm->CreateObject(node);
  Handle b = vm->CreateObject(node);
  Handle c = vm->CreateObject(node);
  Handle d = vm->CreateObject(node);
  Handle e = vm->CreateObject(node);
  Handle f = vm->CreateObject(node);
  Handle g = vm->NewArray(0, 2);
  Handle h = vm->CreateObject(node);
  Handle i = vm->CreateObject(node);
  Handle arr = vm->NewArray(0, 0);
  Handle map = vm->NewMap(0, 0, 0);
  vm->SetFieldByIndex(root, 0, EncodeHandle(a));
  vm->SetFieldByIndex(root, 1, EncodeHandle(arr));
  vm->SetFieldByIndex(a, 0, EncodeHandle(b));
  vm->SetFieldByIndex(b, 0, EncodeHandle(a));
  vm->SetFieldByIndex(b, 1, EncodeHandle(map));
  vm->ArrayPush(arr, EncodeHandle(c));
  vm->MapSet(map, EncodeHandle(d), EncodeHandle(e));
  vm->SetFieldByIndex(h, 0, EncodeHandle(i));
  vm->SetFieldByIndex(i, 0, EncodeHandle(h));
  vm->SetArrayElement(g, 0, EncodeHandle(f));
  vm->Collect();
  for (Handle live : {root, a, b, c, d, e, arr, map}) EXPECT_EQ(vm->ResolveHandle(live), live) << live;
  for (Handle dead : {f, g, h, i}) EXPECT_EQ(vm->ResolveHandle(dead), kNoHandle) << dead;
}

// A sweep zeroes the garbage it frees and passes over what was free before
// (zero already); a handle still naming a free slot keeps nothing alive.
TEST(HeapTest, ASweepLeavesEveryFreeWordZeroAndStaleHandlesMarkNothing) {
  auto vm = SmallVm(256);
  Roots roots(*vm);
  ClassID ten = RegisterClass(*vm, "Ten", 9);      // 10-word objects
  ClassID three = RegisterClass(*vm, "Three", 2);  // 3-word objects
  auto fill = [&](Handle h, int fields) {
    for (int k = 0; k < fields; ++k) vm->SetFieldByIndex(h, k, EncodeInt(k + 1));
  };
  fill(vm->CreateObject(ten), 9);                // 1..10 garbage
  fill(roots.Keep(vm->CreateObject(three)), 2);  // 11..13 live
  Handle stale = vm->CreateObject(ten);          // 14..23 garbage
  fill(stale, 9);
  fill(vm->CreateObject(three), 2);              // 24..26 garbage
  fill(roots.Keep(vm->CreateObject(three)), 2);  // 27..29 live
  vm->Collect();
  const std::vector<FreeSlot> want{{1, 10}, {14, 13}};
  EXPECT_EQ(vm->FreeList(), want);
  // New garbage inside the first slot, then a collection with a root that
  // still names the freed object at 14.
  Handle again = vm->CreateObject(three);  // 1..3
  EXPECT_EQ(again, 1);
  fill(again, 2);
  roots.Keep(EncodeHandle(stale));
  vm->Collect();
  EXPECT_EQ(vm->FreeList(), want);
  for (const FreeSlot& slot : vm->FreeList()) {
    for (std::int64_t w = slot.start; w < slot.start + slot.size; ++w) EXPECT_EQ(vm->MemoryAt(w), 0u) << w;
  }
  EXPECT_EQ(vm->GetFieldByIndex(11, 1), EncodeInt(2));
  EXPECT_EQ(vm->GetFieldByIndex(27, 1), EncodeInt(2));
}

// Marking walks a work list: a chain far deeper than any recursion bound
// stays alive.
TEST(HeapTest, DeepChainsStayAlive) {
  constexpr int kDepth = 50000;
  auto vm = SmallVm(4 * kDepth + 64);
  Roots roots(*vm);
  ClassID node = RegisterClass(*vm, "Link", 1);
  Handle head = roots.Keep(vm->CreateObject(node));
  Handle tail = head;
  for (int k = 1; k < kDepth; ++k) {
    Handle next = vm->CreateObject(node);
    vm->SetFieldByIndex(tail, 0, EncodeHandle(next));
    tail = next;
  }
  vm->Collect();
  EXPECT_TRUE(vm->FreeList().empty());
  EXPECT_EQ(vm->ResolveHandle(tail), tail);
}

TEST(HeapTest, ALoneOneWordGarbageObjectIsLeftAlone) {
  auto vm = SmallVm(64);
  Roots roots(*vm);
  ClassID empty = RegisterClass(*vm, "Empty", 0);
  ClassID two = RegisterClass(*vm, "Two", 1);
  roots.Keep(vm->CreateObject(two));            // 1..2
  Handle lone = vm->CreateObject(empty);        // 3
  roots.Keep(vm->CreateObject(two));            // 4..5
  std::int64_t zero_word = vm->AllocMemory(1);  // 6: a run holding zero
  roots.Keep(vm->CreateObject(two));            // 7..8
  vm->Collect();
  vm->Collect();
  EXPECT_EQ(vm->ResolveHandle(lone), lone);
  EXPECT_NE(vm->MemoryAt(lone), 0u);
  EXPECT_EQ(vm->FreeList(), (std::vector<FreeSlot>{{zero_word, 1}}));
}

TEST(HeapTest, CollectionRunsOnlyAboveThreeQuartersOrWhenFull) {
  auto vm = SmallVm(100);
  (void)vm->AllocMemory(74);  // top 75: exactly three quarters
  (void)vm->AllocMemory(1);   // top 76
  EXPECT_EQ(vm->Collections(), 0);
  (void)vm->AllocMemory(1);  // above three quarters: collects first
  EXPECT_EQ(vm->Collections(), 1);
}

TEST(HeapTest, RootProvidersAndTemporaryRoots) {
  auto vm = SmallVm(256);
  ClassID node = RegisterClass(*vm, "R", 1);
  Value kept = EncodeHandle(vm->CreateObject(node));
  RootProviderID id = vm->AddRootProvider([&](Marker& m) { m.Mark(kept); });
  vm->Collect();
  EXPECT_NE(vm->ResolveHandle(DecodeHandle(kept)), kNoHandle);
  vm->RemoveRootProvider(id);
  vm->RemoveRootProvider(id);                              // twice: nothing changes
  vm->RemoveRootProvider(9999);                            // never issued
  EXPECT_EQ(vm->AddRootProvider([](Marker&) {}), id + 1);  // ids are not reused
  vm->Collect();
  EXPECT_EQ(vm->ResolveHandle(DecodeHandle(kept)), kNoHandle);

  // A temporary root reads its values when marking runs.
  std::vector<Value> held = {kNullWord};
  Handle later = vm->CreateObject(node);
  {
    TemporaryRoot root = vm->AddTemporaryRoot(held);
    held[0] = EncodeHandle(later);
    vm->Collect();
    EXPECT_EQ(vm->ResolveHandle(later), later);
  }
  vm->Collect();
  EXPECT_EQ(vm->ResolveHandle(later), kNoHandle);
}

TEST(HeapTest, ObjectsKeepTheirContentAcrossCollections) {
  auto vm = SmallVm(2048);
  Roots roots(*vm);
  std::vector<FieldDef> fields;
  for (int k = 0; k < 32; ++k) fields.push_back(FieldDef{"f" + std::to_string(k), 0, k + 1, nullptr});
  ASSERT_TRUE(vm->StructReg().Register("Wide", fields).has_value());
  std::vector<Value> values;
  for (int k = 0; k < 32; ++k) values.push_back(EncodeHandle(vm->NewArray(0, 1)));
  Handle wide = roots.Keep(vm->NewStructInstance("Wide", values));
  Value bytes = roots.Keep(vm->EncodeBytes(std::string(400, 'b')));
  std::int64_t offset = std::int64_t(vm->MemoryAt(DecodeHandle(bytes) + 1));
  for (int round = 0; round < 3; ++round) {
    (void)vm->NewArray(0, 50);  // garbage between collections
    vm->Collect();
  }
  for (int k = 0; k < 32; ++k) {
    Value v = vm->GetStructFieldByIndex(wide, k);
    EXPECT_EQ(v, values[std::size_t(k)]);
    EXPECT_TRUE(vm->IsArray(DecodeHandle(v))) << k;
  }
  EXPECT_EQ(std::int64_t(vm->MemoryAt(DecodeHandle(bytes) + 1)), offset);
  EXPECT_EQ(vm->DecodeBytes(bytes), std::string(400, 'b'));
}

TEST(HeapTest, MapsKeepTheirEntriesButNotDeletedOnes) {
  auto vm = SmallVm(1024);
  Roots roots(*vm);
  ClassID node = RegisterClass(*vm, "K", 0);
  Handle map = roots.Keep(vm->NewMap(0, 0, 0));
  Handle k1 = vm->CreateObject(node);
  Handle v1 = vm->CreateObject(node);
  Handle k2 = vm->CreateObject(node);
  Handle v2 = vm->CreateObject(node);
  vm->MapSet(map, EncodeHandle(k1), EncodeHandle(v1));
  vm->MapSet(map, EncodeHandle(k2), EncodeHandle(v2));
  ASSERT_TRUE(vm->MapDelete(map, EncodeHandle(k2)));
  vm->Collect();
  EXPECT_EQ(vm->ResolveHandle(k1), k1);
  EXPECT_EQ(vm->ResolveHandle(v1), v1);
  EXPECT_EQ(vm->ResolveHandle(k2), kNoHandle);
  EXPECT_EQ(vm->ResolveHandle(v2), kNoHandle);
}

// Building objects under a full heap: whatever a collection in the middle of
// an operation frees, the object being built and what it holds survive.
TEST(HeapTest, OperationsProtectWhatTheyBuildWhileCollecting) {
  auto vm = SmallVm(1200, 1 << 20);
  Roots roots(*vm);
  Handle arr = roots.Keep(vm->NewArray(0, 0));
  Handle map = roots.Keep(vm->NewMap(0, 0, 0));
  for (int k = 0; k < 40; ++k) {
    // The pushed value and the map's key and value exist only here.
    vm->ArrayPush(arr, vm->EncodeString(std::string(300, char('a' + k % 26))));
    vm->MapSet(map, EncodeLong((std::int64_t{1} << 50) + k, *vm), EncodeInt(k));
    (void)vm->NewArray(0, 8);  // garbage
  }
  EXPECT_GT(vm->Collections(), 0);
  ASSERT_EQ(vm->ArrayLength(arr), 40);
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ(vm->DecodeString(vm->GetArrayElement(arr, k)), std::string(300, char('a' + k % 26)));
    Value key = *vm->MapKeyAt(map, k);
    EXPECT_EQ(DecodeLong(*vm, key), (std::int64_t{1} << 50) + k);
  }
}

}  // namespace
}  // namespace zarvo::internal::script::vm

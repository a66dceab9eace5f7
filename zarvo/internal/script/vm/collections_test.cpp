#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarvo/internal/script/vm/testing/vm_testing.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {
namespace {

using testing::CatchFault;
using testing::FaultMessage;
using testing::Roots;

class CollectionsTest : public ::testing::Test {
 protected:
  std::vector<Value> Keys(Handle map) {
    std::vector<Value> keys;
    vm_.MapIterate(map, [&](Value k, Value) {
      keys.push_back(k);
      return true;
    });
    return keys;
  }

  Vm vm_{VmOptions{8192, 16, 0}};
  Roots roots_{vm_};
};

TEST_F(CollectionsTest, ArraysStartAtTheirLengthOrFourAndDouble) {
  Handle a = roots_.Keep(vm_.NewArray(0, 0));
  EXPECT_EQ(vm_.ArrayCapacity(a), 4);
  for (int k = 0; k < 5; ++k) vm_.ArrayPush(a, EncodeInt(k));
  EXPECT_EQ(vm_.ArrayCapacity(a), 8);
  EXPECT_EQ(vm_.ArrayLength(a), 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(vm_.GetArrayElement(a, k), EncodeInt(k));

  Handle b = roots_.Keep(vm_.NewArray(0, 3));
  EXPECT_EQ(vm_.ArrayCapacity(b), 3);
  EXPECT_EQ(vm_.GetArrayElement(b, 2), 0u);  // new elements are the zero word
  vm_.ArrayPush(b, kTrueWord);
  EXPECT_EQ(vm_.ArrayCapacity(b), 6);
  EXPECT_TRUE(vm_.IsArray(b));
  EXPECT_FALSE(vm_.IsArray(DecodeHandle(vm_.EncodeString(std::string(300, 'x')))));
}

// The run loop's element access: a word inside the array, or null for
// anything that is not a live array's element.
TEST_F(CollectionsTest, ArraySlotFindsOnlyElementsOfArrays) {
  Handle a = roots_.Keep(vm_.NewArray(0, 3));
  vm_.SetArrayElement(a, 2, EncodeInt(7));
  Value* slot = vm_.ArraySlot(EncodeHandle(a), 2);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, EncodeInt(7));
  *slot = EncodeInt(8);
  EXPECT_EQ(vm_.GetArrayElement(a, 2), EncodeInt(8));
  Handle map = roots_.Keep(vm_.NewMap(0, 0, 16));
  Handle gone = vm_.NewArray(0, 3);
  vm_.Collect();  // frees `gone`: its zeroed words hold no array header
  const struct {
    const char* what;
    Value array;
    std::int64_t index;
  } misses[] = {
      {"past the length", EncodeHandle(a), 3},
      {"negative", EncodeHandle(a), -1},
      {"a map", EncodeHandle(map), 0},
      {"an int", EncodeInt(1), 0},
      {"null", kNullWord, 0},
      {"a freed array", EncodeHandle(gone), 0},
      {"past the top", EncodeHandle(Handle(vm_.MemTop())), 0},
  };
  for (const auto& m : misses) EXPECT_EQ(vm_.ArraySlot(m.array, m.index), nullptr) << m.what;
}

TEST_F(CollectionsTest, ArrayAppendSlotAppendsOnlyWithinTheRoomHeld) {
  Handle a = roots_.Keep(vm_.NewArray(0, 0));  // room for four
  for (int k = 0; k < 4; ++k) {
    Value* slot = vm_.ArrayAppendSlot(EncodeHandle(a));
    ASSERT_NE(slot, nullptr) << k;
    *slot = EncodeInt(k);
  }
  EXPECT_EQ(vm_.ArrayLength(a), 4);
  EXPECT_EQ(vm_.ArrayAppendSlot(EncodeHandle(a)), nullptr);  // full: ArrayPush grows it
  EXPECT_EQ(vm_.ArrayLength(a), 4);
  vm_.ArrayPush(a, EncodeInt(4));
  ASSERT_NE(vm_.ArrayAppendSlot(EncodeHandle(a)), nullptr);
  *vm_.ArraySlot(EncodeHandle(a), 5) = EncodeInt(5);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(vm_.GetArrayElement(a, k), EncodeInt(k));
  Handle map = roots_.Keep(vm_.NewMap(0, 0, 16));
  Handle gone = vm_.NewArray(0, 3);
  vm_.Collect();
  const struct {
    const char* what;
    Value array;
  } misses[] = {
      {"a map", EncodeHandle(map)},
      {"an int", EncodeInt(1)},
      {"null", kNullWord},
      {"a freed array", EncodeHandle(gone)},
      {"past the top", EncodeHandle(Handle(vm_.MemTop()))},
  };
  for (const auto& m : misses) EXPECT_EQ(vm_.ArrayAppendSlot(m.array), nullptr) << m.what;
}

// A full array's storage grows where it is when the words after it are
// free (the top of the heap, or a free slot), and is copied otherwise.
TEST_F(CollectionsTest, StorageGrowsInPlaceWhenTheWordsAfterItAreFree) {
  auto storage = [&](Handle a) { return vm_.MemoryAt(a + 3); };
  auto fill = [&](Handle a, int n) {
    for (int i = 0; i < n; ++i) vm_.ArrayPush(a, EncodeInt(i));
  };
  Handle top = roots_.Keep(vm_.NewArray(0, 0));
  const Value at_top = storage(top);
  const std::int64_t mem_top = vm_.MemTop();
  fill(top, 5);  // 4 -> 8 at the top
  EXPECT_EQ(storage(top), at_top);
  EXPECT_EQ(vm_.ArrayCapacity(top), 8);
  EXPECT_EQ(vm_.MemTop(), mem_top + 4);
  // Something allocated after it: the next growth copies.
  Handle blocker = vm_.NewArray(0, 1);
  fill(top, 4);  // 8 -> 16
  EXPECT_NE(storage(top), at_top);
  // A freed neighbour is taken instead of a copy.
  Handle second = roots_.Keep(vm_.NewArray(0, 0));
  const Value second_storage = storage(second);
  Handle neighbour = vm_.NewArray(0, 8);
  (void)blocker;
  (void)neighbour;
  vm_.Collect();  // frees `blocker` and `neighbour`
  fill(second, 5);
  EXPECT_EQ(storage(second), second_storage);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(vm_.GetArrayElement(top, i), EncodeInt(i < 5 ? i : i - 5)) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vm_.GetArrayElement(second, i), EncodeInt(i)) << i;
}

TEST_F(CollectionsTest, IndexesOutsideTheLengthFault) {
  Handle a = roots_.Keep(vm_.NewArray(0, 3));
  EXPECT_NO_THROW((void)vm_.GetArrayElement(a, 2));
  const std::int64_t bad[] = {-1, 3};
  for (std::int64_t index : bad) {
    auto fault = CatchFault([&] { (void)vm_.GetArrayElement(a, index); });
    ASSERT_TRUE(fault.has_value());
    EXPECT_TRUE(fault->Text().starts_with(std::string(kArrayIndexOutOfBounds) + "\nContext:"));
    EXPECT_NE(fault->Text().find(fmt::format("  index: {}", index)), std::string::npos);
    EXPECT_NE(fault->Text().find("  length: 3"), std::string::npos);
    EXPECT_EQ(FaultMessage([&] { vm_.SetArrayElement(a, index, kNullWord); }), kArrayIndexOutOfBounds);
  }
  // A handle that is no array has length 0.
  EXPECT_EQ(vm_.ArrayLength(12345), 0);
  EXPECT_EQ(FaultMessage([&] { (void)vm_.GetArrayElement(12345, 0); }), kArrayIndexOutOfBounds);
}

TEST_F(CollectionsTest, MapCapacityFollowsTheHint) {
  const struct {
    std::int64_t hint;
    std::int64_t capacity;
  } cases[] = {{0, 4}, {-5, 4}, {1, 4}, {4, 4}, {5, 8}, {16, 16}, {17, 32}, {100, 128}};
  for (const auto& c : cases) {
    Handle m = vm_.NewMap(0, 0, c.hint);
    EXPECT_EQ(vm_.MapCapacity(m), c.capacity) << c.hint;
    EXPECT_EQ(vm_.MemoryAt(m), 0xFFFFFFFB00000001ULL);
  }
}

TEST_F(CollectionsTest, AMapGrowsAtThreeQuartersAndKeepsItsOrder) {
  Handle m = roots_.Keep(vm_.NewMap(0, 0, 16));
  for (int k = 0; k < 12; ++k) vm_.MapSet(m, EncodeInt(100 - k), EncodeInt(k));
  EXPECT_EQ(vm_.MapCapacity(m), 16);
  // Overwriting at that fill grows too: the test runs before the lookup.
  vm_.MapSet(m, EncodeInt(100), EncodeInt(-1));
  EXPECT_EQ(vm_.MapCapacity(m), 32);
  EXPECT_EQ(vm_.MapSize(m), 12);
  std::vector<Value> want;
  for (int k = 0; k < 12; ++k) want.push_back(EncodeInt(100 - k));
  EXPECT_EQ(Keys(m), want);
  EXPECT_EQ(vm_.MapGet(m, EncodeInt(100)), EncodeInt(-1));
  EXPECT_EQ(vm_.MapGet(m, EncodeInt(89)), EncodeInt(11));
  EXPECT_EQ(vm_.MapGet(m, EncodeInt(5)), std::nullopt);
}

// A small map's first table lies next to it and is freed once the map has
// grown out of it, while the map and its entries stay.
TEST_F(CollectionsTest, ASmallMapOutgrowsItsFirstTableAndKeepsItsEntries) {
  Handle m = roots_.Keep(vm_.NewMap(0, 0, 0));
  for (int k = 0; k < 3; ++k) vm_.MapSet(m, EncodeInt(k), EncodeInt(10 * k));
  EXPECT_EQ(vm_.MapCapacity(m), 4);
  vm_.MapSet(m, EncodeInt(3), EncodeInt(30));
  EXPECT_EQ(vm_.MapCapacity(m), 8);
  vm_.Collect();
  // The first table (17 words right after the 6-word map) is free now.
  bool first_table_freed = false;
  for (const FreeSlot& s : vm_.FreeList()) {
    if (s.start <= std::int64_t(m) + 6 && s.start + s.size >= std::int64_t(m) + 6 + 17) first_table_freed = true;
  }
  EXPECT_TRUE(first_table_freed);
  EXPECT_TRUE(vm_.IsMap(m));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(vm_.MapGet(m, EncodeInt(k)), EncodeInt(10 * k)) << k;
  EXPECT_EQ(Keys(m), (std::vector<Value>{EncodeInt(0), EncodeInt(1), EncodeInt(2), EncodeInt(3)}));
  // The freed words serve the next allocations without harm to the map.
  for (int k = 0; k < 8; ++k) roots_.Keep(vm_.NewArray(0, 1));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(vm_.MapGet(m, EncodeInt(k)), EncodeInt(10 * k)) << k;
}

// A map made whole from its keys and values is the map MapSet would build:
// the same order and entries, keys found by their text however they were
// made, and room to take more.
TEST_F(CollectionsTest, AMapMadeFromKeysAndValuesMatchesOneBuiltBySets) {
  for (std::size_t n : {0u, 1u, 3u, 10u, 12u}) {
    SCOPED_TRACE(n);
    std::vector<Value> keys, values;
    for (std::size_t i = 0; i < n; ++i) {
      // Short, interned medium and joined medium keys.
      const std::string text = i % 3 == 0 ? "k" + std::to_string(i) : "a longer key " + std::to_string(i);
      keys.push_back(roots_.Keep(i % 3 == 2 ? vm_.StoreString(text) : vm_.EncodeString(text)));
      values.push_back(EncodeInt(std::int32_t(100 + i)));
    }
    Handle made = roots_.Keep(vm_.NewMapOf(12, 0, keys, values));
    Handle set = roots_.Keep(vm_.NewMap(12, 0, 0));
    for (std::size_t i = 0; i < n; ++i) vm_.MapSet(set, keys[i], values[i]);
    EXPECT_EQ(vm_.MapSize(made), std::int64_t(n));
    EXPECT_EQ(Keys(made), Keys(set));
    EXPECT_LT(vm_.MapSize(made) * 4, vm_.MapCapacity(made) * 3);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string text = vm_.DecodeString(keys[i]);
      EXPECT_EQ(vm_.MapGet(made, vm_.StoreString(text)), values[i]) << text;
    }
    vm_.MapSet(made, vm_.EncodeString("one more key"), kTrueWord);
    EXPECT_EQ(vm_.MapSize(made), std::int64_t(n) + 1);
    EXPECT_EQ(vm_.MapGet(made, vm_.EncodeString("one more key")), kTrueWord);
  }
  EXPECT_EQ(FaultMessage([&] { vm_.NewMapOf(0, 0, std::vector<Value>{kEmptyKey}, std::vector<Value>{kTrueWord}); }),
            FaultMessage([&] { vm_.MapSet(vm_.NewMap(0, 0, 0), kEmptyKey, kTrueWord); }));
}

TEST_F(CollectionsTest, ADeletedThenReSetKeyMovesToTheEnd) {
  Handle m = roots_.Keep(vm_.NewMap(0, 0, 0));
  Value a = vm_.EncodeString("a");
  Value b = vm_.EncodeString("b");
  Value c = vm_.EncodeString("c");
  for (Value k : {a, b, c}) vm_.MapSet(m, k, kTrueWord);
  vm_.MapSet(m, b, kFalseWord);  // overwrite keeps the place
  EXPECT_EQ(Keys(m), (std::vector<Value>{a, b, c}));
  EXPECT_TRUE(vm_.MapDelete(m, a));
  EXPECT_FALSE(vm_.MapDelete(m, a));
  vm_.MapSet(m, a, kTrueWord);
  EXPECT_EQ(Keys(m), (std::vector<Value>{b, c, a}));
  EXPECT_EQ(vm_.MapKeyAt(m, 0), b);
  EXPECT_EQ(vm_.MapKeyAt(m, 2), a);
  EXPECT_EQ(vm_.MapKeyAt(m, 3), std::nullopt);  // the count is past the end
  EXPECT_EQ(vm_.MapKeyAt(m, -1), std::nullopt);
  // Deleting the only entries empties head and tail.
  for (Value k : {a, b, c}) vm_.MapDelete(m, k);
  EXPECT_EQ(vm_.MapSize(m), 0);
  EXPECT_TRUE(Keys(m).empty());
  vm_.MapSet(m, c, kTrueWord);
  EXPECT_EQ(Keys(m), (std::vector<Value>{c}));
}

TEST_F(CollectionsTest, KeysCompareAsWholeWords) {
  Handle m = roots_.Keep(vm_.NewMap(0, 0, 0));
  const Value keys[] = {EncodeInt(1), InlineLong(1), EncodeDouble(1.0), EncodeDouble(0.0), EncodeDouble(-0.0)};
  for (std::size_t i = 0; i < std::size(keys); ++i) vm_.MapSet(m, keys[i], EncodeInt(int(i)));
  EXPECT_EQ(vm_.MapSize(m), std::int64_t(std::size(keys)));
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(vm_.MapGet(m, keys[i]), EncodeInt(int(i)));
}

// Two keys that start their probe at the same node: deleting the first must
// not hide the second, and setting the second again overwrites it.
TEST_F(CollectionsTest, AKeyBehindADeletedNodeIsOverwrittenNotDuplicated) {
  Handle m = roots_.Keep(vm_.NewMap(0, 0, 16));
  Value first = EncodeInt(0);
  Value second = 0;
  for (std::int32_t n = 1;; ++n) {
    if ((MixKey(EncodeInt(n)) & 15) == (MixKey(first) & 15)) {
      second = EncodeInt(n);
      break;
    }
  }
  vm_.MapSet(m, first, EncodeInt(1));
  vm_.MapSet(m, second, EncodeInt(2));
  ASSERT_TRUE(vm_.MapDelete(m, first));
  EXPECT_EQ(vm_.MapGet(m, second), EncodeInt(2));
  vm_.MapSet(m, second, EncodeInt(3));
  EXPECT_EQ(vm_.MapSize(m), 1);
  EXPECT_EQ(vm_.MapGet(m, second), EncodeInt(3));
  EXPECT_EQ(Keys(m), (std::vector<Value>{second}));
  // The deleted node is reused by the next insertion on that path.
  vm_.MapSet(m, first, EncodeInt(4));
  EXPECT_EQ(vm_.MapSize(m), 2);
  EXPECT_EQ(Keys(m), (std::vector<Value>{second, first}));
}

TEST_F(CollectionsTest, MarkerWordsAreNoKeys) {
  Handle m = roots_.Keep(vm_.NewMap(0, 0, 0));
  EXPECT_EQ(FaultMessage([&] { vm_.MapSet(m, kDeletedKey, kNullWord); }), kInvalidMapKey);
  EXPECT_EQ(FaultMessage([&] { vm_.MapSet(m, kEmptyKey, kNullWord); }), kInvalidMapKey);
  EXPECT_EQ(vm_.MapGet(m, kDeletedKey), std::nullopt);
  EXPECT_EQ(vm_.MapSize(m), 0);
}

TEST_F(CollectionsTest, IterationStopsWhenTheCallbackSaysSo) {
  Handle m = roots_.Keep(vm_.NewMap(0, 0, 0));
  for (int k = 0; k < 5; ++k) vm_.MapSet(m, EncodeInt(k), EncodeInt(k * 10));
  std::vector<Value> seen;
  vm_.MapIterate(m, [&](Value, Value v) {
    seen.push_back(v);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<Value>{EncodeInt(0), EncodeInt(10)}));
  EXPECT_TRUE(vm_.IsMap(m));
  EXPECT_FALSE(vm_.IsMap(vm_.NewArray(0, 1)));
}

// Keys longer than the medium area's strings are found by their text: a key
// joined in one place is the same key as the text encoded or joined in
// another, for reads, updates, deletes and the count, and stays so across
// collections, reclamations and compactions while only the map holds it.
TEST(MapLongKeysTest, AKeyIsFoundByItsTextHoweverItWasMade) {
  for (std::size_t length : {std::size_t{300}, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    Vm vm(VmOptions{1 << 16, 16, 0});
    Roots roots(vm);
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) text += char('a' + i % 26);
    const std::string head = text.substr(0, length / 3);
    const std::string tail = text.substr(length / 3);
    const Value joined = roots.Keep(vm.ConcatStrings(vm.EncodeString(head), vm.EncodeString(tail)));
    const Value encoded = roots.Keep(vm.EncodeString(text));
    const Value rejoined =
        roots.Keep(vm.ConcatStrings(vm.EncodeString(text.substr(0, 7)), vm.EncodeString(text.substr(7))));
    ASSERT_NE(joined, encoded);
    ASSERT_NE(joined, rejoined);
    Handle m = roots.Keep(vm.NewMap(0, 0, 0));
    vm.MapSet(m, joined, EncodeInt(1));
    EXPECT_EQ(vm.MapGet(m, encoded), EncodeInt(1));
    EXPECT_EQ(vm.MapGet(m, rejoined), EncodeInt(1));
    vm.MapSet(m, rejoined, EncodeInt(2));
    EXPECT_EQ(vm.MapSize(m), 1);
    EXPECT_EQ(vm.MapGet(m, joined), EncodeInt(2));
    // The same bytes as a byte string are another key.
    vm.MapSet(m, vm.EncodeBytes(text), EncodeInt(3));
    EXPECT_EQ(vm.MapSize(m), 2);
    EXPECT_EQ(vm.MapGet(m, encoded), EncodeInt(2));
    EXPECT_TRUE(vm.MapDelete(m, encoded));
    EXPECT_EQ(vm.MapSize(m), 1);
    EXPECT_EQ(vm.MapGet(m, joined), std::nullopt);
    EXPECT_FALSE(vm.MapDelete(m, rejoined));
    vm.MapSet(m, encoded, EncodeInt(4));
    EXPECT_EQ(vm.MapSize(m), 2);

    // Only the map holds the key now; garbage of both sizes comes and goes.
    roots.Clear();
    roots.Keep(m);
    for (int i = 0; i < 300; ++i) {
      (void)vm.ConcatStrings(vm.EncodeString(head), vm.EncodeString(std::to_string(i) + tail));
      (void)vm.EncodeString("medium garbage " + std::to_string(i));
    }
    vm.Collect();
    vm.ReclaimStrings();
    for (int i = 0; i < 300; ++i) (void)vm.EncodeString(std::string(length, char('A' + i % 26)));
    EXPECT_EQ(vm.MapGet(m, vm.ConcatStrings(vm.EncodeString(head), vm.EncodeString(tail))), EncodeInt(4));
    EXPECT_EQ(vm.MapGet(m, vm.EncodeString(text)), EncodeInt(4));
    EXPECT_EQ(vm.MapGet(m, vm.EncodeString(std::string(length, 'A'))), std::nullopt);
    std::vector<std::string> keys;
    vm.MapIterate(m, [&](Value k, Value) {
      keys.push_back(vm.IsBytesValue(k) ? "bytes" : vm.DecodeString(k));
      return true;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", text}));
  }
}

// A long key no map holds any more is given back like any string, and a map
// made later neither finds it nor is confused by the slot it left.
TEST(MapLongKeysTest, AKeyNoMapHoldsIsReleased) {
  Vm vm(VmOptions{1 << 14, 16, 19000});
  Roots roots(vm);
  const std::string text(5000, 'k');
  {
    Handle m = roots.Keep(vm.NewMap(0, 0, 0));
    vm.MapSet(m, vm.ConcatStrings(vm.EncodeString(text.substr(0, 100)), vm.EncodeString(text.substr(100))),
              EncodeInt(1));
    ASSERT_EQ(vm.MapGet(m, vm.EncodeString(text)), EncodeInt(1));
  }
  roots.Clear();
  vm.Collect();
  // Three more strings of that size fit only once the key's bytes are gone.
  const std::string half(2500, 'y');
  const Value x = roots.Keep(vm.EncodeString(std::string(5000, 'x')));
  const Value y = roots.Keep(vm.EncodeString(half + half));
  const Value joined_y = roots.Keep(vm.ConcatStrings(vm.EncodeString(half), vm.EncodeString(half)));
  Handle fresh = roots.Keep(vm.NewMap(0, 0, 0));
  EXPECT_EQ(vm.MapGet(fresh, x), std::nullopt);
  vm.MapSet(fresh, joined_y, EncodeInt(2));
  EXPECT_EQ(vm.MapGet(fresh, y), EncodeInt(2));
  EXPECT_EQ(vm.MapGet(fresh, x), std::nullopt);
  EXPECT_EQ(vm.MapSize(fresh), 1);
}

}  // namespace
}  // namespace zarvo::internal::script::vm

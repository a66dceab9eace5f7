// Arrays (a four-word object over a storage object that doubles when full)
// and maps (open addressing with linear probing over four-word nodes that are
// also chained in insertion order, which gives iteration order).
#include <limits>

#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {
namespace {

// Map object words.
constexpr int kMapCapacity = 1;
constexpr int kMapCount = 2;
constexpr int kMapHead = 3;
constexpr int kMapTail = 4;
constexpr int kMapTable = 5;
// Node words, relative to the node's position (its key word).
constexpr int kNodeValue = 1;
constexpr int kNodePrev = 2;
constexpr int kNodeNext = 3;

std::int64_t NextPowerOfTwo(std::int64_t n) {
  std::int64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

// Arrays ----------------------------------------------------------------------------

bool Vm::IsArray(Handle h) const {
  Handle r = ResolveHandle(h);
  return r != kNoHandle && std::uint32_t(At(r) >> 32) == kArrayHigh && r + 3 < mem_top_;
}

std::int64_t Vm::ArrayOrFault(Handle h) const {
  if (!IsArray(h)) Panicf("invalid array handle: {}", h);
  return h;
}

Handle Vm::NewArray(std::uint32_t elem_type, std::int64_t length) {
  if (length < 0 || length > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
    Panicf("invalid array length: {}", length);
  }
  std::int64_t capacity = length != 0 ? length : 4;
  // The array first, then its storage: the storage is then the newest
  // object, and an array filled by pushes grows it where it is.
  std::int64_t a = AllocMemory(4);
  At(a) = (Value(kArrayHigh) << 32) | (Value(elem_type & 0xFFFF) << 16);
  At(a + 3) = kNullWord;  // no storage yet: marking passes it over
  const Value array_word = EncodeHandle(CreateHandle(a));
  TemporaryRoot root = AddTemporaryRoot(std::span<const Value>(&array_word, 1));
  std::int64_t storage = AllocMemory(capacity + 1);
  At(storage) = (Value(kArrayStorageHigh) << 32) | Value(capacity);
  At(a + 1) = Value(length);
  At(a + 2) = Value(capacity);
  At(a + 3) = EncodeHandle(CreateHandle(storage));
  return CreateHandle(a);
}

std::int64_t Vm::ArrayLength(Handle h) const {
  if (!IsArray(h)) return 0;
  return std::int64_t(At(h + 1));
}

std::int64_t Vm::ArrayCapacity(Handle h) const {
  if (!IsArray(h)) return 0;
  return std::int64_t(At(h + 2));
}

Value Vm::GetArrayElement(Handle h, std::int64_t index) const {
  std::int64_t length = ArrayLength(h);
  if (index < 0 || index >= length) {
    VmPanic(kArrayIndexOutOfBounds, {"index", index, "length", length});
  }
  Handle storage = DecodeHandle(At(h + 3));
  return At(std::int64_t(storage) + 1 + index);
}

void Vm::SetArrayElement(Handle h, std::int64_t index, Value v) {
  std::int64_t length = ArrayLength(h);
  if (index < 0 || index >= length) {
    VmPanic(kArrayIndexOutOfBounds, {"index", index, "length", length});
  }
  Handle storage = DecodeHandle(At(h + 3));
  At(std::int64_t(storage) + 1 + index) = v;
}

void Vm::ArrayPush(Handle h, Value v) {
  std::int64_t a = ArrayOrFault(h);
  std::int64_t length = std::int64_t(At(a + 1));
  std::int64_t capacity = std::int64_t(At(a + 2));
  if (length >= capacity) {
    // The array, the pushed value and the old storage stay reachable while
    // the new storage is allocated (the allocation may collect).
    std::int64_t new_capacity = capacity == 0 ? 4 : capacity * 2;
    const std::int64_t old = DecodeHandle(At(a + 3));
    if (ExtendInPlace(old + 1 + capacity, new_capacity - capacity)) {
      // The words after the storage were free: it grows where it is, with
      // nothing copied and no old storage left behind.
      At(old) = (Value(kArrayStorageHigh) << 32) | Value(new_capacity);
      At(a + 2) = Value(new_capacity);
      At(old + 1 + length) = v;
      At(a + 1) = Value(length + 1);
      return;
    }
    Value roots[3] = {EncodeHandle(h), v, At(a + 3)};
    TemporaryRoot root = AddTemporaryRoot(roots);
    std::int64_t storage = AllocMemory(new_capacity + 1);
    At(storage) = (Value(kArrayStorageHigh) << 32) | Value(new_capacity);
    for (std::int64_t i = 0; i < length; ++i) At(storage + 1 + i) = At(old + 1 + i);
    At(a + 2) = Value(new_capacity);
    At(a + 3) = EncodeHandle(CreateHandle(storage));
  }
  Handle storage = DecodeHandle(At(a + 3));
  At(std::int64_t(storage) + 1 + length) = v;
  At(a + 1) = Value(length + 1);
}

// Maps ------------------------------------------------------------------------------

bool Vm::IsMap(Handle h) const {
  Handle r = ResolveHandle(h);
  return r != kNoHandle && std::uint32_t(At(r) >> 32) == kMapHigh && r + 5 < mem_top_;
}

std::int64_t Vm::MapOrFault(Handle h) const {
  if (!IsMap(h)) Panicf("invalid map handle: {}", h);
  return h;
}

std::int64_t Vm::NodeTable(std::int64_t map) const { return DecodeHandle(At(map + kMapTable)); }

void Vm::InitMapNodes(std::int64_t t, std::int64_t capacity) {
  At(t) = (Value(kMapNodesHigh) << 32) | Value(capacity);
  for (std::int64_t k = 0; k < capacity; ++k) At(t + 4 * k + 1) = kEmptyKey;
}

std::int64_t Vm::NewMapNodes(std::int64_t capacity) {
  if (capacity < kMinMapCapacity) capacity = kMinMapCapacity;
  std::int64_t t = AllocMemory(4 * capacity + 1);
  InitMapNodes(t, capacity);
  return t;
}

Handle Vm::NewMap(std::uint32_t key_type, std::uint32_t value_type, std::int64_t capacity_hint) {
  std::int64_t capacity = capacity_hint <= 0 ? 1 : capacity_hint;
  if (capacity > (std::int64_t{1} << 28)) Panicf("invalid map capacity: {}", capacity_hint);
  capacity = NextPowerOfTwo(capacity);
  if (capacity < kMinMapCapacity) capacity = kMinMapCapacity;
  // The map and its first node table in one allocation, the table right
  // after the map: a read then touches neighbouring words, and nothing can
  // collect between the two. They stay two objects; a grown map leaves its
  // first table behind as garbage.
  const std::int64_t m = AllocMemory(6 + 4 * capacity + 1);
  const std::int64_t table = m + 6;
  InitMapNodes(table, capacity);
  At(m) = (Value(kMapHigh) << 32) | (Value(key_type & 0xFFFF) << 16) | Value(value_type & 0xFFFF) | 1;
  At(m + kMapCapacity) = Value(capacity);
  At(m + kMapCount) = 0;
  At(m + kMapHead) = 0;
  At(m + kMapTail) = 0;
  At(m + kMapTable) = EncodeHandle(CreateHandle(table));
  return CreateHandle(m);
}

Handle Vm::NewMapOf(std::uint32_t key_type, std::uint32_t value_type, std::span<const Value> keys,
                    std::span<const Value> values) {
  if (keys.size() != values.size()) Panicf("map of {} keys and {} values", keys.size(), values.size());
  // Below three quarters full, as MapSet keeps a map.
  const Handle h = NewMap(key_type, value_type, std::int64_t(keys.size()) * 4 / 3 + 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == kEmptyKey || keys[i] == kDeletedKey) Panic(std::string(kInvalidMapKey));
    InsertNew(h, StoredMapKey(keys[i]), values[i]);
  }
  return h;
}

// The position of the node holding `key`, or 0 when it is absent.
std::int64_t Vm::FindNode(std::int64_t table, std::int64_t capacity, Value key) const {
  std::int64_t k = std::int64_t(MixKey(key) & std::uint64_t(capacity - 1));
  for (std::int64_t probes = 0; probes < capacity; ++probes) {
    std::int64_t pos = 4 * k + 1;
    Value node_key = At(table + pos);
    if (node_key == kEmptyKey) return 0;
    if (node_key == key) return pos;
    k = (k + 1) & (capacity - 1);
  }
  return 0;
}

std::optional<Value> Vm::MapGet(Handle h, Value key) const {
  if (!IsMap(h) || key == kEmptyKey || key == kDeletedKey) return std::nullopt;
  key = LookupMapKey(key);
  std::int64_t table = NodeTable(h);
  std::int64_t pos = FindNode(table, std::int64_t(At(h + kMapCapacity)), key);
  if (pos == 0) return std::nullopt;
  return At(table + pos + kNodeValue);
}

// Inserts a key known to be absent, without growing.
void Vm::InsertNew(std::int64_t map, Value key, Value v) {
  std::int64_t table = NodeTable(map);
  std::int64_t capacity = std::int64_t(At(map + kMapCapacity));
  std::int64_t k = std::int64_t(MixKey(key) & std::uint64_t(capacity - 1));
  std::int64_t slot = 0;
  for (std::int64_t probes = 0; probes < capacity; ++probes) {
    std::int64_t pos = 4 * k + 1;
    Value node_key = At(table + pos);
    if (node_key == kEmptyKey || node_key == kDeletedKey) {
      slot = pos;
      break;
    }
    k = (k + 1) & (capacity - 1);
  }
  if (slot == 0) Panic(std::string(kMapFull));
  std::int64_t tail = std::int64_t(At(map + kMapTail));
  At(table + slot) = key;
  At(table + slot + kNodeValue) = v;
  At(table + slot + kNodePrev) = Value(tail);
  At(table + slot + kNodeNext) = 0;
  if (tail == 0) {
    At(map + kMapHead) = Value(slot);
  } else {
    At(table + tail + kNodeNext) = Value(slot);
  }
  At(map + kMapTail) = Value(slot);
  At(map + kMapCount) = At(map + kMapCount) + 1;
}

void Vm::MapSet(Handle h, Value key, Value v) {
  if (key == kEmptyKey || key == kDeletedKey) Panic(std::string(kInvalidMapKey));
  std::int64_t m = MapOrFault(h);
  key = StoredMapKey(key);
  std::int64_t count = std::int64_t(At(m + kMapCount));
  std::int64_t capacity = std::int64_t(At(m + kMapCapacity));
  if (count * 4 >= capacity * 3) {
    Value roots[3] = {EncodeHandle(h), key, v};
    TemporaryRoot root = AddTemporaryRoot(roots);
    MapGrow(m);
    capacity = std::int64_t(At(m + kMapCapacity));
  }
  // Deleted nodes on the probe path are passed over, so a key stored after a
  // deleted node is found and overwritten, never stored twice.
  std::int64_t pos = FindNode(NodeTable(m), capacity, key);
  if (pos != 0) {
    At(NodeTable(m) + pos + kNodeValue) = v;
    return;
  }
  InsertNew(m, key, v);
}

bool Vm::MapStoreInPlace(Value m, Value key, Value v) {
  if (!IsHandle(m) || key == kEmptyKey || key == kDeletedKey) return false;
  const std::int64_t h = std::uint32_t(m);
  if (h < 1 || h + kMapTable >= mem_top_) return false;
  if (std::uint32_t(At(h) >> 32) != kMapHigh || !IsHandle(At(h + kMapTable))) return false;
  const std::int64_t capacity = std::int64_t(At(h + kMapCapacity));
  // At three quarters MapSet grows the table first, even to overwrite.
  if (std::int64_t(At(h + kMapCount)) * 4 >= capacity * 3) return false;
  const std::int64_t table = NodeTable(h);
  if (capacity < 1 || table < 1 || table + 4 * capacity >= mem_top_) return false;
  if (const std::int64_t pos = FindNode(table, capacity, key); pos != 0) {
    At(table + pos + kNodeValue) = v;
    return true;
  }
  InsertNew(h, key, v);
  return true;
}

bool Vm::MapDelete(Handle h, Value key) {
  if (!IsMap(h) || key == kEmptyKey || key == kDeletedKey) return false;
  key = LookupMapKey(key);
  std::int64_t table = NodeTable(h);
  std::int64_t pos = FindNode(table, std::int64_t(At(h + kMapCapacity)), key);
  if (pos == 0) return false;
  std::int64_t prev = std::int64_t(At(table + pos + kNodePrev));
  std::int64_t next = std::int64_t(At(table + pos + kNodeNext));
  if (prev == 0) {
    At(h + kMapHead) = Value(next);
  } else {
    At(table + prev + kNodeNext) = Value(next);
  }
  if (next == 0) {
    At(h + kMapTail) = Value(prev);
  } else {
    At(table + next + kNodePrev) = Value(prev);
  }
  At(table + pos) = kDeletedKey;
  At(table + pos + kNodeValue) = 0;
  At(table + pos + kNodePrev) = 0;
  At(table + pos + kNodeNext) = 0;
  At(h + kMapCount) = At(h + kMapCount) - 1;
  return true;
}

// Doubles the node table and inserts the entries again in their insertion
// order, which keeps iteration order and drops deleted nodes.
void Vm::MapGrow(std::int64_t map) {
  Value map_word = EncodeHandle(Handle(map));
  Value roots[2] = {map_word, At(map + kMapTable)};
  TemporaryRoot root = AddTemporaryRoot(roots);
  std::int64_t old_table = NodeTable(map);
  std::int64_t old_capacity = std::int64_t(At(map + kMapCapacity));
  std::int64_t old_head = std::int64_t(At(map + kMapHead));
  std::int64_t table = NewMapNodes(old_capacity * 2);
  At(map + kMapCapacity) = Value(old_capacity * 2);
  At(map + kMapCount) = 0;
  At(map + kMapHead) = 0;
  At(map + kMapTail) = 0;
  At(map + kMapTable) = EncodeHandle(CreateHandle(table));
  for (std::int64_t pos = old_head; pos != 0;) {
    InsertNew(map, At(old_table + pos), At(old_table + pos + kNodeValue));
    pos = std::int64_t(At(old_table + pos + kNodeNext));
  }
}

std::int64_t Vm::MapSize(Handle h) const {
  if (!IsMap(h)) return 0;
  return std::int64_t(At(h + kMapCount));
}

std::int64_t Vm::MapCapacity(Handle h) const {
  if (!IsMap(h)) return 0;
  return std::int64_t(At(h + kMapCapacity));
}

void Vm::MapIterate(Handle h, const std::function<bool(Value, Value)>& fn) const {
  if (!IsMap(h)) return;
  std::int64_t table = NodeTable(h);
  for (std::int64_t pos = std::int64_t(At(h + kMapHead)); pos != 0;) {
    if (!fn(At(table + pos), At(table + pos + kNodeValue))) return;
    pos = std::int64_t(At(table + pos + kNodeNext));
  }
}

std::optional<Value> Vm::MapKeyAt(Handle h, std::int64_t i) const {
  if (!IsMap(h) || i < 0 || i >= std::int64_t(At(h + kMapCount))) return std::nullopt;
  std::int64_t table = NodeTable(h);
  std::int64_t pos = std::int64_t(At(h + kMapHead));
  for (std::int64_t step = 0; step < i && pos != 0; ++step) pos = std::int64_t(At(table + pos + kNodeNext));
  if (pos == 0) return std::nullopt;
  return At(table + pos);
}

}  // namespace zarvo::internal::script::vm

// The script virtual machine's data: one fixed-size heap of 64-bit words with
// a first-fit free list in front of a bump pointer, a non-moving mark-and-sweep
// collector, the string pool, arrays, maps, class and struct instances, and
// the registries of classes, interfaces, structs, enums and functions.
//
// Contract for callers:
// - A Vm belongs to one thread at a time; nothing in it is locked.
// - Handles are word indexes of object headers and never move: a handle held
//   across a collection stays valid if the object was reachable.
// - Any allocation may collect. A handle or value kept only in a caller's own
//   variables across an allocating call must be reported by a root provider
//   or held in a TemporaryRoot for the duration, or it may be freed.
// - Broken invariants raise a Fault (fault.h) out of the operation.
// - Memory is bounded: the heap never grows (allocation ends in "out of
//   memory"), and the string pool's byte areas are charged against a byte
//   limit of their own that fails the same way. The large area is compacted
//   by any allocation that needs room; the medium area is reclaimed only at
//   a safe point its owner chooses (ReclaimStrings), since medium words are
//   not handles and callers hold them unreported across allocations.
//
// Heap object kinds, told apart by their header word in this order:
//   struct instance  bit 62 set, high half without bit 62 = struct id
//                    1..999999, low half = field count (<= 32); count + 1 words
//   array            high half 0xAAAAAAAA; 4 words: header, length,
//                    capacity, storage handle word
//   array storage    high half 0xFFFFFFFD, low half capacity; capacity + 1 words
//   long box         0xFFFFFFFE00000001, then the int64; 2 words
//   ulong box        0xFFFFFFFE00000002, then the uint64; 2 words
//   double box       0xFFFFFFFE00000003, then the double's bits; 2 words
//   large string     0xFFFFFFFF00000001, offset, length in the pool's large area
//   large bytes      0xFFFFFFFF00000002, the same; 3 words each
//   map              high half 0xFFFFFFFB, low half 1; 6 words: header,
//                    capacity, count, head, tail, node-table handle word
//   map node table   high half 0xFFFFFFFC, low half capacity; 4 x capacity + 1
//                    words, node k = key, value, previous, next at 4k + 1
//   class instance   high half = class id (1..0x7FFFFFFE), low half = size
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarvo/internal/script/vm/classes.h"
#include "zarvo/internal/script/vm/fault.h"
#include "zarvo/internal/script/vm/intern_index.h"
#include "zarvo/internal/script/vm/medium_area.h"
#include "zarvo/internal/script/vm/program_arena.h"
#include "zarvo/internal/script/vm/registries.h"
#include "zarvo/internal/script/vm/value.h"
#include "zarvo/internal/script/vm/zeroed_allocator.h"

namespace zarvo::internal::script::vm {

inline constexpr Value kLongBoxHeader = 0xFFFFFFFE00000001ULL;
inline constexpr Value kULongBoxHeader = 0xFFFFFFFE00000002ULL;
inline constexpr Value kDoubleBoxHeader = 0xFFFFFFFE00000003ULL;
inline constexpr Value kLargeStringHeader = 0xFFFFFFFF00000001ULL;
inline constexpr Value kLargeBytesHeader = 0xFFFFFFFF00000002ULL;
inline constexpr std::uint32_t kArrayHigh = 0xAAAAAAAA;
inline constexpr std::uint32_t kArrayStorageHigh = 0xFFFFFFFD;
inline constexpr std::uint32_t kMapHigh = 0xFFFFFFFB;
inline constexpr std::uint32_t kMapNodesHigh = 0xFFFFFFFC;
// Most maps a program builds hold a few entries (records, nodes of a
// document): a table of four nodes keeps three of them, and a map with its
// first table fits in 23 words.
inline constexpr int kMinMapCapacity = 4;
// Texts up to 6 bytes are inline; up to 256 in the medium area; longer ones
// in the large area behind a heap object.
inline constexpr int kMediumMax = 256;

enum class HeapKind {
  kUnknown,  // header 0 or no known kind: counts as one word without children
  kStruct,
  kArray,
  kArrayStorage,
  kLongBox,
  kULongBox,
  kDoubleBox,
  kLargeString,
  kLargeBytes,
  kMap,
  kMapNodes,
  kClassInstance,
};

// The kind a header word announces; the struct test runs first.
HeapKind KindOfHeader(Value header);
bool IsStructHeader(Value header);

struct FreeSlot {
  std::int64_t start = 0;
  std::int64_t size = 0;
  bool operator==(const FreeSlot&) const = default;
};

class Vm;

// Handed to root providers during marking; reports the values they hold.
class Marker {
 public:
  void Mark(Value v);

 private:
  friend class Vm;
  explicit Marker(Vm& vm) : vm_(vm) {}
  Vm& vm_;
};

// Reports every value a holder (an interpreter's stack, a conversion in
// progress) keeps, by calling Marker::Mark once per value.
using RootProvider = std::function<void(Marker&)>;
using RootProviderID = std::int64_t;

// Keeps the values of a caller's span alive while it exists. The span is read
// when marking runs, so later changes to its elements are seen.
class TemporaryRoot {
 public:
  TemporaryRoot(TemporaryRoot&& other) noexcept : vm_(other.vm_), id_(other.id_) { other.vm_ = nullptr; }
  TemporaryRoot& operator=(TemporaryRoot&&) = delete;
  TemporaryRoot(const TemporaryRoot&) = delete;
  ~TemporaryRoot() { Release(); }
  // Stops reporting; later calls do nothing.
  void Release();

 private:
  friend class Vm;
  TemporaryRoot(Vm* vm, std::uint64_t id) : vm_(vm), id_(id) {}
  Vm* vm_;
  std::uint64_t id_;
};

struct VmOptions {
  // Heap size in words (word 0 is never handed out); below 2^31.
  std::int64_t memory_words = 4194304;
  int stack_capacity = 256;
  // The most bytes the string pool's two areas may hold together; 0 means
  // as many bytes as the heap holds (memory_words x 8), capped at 4 GiB - 1
  // because pooled offsets are 32-bit.
  std::int64_t pool_byte_limit = 0;
};

// MurmurHash3's 64-bit finaliser, the map's key hash (inline: the run loop's
// map reads hash with it).
inline std::uint64_t MixKey(Value k) {
  std::uint64_t h = k ^ (k >> 33);
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

class Vm {
 public:
  explicit Vm(const VmOptions& options);
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Heap -----------------------------------------------------------------------
  // n zeroed words: first fit from the free list, else from the top; collects
  // when above three quarters of memory or out of room; "out of memory"
  // (context needed, available, memTop, totalMemory) when nothing fits.
  std::int64_t AllocMemory(std::int64_t n);
  // The index itself when 0 < index < memory size, else the fault
  // "invalid memory index for handle".
  Handle CreateHandle(std::int64_t index) const;
  // h when it names a live object (1 <= h < memTop, in no free slot), else
  // -1. A binary search over the free list, which stays ordered by start.
  Handle ResolveHandle(Handle h) const;
  std::int64_t MemTop() const { return mem_top_; }
  std::int64_t MemorySize() const { return std::int64_t(memory_.size()); }
  // The word at an index; outside the memory is a fault. Inline (forced,
  // since the run loop is too large for the compiler to choose it): the
  // interpreter's cached field and method access reads headers through it.
  [[gnu::always_inline]] Value MemoryAt(std::int64_t index) const {
    if (index < 0 || index >= std::int64_t(memory_.size())) MemoryIndexFault(index);
    return memory_[std::size_t(index)];
  }
  // Writes the word at an index; outside the memory is a fault. For callers
  // that have checked what the word belongs to (the interpreter's cached
  // field access).
  [[gnu::always_inline]] void SetMemoryAt(std::int64_t index, Value v) {
    if (index < 0 || index >= std::int64_t(memory_.size())) MemoryIndexFault(index);
    memory_[std::size_t(index)] = v;
  }
  // The word at an index the caller has already checked lies in
  // [0, MemTop()): the allocated part of memory, which never outgrows it.
  // The cached field access tests its handle and field word against
  // MemTop() anyway, so a second test against the memory's size would only
  // cost the run loop a compare and a branch per field.
  [[gnu::always_inline]] Value WordBelowTop(std::int64_t index) const { return memory_[std::size_t(index)]; }
  [[gnu::always_inline]] void SetWordBelowTop(std::int64_t index, Value v) { memory_[std::size_t(index)] = v; }
  const std::vector<FreeSlot>& FreeList() const { return free_list_; }
  int OperandStackCapacity() const { return stack_capacity_; }
  // Allocates a two-word numeric box.
  Handle AllocNumericHeap(Value header, Value word);
  // The size in words of the object at i by its header, or 1.
  std::int64_t ObjectSize(std::int64_t i) const;

  static bool IsLongHeapHeader(Value w) { return w == kLongBoxHeader; }
  static bool IsULongHeapHeader(Value w) { return w == kULongBoxHeader; }
  static bool IsDoubleHeapHeader(Value w) { return w == kDoubleBoxHeader; }
  static bool IsLargeStringHeader(Value w) { return w == kLargeStringHeader; }
  static bool IsLargeBytesHeader(Value w) { return w == kLargeBytesHeader; }

  // Roots and collection ----------------------------------------------------------
  RootProviderID AddRootProvider(RootProvider provider);
  // Unknown or already removed ids change nothing.
  void RemoveRootProvider(RootProviderID id);
  [[nodiscard]] TemporaryRoot AddTemporaryRoot(std::span<const Value> values);
  // A full mark and sweep. Marking walks an explicit work list, so chains of
  // any depth are marked without deep recursion.
  void Collect();
  // A collection that also releases the medium strings no reported value
  // holds; their bytes are reused by later strings and their interned texts
  // forgotten. REQUIRES: a safe point, where every value the caller or its
  // callers still need (medium strings included) is reported by a root
  // provider or a temporary root.
  void ReclaimStrings();
  // Whether enough medium strings were made since the last reclamation for
  // one to pay: more bytes than stayed live then (at least
  // kMediumBudgetMin), or a pool near its limit.
  bool StringReclaimDue() const {
    const std::int64_t fresh = std::int64_t(medium_.FreshBytes());
    return fresh > medium_budget_ || (fresh > pool_limit_ / 32 && PoolBytes() > pool_limit_ - pool_limit_ / 8);
  }
  // How many reclamations ran.
  std::int64_t StringReclaims() const { return string_reclaims_; }
  // How many collections ran.
  std::int64_t Collections() const { return collections_; }

  // Boxed numbers -------------------------------------------------------------------
  // The box's value when v is a handle to a live box of that kind.
  std::optional<std::int64_t> BoxedLong(Value v) const;
  std::optional<std::uint64_t> BoxedULong(Value v) const;
  std::optional<double> BoxedDouble(Value v) const;

  // Strings (pool.cpp) --------------------------------------------------------------
  Value EncodeString(std::string_view s);
  Value EncodeBytes(std::string_view b);
  // A string value of the text that is stored without being interned, as a
  // joined text is: for texts made afresh and mostly read once (an error's
  // message), which would only crowd the intern index. It equals, and finds
  // as a map key, the interned word of the same text. The text must not lie
  // in the pool (a medium store may move the area).
  Value StoreString(std::string_view s) { return EncodeJoined(s, kLargeStringHeader); }
  // The text of any string form; "" for anything else.
  std::string DecodeString(Value v) const;
  // The bytes of any byte-string form; nullopt for anything else.
  std::optional<std::string> DecodeBytes(Value v) const;
  bool IsStringValue(Value v) const;
  bool IsBytesValue(Value v) const;
  std::optional<std::int64_t> StringLength(Value v) const;
  // A one-byte short string of the byte at pos.
  std::optional<Value> StringByteAt(Value v, std::int64_t pos) const;
  // Joins two strings; other kinds are turned into text first.
  Value ConcatStrings(Value a, Value b);
  // The string ConcatStrings would make joining the parts left to right
  // (two at least), without the strings between.
  Value JoinTexts(std::span<const Value> parts);
  // Joins an array of strings with a separator; nullopt when the array or
  // the separator or an element is not what it must be.
  std::optional<Value> JoinStringArray(Value array, Value separator);
  // The text of a value as concatenation prints it.
  std::string ValueText(Value v) const;
  // Whether two values of any string forms hold the same bytes; nullopt
  // when either is not a string.
  std::optional<bool> StringsEqual(Value a, Value b) const;
  std::int64_t PoolBytes() const { return std::int64_t(medium_.Size() + large_.size()); }
  // The most bytes the two areas have held together at any time.
  std::int64_t PoolHighWater() const { return pool_high_water_; }
  // How often the large area has been compacted.
  std::int64_t LargeCompactions() const { return large_compactions_; }
  std::int64_t PoolByteLimit() const { return pool_limit_; }
  std::int64_t MediumAreaSize() const { return std::int64_t(medium_.Size()); }
  // Bytes of the medium strings not yet released.
  std::int64_t MediumStoredBytes() const { return std::int64_t(medium_.StoredBytes()); }
  std::int64_t LargeAreaSize() const { return std::int64_t(large_.size()); }

  // Arrays and maps (collections.cpp) ------------------------------------------------
  Handle NewArray(std::uint32_t elem_type, std::int64_t length);
  Value GetArrayElement(Handle h, std::int64_t index) const;
  void SetArrayElement(Handle h, std::int64_t index, Value v);
  void ArrayPush(Handle h, Value v);
  std::int64_t ArrayLength(Handle h) const;
  // The storage word of an array's element at index; null when v is not a
  // handle to an array or index is outside it. The run loop's element
  // access: inline, and without the free list's search, since a handle a
  // value holds names a live object (a freed slot is zeroed, so a stale
  // one finds no array header); the bounds tests keep every read inside
  // the memory. The word is valid until the next allocation.
  [[gnu::always_inline]] Value* ArraySlot(Value v, std::int64_t index) {
    if (!IsHandle(v)) return nullptr;
    const std::int64_t h = std::uint32_t(v);
    if (h < 1 || h + 3 >= mem_top_) return nullptr;
    Value* array = memory_.data() + h;
    if (std::uint32_t(array[0] >> 32) != kArrayHigh || std::uint64_t(index) >= array[1]) return nullptr;
    if (!IsHandle(array[3])) return nullptr;
    const std::int64_t word = std::int64_t(std::uint32_t(array[3])) + 1 + index;
    return word < mem_top_ ? memory_.data() + word : nullptr;
  }
  // The storage word of the element an append to the array v would write,
  // with the array's length already counting it; null when v is not a
  // handle to an array or its storage is full (ArrayPush then grows it).
  // The run loop's append, under the same rules as ArraySlot.
  [[gnu::always_inline]] Value* ArrayAppendSlot(Value v) {
    if (!IsHandle(v)) return nullptr;
    const std::int64_t h = std::uint32_t(v);
    if (h < 1 || h + 3 >= mem_top_) return nullptr;
    Value* array = memory_.data() + h;
    if (std::uint32_t(array[0] >> 32) != kArrayHigh || array[1] >= array[2] || !IsHandle(array[3])) return nullptr;
    const std::int64_t word = std::int64_t(std::uint32_t(array[3])) + 1 + std::int64_t(array[1]);
    if (word >= mem_top_) return nullptr;
    ++array[1];
    return memory_.data() + word;
  }
  std::int64_t ArrayCapacity(Handle h) const;
  bool IsArray(Handle h) const;
  // The run loop's length of an array: its length, or -1 when v is not a
  // handle to an array (ArrayLength and strings are then the caller's).
  [[gnu::always_inline]] std::int64_t ArrayLengthOr(Value v) const {
    if (!IsHandle(v)) return -1;
    const std::int64_t h = std::uint32_t(v);
    if (h < 1 || h + 3 >= mem_top_) return -1;
    const Value* array = memory_.data() + h;
    return std::uint32_t(array[0] >> 32) == kArrayHigh ? std::int64_t(array[1]) : -1;
  }
  // The run loop's map read: the word holding the value stored under `key`,
  // a key word as maps store it (short, or the interned word of a pooled
  // text), or null when v is not a handle to a map or the key is absent
  // (MapGet then answers). A handle into freed memory reads a zero header
  // (freed words are zero), so the header test stands for MapGet's live test.
  [[gnu::always_inline]] const Value* MapValueSlot(Value v, Value key) const {
    if (!IsHandle(v)) return nullptr;
    const std::int64_t h = std::uint32_t(v);
    if (h < 1 || h + 5 >= mem_top_) return nullptr;
    const Value* map = memory_.data() + h;
    if (std::uint32_t(map[0] >> 32) != kMapHigh || !IsHandle(map[5])) return nullptr;
    const std::int64_t capacity = std::int64_t(map[1]);
    const std::int64_t table = std::uint32_t(map[5]);
    if (capacity < 1 || table < 1 || table + 4 * capacity >= mem_top_) return nullptr;
    const Value* nodes = memory_.data() + table + 1;
    std::uint64_t k = MixKey(key) & std::uint64_t(capacity - 1);
    for (std::int64_t probes = 0; probes < capacity; ++probes) {
      const Value node_key = nodes[4 * k];
      if (node_key == key) return nodes + 4 * k + 1;
      if (node_key == kEmptyKey) return nullptr;
      k = (k + 1) & std::uint64_t(capacity - 1);
    }
    return nullptr;
  }

  // The run loop's map write: stores v under `key`, a key word as maps store
  // it, as MapSet would, when m is a handle to a map that takes it without
  // growing; false, with nothing changed, otherwise (MapSet then answers).
  // It never allocates, so nothing collects. Like MapValueSlot it tests the
  // header instead of searching the free list.
  bool MapStoreInPlace(Value m, Value key, Value v);
  Handle NewMap(std::uint32_t key_type, std::uint32_t value_type, std::int64_t capacity_hint);
  // A new map of keys[i] to values[i], in that order, with room for them
  // below the growth threshold. REQUIRES: the keys are distinct and valid
  // map keys, and the words are rooted (the allocation may collect).
  Handle NewMapOf(std::uint32_t key_type, std::uint32_t value_type, std::span<const Value> keys,
                  std::span<const Value> values);
  std::optional<Value> MapGet(Handle h, Value key) const;
  void MapSet(Handle h, Value key, Value v);
  bool MapDelete(Handle h, Value key);
  std::int64_t MapSize(Handle h) const;
  std::int64_t MapCapacity(Handle h) const;
  // Calls fn(key, value) in insertion order until it answers false. fn must
  // not change the map.
  void MapIterate(Handle h, const std::function<bool(Value, Value)>& fn) const;
  std::optional<Value> MapKeyAt(Handle h, std::int64_t i) const;
  bool IsMap(Handle h) const;

  // Class instances (classes.cpp) ------------------------------------------------------
  Handle CreateObject(ClassID id);
  Value GetField(Handle h, std::string_view name) const;
  void SetField(Handle h, std::string_view name, Value v);
  Value GetFieldByIndex(Handle h, std::int64_t pos) const;
  void SetFieldByIndex(Handle h, std::int64_t pos, Value v);
  Value CallMethod(Handle h, std::string_view name, std::span<const Value> args);
  Value CallSuperMethod(Handle h, std::string_view name, std::span<const Value> args);
  bool IsInstanceOf(Handle h, std::string_view type_name) const;
  std::string GetObjectTypeName(Handle h) const;

  // Struct instances (structs.cpp) --------------------------------------------------
  // -1 when no struct has that name.
  Handle NewStructInstance(std::string_view name, std::span<const Value> values);
  Handle NewStruct(StructID id, std::span<const Value> values);
  Value GetStructFieldByIndex(Handle h, std::int64_t pos) const;
  void SetStructField(Handle h, std::int64_t pos, Value v);
  Value GetStructFieldByName(Handle h, std::string_view name) const;
  void SetStructFieldByName(Handle h, std::string_view name, Value v);
  bool IsStruct(Handle h) const;

  // Registries ------------------------------------------------------------------------
  ClassRegistry& ClassReg() { return classes_; }
  InterfaceRegistry& IfaceReg() { return ifaces_; }
  StructRegistry& StructReg() { return structs_; }
  EnumRegistry& EnumReg() { return enums_; }
  FunctionRegistry& FuncReg() { return functions_; }
  const ClassRegistry& ClassReg() const { return classes_; }
  const InterfaceRegistry& IfaceReg() const { return ifaces_; }
  const StructRegistry& StructReg() const { return structs_; }
  const EnumRegistry& EnumReg() const { return enums_; }
  const FunctionRegistry& FuncReg() const { return functions_; }
  // The blocks the program this VM runs keeps its definitions in: the
  // function registry's entries, and the chunks and definitions its compiler
  // made for it (program_arena.h).
  const std::shared_ptr<ProgramArena>& Arena() const { return arena_; }

 private:
  friend class Marker;
  friend class TemporaryRoot;

  [[noreturn]] void MemoryIndexFault(std::int64_t index) const;
  Value& At(std::int64_t i) { return memory_[std::size_t(i)]; }
  Value At(std::int64_t i) const { return memory_[std::size_t(i)]; }
  std::optional<std::int64_t> TakeFirstFit(std::int64_t n);
  // Checks, where assertions are on, that the n words from start are zero.
  void AssertZero(std::int64_t start, std::int64_t n) const;
  // Takes the n words from `end` on when they are free (the top of the
  // heap, or the start of a free slot), so an object ending there can grow
  // where it is; false when they are not.
  bool ExtendInPlace(std::int64_t end, std::int64_t n);
  // Marking and sweeping.
  void MarkValue(Value v);
  void MarkObject(std::int64_t i);
  void DrainMarkStack();
  void Sweep();
  // A live handle whose header is exactly `header` and whose next word lies
  // below the top, or -1.
  std::int64_t LiveBox(Value v, Value header) const;
  // Pool. ChargePool faults when n more bytes would pass the limit.
  void ChargePool(std::size_t n);
  // Makes room for n more bytes in the large area: when the area would pass
  // its budget or the pool its limit, collects and compacts first. `keep`
  // are values the caller still needs (roots for that collection); when
  // `in_use`, a view the caller holds, lies in the large area nothing moves.
  void ReserveLarge(std::size_t n, std::span<const Value> keep, std::string_view in_use);
  // Collects, then moves the bytes of the live large strings and byte
  // strings to the front of the large area, rewriting each object's offset;
  // handles, lengths and the medium area are untouched.
  void CompactLarge(std::span<const Value> keep);
  bool InLargeArea(std::string_view s) const {
    return !s.empty() && s.data() >= large_.data() && s.data() < large_.data() + large_.size();
  }
  // The live large-string object of v whose bytes end where the large area
  // ends, or -1: such a string can be extended in place.
  std::int64_t LargeAtEnd(Value v) const;
  std::optional<std::string_view> Bytes(Value v, bool bytes_kind, char* inline_buf) const;
  Handle StringObject(Value v) const;
  Value InternMedium(std::string_view s, Tag tag);
  // The interned word of a medium text, if one is interned.
  std::optional<Value> FindInterned(std::string_view s, Tag tag) const;
  // Stores a medium text (not interned) and answers its word.
  Value StoreMedium(std::string_view s, Tag tag);
  // Files the medium text stored at offset in the intern index.
  void AddToIndex(std::string_view text, std::uint32_t offset);
  // Map keys are compared by word, so a string key is the one word its text
  // stands for: a medium key the interned word of its text (interned when
  // stored), a large one the first large object stored as a key with that
  // text and kind (long_keys_); a key is looked up by its text when read.
  Value StoredMapKey(Value key);
  Value LookupMapKey(Value key) const;
  // The text of a live large string or byte string, or nullopt for any
  // other value.
  std::optional<std::string_view> LargeKeyText(Value key) const;
  // The object filed in long_keys_ under `hash` with the kind and text of
  // the large key, or -1.
  std::int64_t FindLongKey(Value key, std::string_view text, std::uint32_t hash) const;
  Value AppendLarge(std::string_view s, Value header);
  Value EncodeJoined(std::string_view s, Value large_header);
  bool AppendSmallText(Value v, char* out, std::size_t& n) const;
  // Appends v's text as a join reads it: a string's bytes, else ValueText.
  void AppendText(Value v, std::string& out) const;
  // Appends tail to the large string a, whose bytes end the large area: the
  // new string shares a's bytes. nullopt when tail is empty or a no longer
  // ends the area once room is made (keep: the words to keep alive).
  std::optional<Value> ExtendLargeAtEnd(Value a, std::string_view tail, std::span<const Value> keep);
  // Maps.
  std::int64_t NodeTable(std::int64_t map) const;
  // Writes the header and the empty keys of a node table at t.
  void InitMapNodes(std::int64_t t, std::int64_t capacity);
  std::int64_t NewMapNodes(std::int64_t capacity);
  std::int64_t FindNode(std::int64_t table, std::int64_t capacity, Value key) const;
  void InsertNew(std::int64_t map, Value key, Value v);
  void MapGrow(std::int64_t map);
  std::int64_t MapOrFault(Handle h) const;
  std::int64_t ArrayOrFault(Handle h) const;
  // Objects.
  std::shared_ptr<ClassDef> ClassOf(Handle h, std::int64_t* index) const;
  std::int64_t StructFieldIndex(Handle h, std::string_view name) const;
  std::int64_t StructWord(Handle h, std::int64_t pos) const;

  // Sized once, at construction; words never written stay untouched pages.
  std::vector<Value, ZeroedAllocator<Value>> memory_;
  std::int64_t mem_top_ = 1;
  std::vector<FreeSlot> free_list_;
  int stack_capacity_;

  std::map<RootProviderID, RootProvider> root_providers_;
  std::vector<RootProviderID> root_provider_order_;
  RootProviderID next_root_provider_id_ = 1;
  // Temporary roots by id; released in any order.
  std::vector<std::pair<std::uint64_t, std::span<const Value>>> temp_roots_;
  std::uint64_t next_temp_root_id_ = 1;

  // The collector's state: one flag per word and the explicit mark stack.
  std::vector<std::uint8_t> marked_;
  std::vector<std::int64_t> mark_stack_;
  std::int64_t collections_ = 0;
  // Words handed out since the last collection ended; past three quarters
  // of memory a collection runs only once enough was allocated to be worth
  // reclaiming.
  std::int64_t allocated_since_collect_ = 0;

  // The string pool: the medium area, whose strings never move (their
  // offsets live in value words), the large area, which compactions shrink,
  // and the intern index of the medium area (FNV-1a hash to offset and
  // length of each distinct interned text). A reclamation drops the index
  // entries of the texts it releases.
  MediumArea medium_;
  std::string large_;
  InternIndex index_;
  std::int64_t pool_limit_;
  std::int64_t pool_high_water_ = 0;
  // The large area is not append-only: a compaction drops the bytes of the
  // large objects no value reaches and closes the gaps. large_objects_
  // holds the word index of every large string and byte-string object that
  // was live at the last collection or made since (a collection drops the
  // ones it frees, so an index here is never a reused slot). The area is
  // compacted when it would pass large_budget_, which each compaction sets
  // to twice what stayed live (at least kLargeBudgetMin).
  static constexpr std::int64_t kLargeBudgetMin = 1 << 20;
  std::vector<std::int64_t> large_objects_;
  // Long map keys by the FNV-1a hash of their text: the word index of each
  // large object stored as a map key, one per distinct text and kind. The
  // entries do not keep their objects alive (a map holding the key does);
  // a collection drops the ones it frees, so an index here is never a
  // reused slot.
  std::unordered_map<std::uint32_t, std::vector<std::int64_t>> long_keys_;
  std::int64_t large_budget_ = kLargeBudgetMin;
  std::int64_t large_compactions_ = 0;
  // Medium reclamation: while marking_medium_, marking sets the bit of each
  // medium offset a reached value names. The next reclamation is due once
  // more than medium_budget_ bytes were stored since the last.
  static constexpr std::int64_t kMediumBudgetMin = 1 << 20;
  bool marking_medium_ = false;
  std::vector<std::uint64_t> medium_marks_;
  std::int64_t medium_budget_ = kMediumBudgetMin;
  std::int64_t string_reclaims_ = 0;

  // Before the registries, so that it outlives the entries they keep in it.
  std::shared_ptr<ProgramArena> arena_;
  ClassRegistry classes_;
  InterfaceRegistry ifaces_;
  StructRegistry structs_;
  EnumRegistry enums_;
  FunctionRegistry functions_;

  // Last, so that the members the run loop reads keep their offsets.
  // One bit per medium offset filed in index_, so that a reclamation skips
  // the index for the texts that were never interned.
  std::vector<std::uint64_t> indexed_;
  // The last medium key word that is not interned, with the interned word
  // of its text: a read and a write of the same joined key (m[k] = m[k] + 1)
  // search the index once. A text keeps its interned word until a
  // reclamation, which forgets the memo.
  struct KeyMemo {
    Value word = kNullWord;
    Value interned = kNullWord;
  };
  mutable KeyMemo key_memo_;
};

std::unique_ptr<Vm> NewVM(std::int64_t memory_words, int stack_capacity);

// Values that need the heap ------------------------------------------------------
// Inline when -2^47 <= v <= 2^47-1, else a new long box.
Value EncodeLong(std::int64_t v, Vm& vm);
// Inline when v < 2^48, else a new ulong box.
Value EncodeULong(std::uint64_t v, Vm& vm);
// Inline for every double but the negative ones whose bits start with 0xFF,
// which get a double box; NaN is canonicalised.
Value EncodeDouble(double d, Vm& vm);
// Inline long or a live long box; anything else faults "invalid long value".
std::int64_t DecodeLong(const Vm& vm, Value v);
std::uint64_t DecodeULong(const Vm& vm, Value v);
// A plain double or a live double box; any other word is read as its bits.
double DecodeDouble(const Vm& vm, Value v);

// 32-bit FNV-1a, the pool's intern hash.
std::uint32_t HashBytes(std::string_view s);
}  // namespace zarvo::internal::script::vm

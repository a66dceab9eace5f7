// Run-time descriptions of native types: the reflection that C++ lacks.
//
// Every type that crosses an actor boundary has one `NativeType`, obtained
// with `TypeOf<T>()`. It tells its kind, own name, owning component and
// written name, and carries type-erased operations (construct, copy, reset,
// list, map and reference access, record fields) so that codecs, schema
// export, projections and generators walk values at run time without a
// template instantiation per record type.
//
// Records are described once, next to the struct, in the struct's namespace:
//
//   struct Media { std::string mime; std::string src; };
//   ZARVO_RECORD(Media, "schema",
//                ZARVO_FIELD(mime, "Mime", R"(json:"mime")"),
//                ZARVO_FIELD(src, "Src", R"(json:"src")"));
//
// Storage of a value of each kind, as codecs may read and write it directly
// (a `Named` scalar has the storage of its underlying type: it is
// standard-layout with that type as its only member):
//
//   kBool bool            kInt Int (int64_t)      kUint Uint (uint64_t)
//   kInt8..kInt64 intN_t  kUint8..kUint64 uintN_t kFloat32 float, kFloat64 double
//   kComplex64/128 std::complex<float/double>     kString std::string
//   kBytes Bytes          kTime base::Time        kRawJSON RawJSON
//   kAny Any              kError base::Error (functions only, no value ops)
//   kList, kArray, kMap, kOrderedMap, kPointer, kRecord, kFunc: through the
//   operations of their NativeType only.
//
// Media is an ordinary record (compare with TypeOf<Media>()); a record that
// refers to its own type does so through Box<T>, std::shared_ptr<T> or a list.
// A plain std::vector or std::map is always present (empty when it holds
// nothing); wrap it in std::optional to let it be absent (null).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace zarvo::schema {

struct NativeType;
struct NativeField;
struct RecordInfo;
struct FuncSignature;
class Any;

// ---------------------------------------------------------------------------
// Kinds

enum class Kind : std::uint8_t {
  kInvalid,
  kBool,
  kInt,  // the word-size signed integer (`Int`), apart from kInt32 and kInt64
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,  // the word-size unsigned integer (`Uint`)
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
  kString,
  kBytes,       // `Bytes`
  kTime,        // base::Time
  kRawJSON,     // `RawJSON`
  kAny,         // `Any`, a dynamic value
  kError,       // base::Error, as a function result only
  kList,        // std::vector<T>
  kArray,       // std::array<T, N>
  kMap,         // std::map<K, V>
  kOrderedMap,  // OrderedMap<K, V>, SortedOrderedMap<K, V>
  kPointer,     // a reference that may be null: std::optional, std::shared_ptr, Box
  kRecord,      // a described struct
  kFunc,        // a function pointer or std::function
};

// The kind's name as failure messages print it: "bool", "int", "int8", ...,
// "uint64", "float32", "float64", "complex64", "complex128", "string",
// "slice" (lists, bytes, raw JSON), "array", "map", "struct" (records, time,
// ordered maps), "ptr", "interface" (any, error), "func"; "invalid".
std::string_view KindName(Kind k);

constexpr bool IsSignedInt(Kind k) { return k >= Kind::kInt && k <= Kind::kInt64; }
constexpr bool IsUnsignedInt(Kind k) { return k >= Kind::kUint && k <= Kind::kUint64; }
constexpr bool IsInteger(Kind k) { return IsSignedInt(k) || IsUnsignedInt(k); }
constexpr bool IsFloat(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// ---------------------------------------------------------------------------
// Scalar and reference types of their own

// The word-size signed integer (schema "int"), a type apart from int32_t and
// int64_t so that its width survives description. Reads like an int64_t.
struct Int {
  std::int64_t v = 0;
  constexpr Int() = default;
  constexpr Int(std::int64_t x) : v(x) {}  // NOLINT: implicit by design
  constexpr operator std::int64_t() const { return v; }
  constexpr Int& operator+=(std::int64_t x) {
    v += x;
    return *this;
  }
  constexpr Int& operator-=(std::int64_t x) {
    v -= x;
    return *this;
  }
  constexpr Int& operator++() {
    ++v;
    return *this;
  }
  constexpr Int& operator--() {
    --v;
    return *this;
  }
};

// The word-size unsigned integer (schema "uint").
struct Uint {
  std::uint64_t v = 0;
  constexpr Uint() = default;
  constexpr Uint(std::uint64_t x) : v(x) {}  // NOLINT: implicit by design
  constexpr operator std::uint64_t() const { return v; }
  constexpr Uint& operator+=(std::uint64_t x) {
    v += x;
    return *this;
  }
  constexpr Uint& operator-=(std::uint64_t x) {
    v -= x;
    return *this;
  }
  constexpr Uint& operator++() {
    ++v;
    return *this;
  }
  constexpr Uint& operator--() {
    --v;
    return *this;
  }
};

// A byte string, kept apart from text: codecs write it as bytes (base64 in
// JSON), never as a string.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  explicit Bytes(std::string_view data) : data_(data) {}
  explicit Bytes(const char* data) : data_(data) {}
  Bytes(const void* data, std::size_t size) : data_(static_cast<const char*>(data), size) {}
  Bytes(std::initializer_list<std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

  const std::string& str() const { return data_; }
  std::string& str() { return data_; }
  std::string_view view() const { return data_; }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(data_.data()); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  friend bool operator==(const Bytes&, const Bytes&) = default;
  friend auto operator<=>(const Bytes&, const Bytes&) = default;

 private:
  std::string data_;
};

// Raw JSON text carried as it is; empty means absent (written as null).
class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(std::string text) : text_(std::move(text)) {}
  explicit RawJSON(std::string_view text) : text_(text) {}
  explicit RawJSON(const char* text) : text_(text) {}

  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const RawJSON&, const RawJSON&) = default;

 private:
  std::string text_;
};

// A nullable owning reference with value semantics: copying a Box copies the
// value it holds. The reference kind for records that refer to their own type
// (a record cannot hold a std::optional of itself).
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}                                       // NOLINT
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  // Holds a zero value (or `value`) from now on; returns it.
  template <class... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  // Equal when both are null or both hold equal values.
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// A named scalar: a bool, number or string that keeps its own name and owning
// component in its description (a role type named "Role" in "domain"). Tag
// supplies them:
//
//   struct RoleTag { static constexpr std::string_view kName = "Role", kComponent = "domain"; };
//   using Role = Named<RoleTag, std::string>;
//
// or shorter, ZARVO_NAMED(Role, std::string, "domain"). It converts to and
// from T implicitly (Role r = std::string("admin"); Role("admin") == "admin")
// and compares with T and with itself.
template <class Tag, class T>
struct Named {
  T value{};

  constexpr Named() = default;
  constexpr Named(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  constexpr operator const T&() const { return value; }

  friend bool operator==(const Named&, const Named&) = default;
  friend auto operator<=>(const Named&, const Named&) = default;
  friend bool operator==(const Named& a, const T& b) { return a.value == b; }
  friend auto operator<=>(const Named& a, const T& b) { return a.value <=> b; }
};

#define ZARVO_NAMED(Name, Underlying, component)              \
  struct Name##Tag {                                          \
    static constexpr std::string_view kName = #Name;          \
    static constexpr std::string_view kComponent = component; \
  };                                                          \
  using Name = ::zarvo::schema::Named<Name##Tag, Underlying>

// ---------------------------------------------------------------------------
// Ordered maps

// One entry of an ordered map; exported as the fields "Key" and "Value".
template <class K, class V>
struct Entry {
  K key{};
  V value{};
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A map that keeps its keys in insertion order. Setting an existing key keeps
// its place; deleting closes the gap.
template <class K, class V>
class OrderedMap {
 public:
  using EntryType = Entry<K, V>;

  std::size_t Len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool Has(const K& key) const { return index_.contains(key); }
  const V* Get(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }
  V* Get(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }
  // The value under `key`, appended as a zero value when the key is new.
  V& Ref(const K& key) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.push_back(EntryType{key, V{}});
    return entries_[it->second].value;
  }
  void Set(const K& key, V value) { Ref(key) = std::move(value); }
  bool Delete(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [k, i] : index_) {
      if (i > at) --i;
    }
    return true;
  }
  void Clear() {
    entries_.clear();
    index_.clear();
  }
  // The entries in order (a copy).
  std::vector<EntryType> Entries() const { return entries_; }
  // The entries in order, without copying.
  std::span<const EntryType> View() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<EntryType> entries_;
  std::map<K, std::size_t> index_;
};

// A map whose entries stay in ascending key order.
template <class K, class V>
class SortedOrderedMap {
 public:
  using EntryType = Entry<K, V>;

  std::size_t Len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool Has(const K& key) const { return Find(key) != nullptr; }
  const V* Get(const K& key) const {
    const EntryType* e = Find(key);
    return e ? &e->value : nullptr;
  }
  V* Get(const K& key) {
    const EntryType* e = Find(key);
    return e ? const_cast<V*>(&e->value) : nullptr;
  }
  V& Ref(const K& key) {
    auto it = LowerBound(key);
    if (it == entries_.end() || it->key != key) it = entries_.insert(it, EntryType{key, V{}});
    return it->value;
  }
  void Set(const K& key, V value) { Ref(key) = std::move(value); }
  bool Delete(const K& key) {
    auto it = LowerBound(key);
    if (it == entries_.end() || it->key != key) return false;
    entries_.erase(it);
    return true;
  }
  void Clear() { entries_.clear(); }
  std::vector<EntryType> Entries() const { return entries_; }
  std::span<const EntryType> View() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const SortedOrderedMap&, const SortedOrderedMap&) = default;

 private:
  typename std::vector<EntryType>::iterator LowerBound(const K& key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const EntryType& e, const K& k) { return e.key < k; });
  }
  const EntryType* Find(const K& key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const EntryType& e, const K& k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
  }
  std::vector<EntryType> entries_;
};

// ---------------------------------------------------------------------------
// The run-time type record

// Operations on a value of the type in storage the caller owns. `construct`
// makes the zero value; `reset` assigns it. Copy operations are null for types
// that cannot be copied; all are null for kError.
struct ValueOps {
  void (*construct)(void* p) = nullptr;
  void (*destroy)(void* p) = nullptr;
  void (*copy_construct)(void* dst, const void* src) = nullptr;
  void (*move_construct)(void* dst, void* src) = nullptr;
  void (*copy_assign)(void* dst, const void* src) = nullptr;
  void (*move_assign)(void* dst, void* src) = nullptr;
  void (*reset)(void* p) = nullptr;
};

// kList and kArray. Elements are contiguous, `elem->size` bytes apart.
// resize, clear and append are null for kArray.
struct ListOps {
  std::size_t (*size)(const void* list) = nullptr;
  void* (*data)(void* list) = nullptr;
  void (*resize)(void* list, std::size_t n) = nullptr;
  void (*clear)(void* list) = nullptr;
  // Appends a zero element; returns it.
  void* (*append)(void* list) = nullptr;
};

// Called once per entry, in the map's order; return false to stop.
using MapVisitor = bool (*)(void* ctx, const void* key, const void* value);

// kMap and kOrderedMap. Keys are `key` typed, values `elem` typed.
struct MapOps {
  std::size_t (*size)(const void* map) = nullptr;
  void (*for_each)(const void* map, MapVisitor visit, void* ctx) = nullptr;
  void (*clear)(void* map) = nullptr;
  // The value slot under *key; when the key is new, *key is moved in with a
  // zero value (at the end of an OrderedMap).
  void* (*emplace)(void* map, void* key) = nullptr;
  // The value under *key, or nullptr.
  const void* (*find)(const void* map, const void* key) = nullptr;
};

// kPointer. The referenced value is `elem` typed.
struct RefOps {
  bool (*is_null)(const void* ref) = nullptr;
  // The referenced value, or nullptr.
  void* (*get)(const void* ref) = nullptr;
  // The referenced value, made a zero value first when the reference is null.
  void* (*make)(void* ref) = nullptr;
  void (*reset)(void* ref) = nullptr;
};

// Per-type codec overrides, registered with SetCodecHooks; each may be null.
struct CodecHooks {
  // Appends the JSON text of *value to out.
  base::Status (*write_json)(const void* value, std::string& out) = nullptr;
  // Reads one complete JSON value (its text) into *value.
  base::Status (*read_json)(void* value, std::string_view json) = nullptr;
  // Appends one complete tagged binary value to out.
  base::Status (*write_binary)(const void* value, std::string& out) = nullptr;
  // Reads one tagged binary value from the front of `in`, advancing it.
  base::Status (*read_binary)(void* value, std::string_view& in) = nullptr;
};

// A function's signature: parameter and result types in order. A
// `Result<T>` result reads as the two results (T, error), a `Status` as one
// error result, a std::tuple as its members.
struct FuncSignature {
  std::vector<const NativeType*> params;
  std::vector<const NativeType*> results;
  bool variadic = false;
  std::string written;  // "func(string, int64) (schema.Media, error)"
};

struct NativeType {
  Kind kind = Kind::kInvalid;
  std::string name;          // own name: "int8", "Media", "Role"; empty for unnamed types
  std::string component;     // owning component: "schema", "domain"; empty for built-ins
  std::string written_name;  // "%T" form: "int8", "[]interface {}", "*schema.Media"
  std::size_t size = 0;
  std::size_t align = 0;
  std::size_t length = 0;            // kArray: number of elements
  const NativeType* elem = nullptr;  // element (list, array), target (pointer), value (maps)
  const NativeType* key = nullptr;   // key (maps)
  bool fits_any_inline = false;      // stored inside an Any without allocating
  // Inside an Any and trivially copyable: moved and ended there as plain
  // bytes, without the calls through `ops` (numbers, flags, times).
  bool trivial_in_any = false;
  ValueOps ops;
  ListOps list;
  MapOps map;
  RefOps ref;
  const RecordInfo& (*record)() = nullptr;  // kRecord: built on first use
  const FuncSignature* func = nullptr;      // kFunc: the signature
  const FuncSignature* entries = nullptr;   // kOrderedMap: signature of Entries()

  // kRecord: the fields in declaration order; empty for other kinds.
  std::span<const NativeField> Fields() const;
  // The codec hooks registered for this type, or nullptr.
  const CodecHooks* Hooks() const { return hooks_.load(std::memory_order_acquire); }

  // kList/kArray helpers.
  std::size_t ListSize(const void* l) const { return list.size(l); }
  void* ListAt(void* l, std::size_t i) const { return static_cast<char*>(list.data(l)) + i * elem->size; }
  const void* ListAt(const void* l, std::size_t i) const {
    return static_cast<const char*>(list.data(const_cast<void*>(l))) + i * elem->size;
  }
  // kMap/kOrderedMap: calls f(key, value) in order until it returns false.
  template <class F>
  void ForEachEntry(const void* m, F&& f) const {
    map.for_each(
        m,
        [](void* ctx, const void* k, const void* v) -> bool {
          if constexpr (std::is_void_v<std::invoke_result_t<F&, const void*, const void*>>) {
            (*static_cast<std::remove_reference_t<F>*>(ctx))(k, v);
            return true;
          } else {
            return (*static_cast<std::remove_reference_t<F>*>(ctx))(k, v);
          }
        },
        &f);
  }

  NativeType() = default;
  NativeType(const NativeType& o);
  NativeType& operator=(const NativeType&) = delete;

 private:
  friend void SetCodecHooks(const NativeType* t, const CodecHooks* hooks);
  mutable std::atomic<const CodecHooks*> hooks_{nullptr};
};

// Registers codec overrides for a type; `hooks` must live as long as the
// program (a static). Null removes them.
void SetCodecHooks(const NativeType* t, const CodecHooks* hooks);

// Follows kPointer types to the type they finally refer to.
const NativeType* Deref(const NativeType* t);

// Go's rule for "omitempty": false, zero numbers, empty strings, bytes, raw
// JSON, lists, maps and ordered maps, zero-length arrays, null references and
// empty Any values are empty; records and times never are.
bool IsEmptyValue(const NativeType* t, const void* value);

// Go's StructTag.Lookup: the value under `key` in a tag written as
// `json:"name,omitempty" description:"..."`, unquoted; nullopt when absent or
// malformed.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view key);

// One field of a record, with what the codecs need on every call worked out
// once when the record is first described.
struct NativeField {
  std::string_view name;  // exported name, Go style: "Mime"
  const NativeType* type = nullptr;
  std::string_view tag;  // the whole tag text
  std::size_t offset = 0;
  bool exported = false;  // the name begins with an upper-case letter
  bool embedded = false;  // an anonymous embedded record (flattened by JSON codecs)

  // The JSON key under Go's classic rules: the tag's name when it is valid,
  // else the field's name; the tag "-," gives the literal key "-".
  std::string json_name;
  bool json_skip = false;    // tag exactly "-": never read or written as JSON
  bool omitempty = false;    // "omitempty" option
  bool json_string = false;  // "string" option
  // The key the binary codec uses: the tag text before the first comma, or
  // the field's name when that is empty or "-".
  std::string wire_name;
  std::string description;  // the "description" tag, unquoted

  void* In(void* record) const { return static_cast<char*>(record) + offset; }
  const void* In(const void* record) const { return static_cast<const char*>(record) + offset; }
  std::optional<std::string> Tag(std::string_view key) const { return LookupTag(tag, key); }
};

struct RecordInfo {
  std::vector<NativeField> fields;  // declaration order
  // Indexes into `fields` of the exported fields in ascending byte order of
  // wire_name (equal names keep declaration order): the binary field order.
  std::vector<std::uint32_t> wire_order;

  // The direct field with this exported name, or nullptr.
  const NativeField* Find(std::string_view name) const;
};

inline std::span<const NativeField> NativeType::Fields() const {
  if (record == nullptr) return {};
  return record().fields;
}

// ---------------------------------------------------------------------------
// Describing types

// Around a description's definition: its fields' offsets are taken with
// offsetof, which the language leaves to the compiler for a type that is not
// standard-layout (a record holding a std::map, whose members sit in more
// than one of its classes). g++ gives the offset of any field of a class
// without virtual bases, which is all a record is, and only warns that this
// is conditionally supported; the warning is silenced for the description
// alone. (The pragmas go around the whole definition: g++ does not take
// them inside an expression.)
#define ZARVO_OFFSETOF_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")
#define ZARVO_OFFSETOF_END _Pragma("GCC diagnostic pop")

namespace detail {

// What a record's description macro supplies for one field. The offset is
// a constant (offsetof), not a function that finds the field in a sample
// value: a record's description then compiles to one function however many
// fields it has, where an accessor per field cost the compiler two functions
// for every field of every described record.
struct FieldSpec {
  std::string_view name;  // empty for an embedded field: taken from its type
  std::string_view tag;
  const NativeType* (*type)();
  std::size_t offset;  // from the start of the record
  bool embedded;
};

// Builds the field table of a record.
RecordInfo BuildRecordInfo(std::initializer_list<FieldSpec> fields);

struct RecordHead {
  std::string_view name;
  std::string_view component;
};

template <class T>
concept HasRecord = requires(const T* p) {
  { ZarvoRecordHead(p) } -> std::same_as<RecordHead>;
  { ZarvoRecordInfo(p) } -> std::same_as<const RecordInfo&>;
};

std::string Written(std::string_view component, std::string_view name);
std::string FuncWritten(const std::vector<const NativeType*>& params, const std::vector<const NativeType*>& results,
                        bool variadic);

template <class T>
struct Traits {
  static constexpr bool kDescribable = HasRecord<T>;
};

template <class T>
const NativeType* Build();

}  // namespace detail

template <class T>
concept Describable = detail::Traits<std::remove_cvref_t<T>>::kDescribable;

// The description of T (cv and reference qualifiers ignored). Built on first
// use, lives as long as the program, safe from any thread.
template <class T>
requires Describable<T>
const NativeType* TypeOf() {
  if constexpr (!std::is_same_v<T, std::remove_cvref_t<T>>) {
    return TypeOf<std::remove_cvref_t<T>>();
  } else {
    static const NativeType* const t = detail::Build<T>();
    return t;
  }
}

// The signature of a function type, e.g. SignatureOf<Result<Media>(std::string)>().
template <class F>
const FuncSignature* SignatureOf();

// The type of base::Error: kind kError, written "error".
inline const NativeType* ErrorType();

// Values up to this size (and alignment 8) live inside an Any.
inline constexpr std::size_t kAnyInlineSize = 32;

// ---------------------------------------------------------------------------
// Implementation details of TypeOf

namespace detail {

// The value operations of T as plain functions, one set per type. (Static
// members rather than lambdas: a lambda converted to a function pointer
// costs the compiler three functions instead of one, for every described
// type.)
template <class T>
struct OpsOf {
  static void Construct(void* p) { ::new (p) T(); }
  static void Destroy(void* p) { static_cast<T*>(p)->~T(); }
  static void CopyConstruct(void* d, const void* s) { ::new (d) T(*static_cast<const T*>(s)); }
  static void MoveConstruct(void* d, void* s) { ::new (d) T(std::move(*static_cast<T*>(s))); }
  static void CopyAssign(void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }
  static void MoveAssign(void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); }
  static void Reset(void* p) { *static_cast<T*>(p) = T(); }
};

// Operations that do nothing, shared by every empty trivial type (a record
// without fields): such a value has no bytes to construct, copy or reset, so
// one set serves them all and a catalogue of empty records compiles none.
void NoOp(void*);
void NoOp2(void*, const void*);
void NoOpMove(void*, void*);
inline constexpr ValueOps kEmptyValueOps = {&NoOp, &NoOp, &NoOp2, &NoOpMove, &NoOp2, &NoOpMove, &NoOp};

template <class T>
constexpr ValueOps MakeValueOps() {
  if constexpr (std::is_empty_v<T> && std::is_trivial_v<T>) {
    return kEmptyValueOps;
  } else {
    ValueOps o;
    if constexpr (std::is_default_constructible_v<T>) {
      o.construct = &OpsOf<T>::Construct;
      o.reset = &OpsOf<T>::Reset;
    }
    o.destroy = &OpsOf<T>::Destroy;
    if constexpr (std::is_copy_constructible_v<T>) o.copy_construct = &OpsOf<T>::CopyConstruct;
    if constexpr (std::is_move_constructible_v<T>) o.move_construct = &OpsOf<T>::MoveConstruct;
    if constexpr (std::is_copy_assignable_v<T>) o.copy_assign = &OpsOf<T>::CopyAssign;
    if constexpr (std::is_move_assignable_v<T>) o.move_assign = &OpsOf<T>::MoveAssign;
    return o;
  }
}

// Whether a T is stored inside an Any without allocating.
template <class T>
inline constexpr bool kFitsAnyInline = sizeof(T) <= kAnyInlineSize &&
                                       alignof(T) <= 8 && std::is_nothrow_move_constructible_v<T>;

template <class T>
NativeType Base(Kind kind) {
  NativeType t;
  t.kind = kind;
  t.size = sizeof(T);
  t.align = alignof(T);
  t.fits_any_inline = kFitsAnyInline<T>;
  t.trivial_in_any = kFitsAnyInline<T> && std::is_trivially_copyable_v<T>;
  if constexpr (!std::is_same_v<T, base::Error>) t.ops = MakeValueOps<T>();
  return t;
}

// Built-in scalars.
template <class T, Kind K, const char* Name>
struct ScalarTraits {
  static constexpr bool kDescribable = true;
  static NativeType Make() {
    NativeType t = Base<T>(K);
    t.name = Name;
    t.written_name = Name;
    return t;
  }
};

inline constexpr char kBoolName[] = "bool";
inline constexpr char kIntName[] = "int";
inline constexpr char kInt8Name[] = "int8";
inline constexpr char kInt16Name[] = "int16";
inline constexpr char kInt32Name[] = "int32";
inline constexpr char kInt64Name[] = "int64";
inline constexpr char kUintName[] = "uint";
inline constexpr char kUint8Name[] = "uint8";
inline constexpr char kUint16Name[] = "uint16";
inline constexpr char kUint32Name[] = "uint32";
inline constexpr char kUint64Name[] = "uint64";
inline constexpr char kFloat32Name[] = "float32";
inline constexpr char kFloat64Name[] = "float64";
inline constexpr char kComplex64Name[] = "complex64";
inline constexpr char kComplex128Name[] = "complex128";
inline constexpr char kStringName[] = "string";
inline constexpr char kErrorName[] = "error";

template <>
struct Traits<bool> : ScalarTraits<bool, Kind::kBool, kBoolName> {};
template <>
struct Traits<Int> : ScalarTraits<Int, Kind::kInt, kIntName> {};
template <>
struct Traits<std::int8_t> : ScalarTraits<std::int8_t, Kind::kInt8, kInt8Name> {};
template <>
struct Traits<std::int16_t> : ScalarTraits<std::int16_t, Kind::kInt16, kInt16Name> {};
template <>
struct Traits<std::int32_t> : ScalarTraits<std::int32_t, Kind::kInt32, kInt32Name> {};
template <>
struct Traits<std::int64_t> : ScalarTraits<std::int64_t, Kind::kInt64, kInt64Name> {};
template <>
struct Traits<Uint> : ScalarTraits<Uint, Kind::kUint, kUintName> {};
template <>
struct Traits<std::uint8_t> : ScalarTraits<std::uint8_t, Kind::kUint8, kUint8Name> {};
template <>
struct Traits<std::uint16_t> : ScalarTraits<std::uint16_t, Kind::kUint16, kUint16Name> {};
template <>
struct Traits<std::uint32_t> : ScalarTraits<std::uint32_t, Kind::kUint32, kUint32Name> {};
template <>
struct Traits<std::uint64_t> : ScalarTraits<std::uint64_t, Kind::kUint64, kUint64Name> {};
template <>
struct Traits<float> : ScalarTraits<float, Kind::kFloat32, kFloat32Name> {};
template <>
struct Traits<double> : ScalarTraits<double, Kind::kFloat64, kFloat64Name> {};
template <>
struct Traits<std::complex<float>> : ScalarTraits<std::complex<float>, Kind::kComplex64, kComplex64Name> {};
template <>
struct Traits<std::complex<double>> : ScalarTraits<std::complex<double>, Kind::kComplex128, kComplex128Name> {};
template <>
struct Traits<std::string> : ScalarTraits<std::string, Kind::kString, kStringName> {};
template <>
struct Traits<base::Error> : ScalarTraits<base::Error, Kind::kError, kErrorName> {};

// Types named in a component of their own.
template <class T, Kind K>
NativeType NamedBase(std::string_view name, std::string_view component, std::string_view written) {
  NativeType t = Base<T>(K);
  t.name = name;
  t.component = component;
  t.written_name = written;
  return t;
}

template <>
struct Traits<Bytes> {
  static constexpr bool kDescribable = true;
  static NativeType Make() { return NamedBase<Bytes, Kind::kBytes>("", "", "[]uint8"); }
};
template <>
struct Traits<RawJSON> {
  static constexpr bool kDescribable = true;
  static NativeType Make() { return NamedBase<RawJSON, Kind::kRawJSON>("RawMessage", "json", "json.RawMessage"); }
};
template <>
struct Traits<base::Time> {
  static constexpr bool kDescribable = true;
  static NativeType Make() { return NamedBase<base::Time, Kind::kTime>("Time", "time", "time.Time"); }
};
template <>
struct Traits<Any> {
  static constexpr bool kDescribable = true;
  static NativeType Make() { return NamedBase<Any, Kind::kAny>("", "", "interface {}"); }
};

template <class Tag, class T>
struct Traits<Named<Tag, T>> {
  static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Int> ||
                    std::is_same_v<T, Uint>,
                "Named describes scalars: bool, numbers and strings");
  static_assert(std::is_standard_layout_v<Named<Tag, T>>);
  static constexpr bool kDescribable = Traits<T>::kDescribable;
  static NativeType Make() {
    NativeType t = Base<Named<Tag, T>>(TypeOf<T>()->kind);
    t.name = Tag::kName;
    t.component = Tag::kComponent;
    t.written_name = Written(Tag::kComponent, Tag::kName);
    return t;
  }
};

template <class T>
struct Traits<std::vector<T>> {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no element storage; use another element type");
  static constexpr bool kDescribable = Describable<T>;
  using V = std::vector<T>;
  static NativeType Make() {
    NativeType t = Base<V>(Kind::kList);
    t.elem = TypeOf<T>();
    t.written_name = "[]" + t.elem->written_name;
    t.list.size = [](const void* l) { return static_cast<const V*>(l)->size(); };
    t.list.data = [](void* l) -> void* { return static_cast<V*>(l)->data(); };
    t.list.resize = [](void* l, std::size_t n) { static_cast<V*>(l)->resize(n); };
    t.list.clear = [](void* l) { static_cast<V*>(l)->clear(); };
    // A list decoded element by element would otherwise regrow (and move
    // every element) at 1, 2, 4 ...; the first element reserves room for
    // a few more, as many as fit in about 256 bytes.
    t.list.append = [](void* l) -> void* {
      V& v = *static_cast<V*>(l);
      if (v.capacity() == 0) v.reserve(std::clamp<std::size_t>(256 / sizeof(T), 1, 8));
      return &v.emplace_back();
    };
    return t;
  }
};

template <class T, std::size_t N>
struct Traits<std::array<T, N>> {
  static constexpr bool kDescribable = Describable<T>;
  using A = std::array<T, N>;
  static NativeType Make() {
    NativeType t = Base<A>(Kind::kArray);
    t.elem = TypeOf<T>();
    t.length = N;
    t.written_name = fmt::format("[{}]{}", N, t.elem->written_name);
    t.list.size = [](const void*) { return N; };
    t.list.data = [](void* l) -> void* { return static_cast<A*>(l)->data(); };
    return t;
  }
};

template <class M>
void FillMapOps(NativeType& t) {
  t.map.size = [](const void* m) { return static_cast<const M*>(m)->size(); };
  t.map.for_each = [](const void* m, MapVisitor visit, void* ctx) {
    for (const auto& [k, v] : *static_cast<const M*>(m)) {
      if (!visit(ctx, &k, &v)) return;
    }
  };
  t.map.clear = [](void* m) { static_cast<M*>(m)->clear(); };
  t.map.emplace = [](void* m, void* key) -> void* {
    return &static_cast<M*>(m)->try_emplace(std::move(*static_cast<typename M::key_type*>(key))).first->second;
  };
  t.map.find = [](const void* m, const void* key) -> const void* {
    const M& map = *static_cast<const M*>(m);
    auto it = map.find(*static_cast<const typename M::key_type*>(key));
    return it == map.end() ? nullptr : &it->second;
  };
}

template <class K, class V, class C, class A>
struct Traits<std::map<K, V, C, A>> {
  static constexpr bool kDescribable = Describable<K> && Describable<V>;
  using M = std::map<K, V, C, A>;
  static NativeType Make() {
    NativeType t = Base<M>(Kind::kMap);
    t.key = TypeOf<K>();
    t.elem = TypeOf<V>();
    t.written_name = "map[" + t.key->written_name + "]" + t.elem->written_name;
    FillMapOps<M>(t);
    return t;
  }
};

template <class R, class P>
NativeType MakeRef(std::string written_prefix = "*") {
  NativeType t = Base<R>(Kind::kPointer);
  t.elem = TypeOf<P>();
  t.written_name = written_prefix + t.elem->written_name;
  return t;
}

template <class T>
struct Traits<std::optional<T>> {
  static constexpr bool kDescribable = Describable<T>;
  using R = std::optional<T>;
  static NativeType Make() {
    NativeType t = MakeRef<R, T>();
    t.ref.is_null = [](const void* r) { return !static_cast<const R*>(r)->has_value(); };
    t.ref.get = [](const void* r) -> void* {
      auto* o = const_cast<R*>(static_cast<const R*>(r));
      return o->has_value() ? &**o : nullptr;
    };
    t.ref.make = [](void* r) -> void* {
      auto* o = static_cast<R*>(r);
      if (!o->has_value()) o->emplace();
      return &**o;
    };
    t.ref.reset = [](void* r) { static_cast<R*>(r)->reset(); };
    return t;
  }
};

template <class T>
struct Traits<std::shared_ptr<T>> {
  static constexpr bool kDescribable = Describable<T>;
  using R = std::shared_ptr<T>;
  static NativeType Make() {
    NativeType t = MakeRef<R, T>();
    t.ref.is_null = [](const void* r) { return *static_cast<const R*>(r) == nullptr; };
    t.ref.get = [](const void* r) -> void* {
      return const_cast<std::remove_const_t<T>*>(static_cast<const R*>(r)->get());
    };
    t.ref.make = [](void* r) -> void* {
      auto* o = static_cast<R*>(r);
      if (*o == nullptr) *o = std::make_shared<T>();
      return const_cast<std::remove_const_t<T>*>(o->get());
    };
    t.ref.reset = [](void* r) { static_cast<R*>(r)->reset(); };
    return t;
  }
};

template <class T>
struct Traits<Box<T>> {
  static constexpr bool kDescribable = Describable<T>;
  using R = Box<T>;
  static NativeType Make() {
    NativeType t = MakeRef<R, T>();
    t.ref.is_null = [](const void* r) { return !*static_cast<const R*>(r); };
    t.ref.get = [](const void* r) -> void* { return static_cast<const R*>(r)->get(); };
    t.ref.make = [](void* r) -> void* {
      auto* o = static_cast<R*>(r);
      if (!*o) o->emplace();
      return o->get();
    };
    t.ref.reset = [](void* r) { static_cast<R*>(r)->reset(); };
    return t;
  }
};

// Records described with ZARVO_RECORD.
template <class R>
const RecordInfo& RecordThunk() {
  return ZarvoRecordInfo(static_cast<const R*>(nullptr));
}

template <class R>
NativeType MakeRecord() {
  const RecordHead head = ZarvoRecordHead(static_cast<const R*>(nullptr));
  NativeType t = Base<R>(Kind::kRecord);
  t.name = head.name;
  t.component = head.component;
  t.written_name = Written(head.component, head.name);
  t.record = &RecordThunk<R>;
  return t;
}

// Entry<K, V>: a record of the schema component with the fields Key and Value.
ZARVO_OFFSETOF_BEGIN
template <class K, class V>
const RecordInfo& EntryRecord() {
  using E = Entry<K, V>;
  static const RecordInfo info = BuildRecordInfo({
      FieldSpec{"Key", "", &TypeOf<K>, offsetof(E, key), false},
      FieldSpec{"Value", "", &TypeOf<V>, offsetof(E, value), false},
  });
  return info;
}
ZARVO_OFFSETOF_END

template <class K, class V>
struct Traits<Entry<K, V>> {
  static constexpr bool kDescribable = Describable<K> && Describable<V>;
  static NativeType Make() {
    NativeType t = Base<Entry<K, V>>(Kind::kRecord);
    t.name = "Entry[" + TypeOf<K>()->written_name + "," + TypeOf<V>()->written_name + "]";
    t.component = "schema";
    t.written_name = Written(t.component, t.name);
    t.record = &EntryRecord<K, V>;
    return t;
  }
};

template <class M>
NativeType MakeOrderedMap(std::string_view template_name) {
  using K = typename M::EntryType;
  using Key = decltype(K::key);
  using Val = decltype(K::value);
  NativeType t = Base<M>(Kind::kOrderedMap);
  t.key = TypeOf<Key>();
  t.elem = TypeOf<Val>();
  t.name = std::string(template_name) + "[" + t.key->written_name + "," + t.elem->written_name + "]";
  t.component = "schema";
  t.written_name = Written(t.component, t.name);
  t.entries = SignatureOf<std::vector<K>()>();
  t.map.size = [](const void* m) { return static_cast<const M*>(m)->Len(); };
  t.map.for_each = [](const void* m, MapVisitor visit, void* ctx) {
    for (const auto& e : *static_cast<const M*>(m)) {
      if (!visit(ctx, &e.key, &e.value)) return;
    }
  };
  t.map.clear = [](void* m) { static_cast<M*>(m)->Clear(); };
  t.map.emplace = [](void* m, void* key) -> void* { return &static_cast<M*>(m)->Ref(*static_cast<Key*>(key)); };
  t.map.find = [](const void* m, const void* key) -> const void* {
    return static_cast<const M*>(m)->Get(*static_cast<const Key*>(key));
  };
  return t;
}

template <class K, class V>
struct Traits<OrderedMap<K, V>> {
  static constexpr bool kDescribable = Describable<K> && Describable<V>;
  static NativeType Make() { return MakeOrderedMap<OrderedMap<K, V>>("OrderedMap"); }
};

template <class K, class V>
struct Traits<SortedOrderedMap<K, V>> {
  static constexpr bool kDescribable = Describable<K> && Describable<V>;
  static NativeType Make() { return MakeOrderedMap<SortedOrderedMap<K, V>>("SortedOrderedMap"); }
};

// Function signatures.
template <class R>
struct Results {
  static void Add(std::vector<const NativeType*>& out) { out.push_back(TypeOf<R>()); }
};
template <>
struct Results<void> {
  static void Add(std::vector<const NativeType*>&) {}
};
template <>
struct Results<base::Status> {
  static void Add(std::vector<const NativeType*>& out) { out.push_back(TypeOf<base::Error>()); }
};
template <class T>
struct Results<base::Result<T>> {
  static void Add(std::vector<const NativeType*>& out) {
    out.push_back(TypeOf<T>());
    out.push_back(TypeOf<base::Error>());
  }
};
template <class... T>
struct Results<std::tuple<T...>> {
  static void Add(std::vector<const NativeType*>& out) { (out.push_back(TypeOf<T>()), ...); }
};

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
  static constexpr bool kDescribable = (Describable<A> && ...);
  static constexpr bool kVariadic = false;
  using Ret = R;
  static void Params(std::vector<const NativeType*>& out) { (out.push_back(TypeOf<A>()), ...); }
};
template <class R, class... A>
struct Signature<R(A..., ...)> : Signature<R(A...)> {
  static constexpr bool kVariadic = true;
};
template <class R, class... A>
struct Signature<R(A...) noexcept> : Signature<R(A...)> {};

template <class F>
const FuncSignature* BuildSignature() {
  static const FuncSignature* const sig = [] {
    auto* s = new FuncSignature;
    Signature<F>::Params(s->params);
    Results<typename Signature<F>::Ret>::Add(s->results);
    s->variadic = Signature<F>::kVariadic;
    s->written = FuncWritten(s->params, s->results, s->variadic);
    return s;
  }();
  return sig;
}

template <class F>
struct FuncTraits {
  static constexpr bool kDescribable = Signature<F>::kDescribable;
  static NativeType Make() {
    NativeType t = Base<F*>(Kind::kFunc);
    t.func = BuildSignature<F>();
    t.written_name = t.func->written;
    return t;
  }
};

template <class F>
requires std::is_function_v<F>
struct Traits<F*> : FuncTraits<F> {
};

template <class F>
struct Traits<std::function<F>> : FuncTraits<F> {
  static NativeType Make() {
    NativeType t = Base<std::function<F>>(Kind::kFunc);
    t.func = BuildSignature<F>();
    t.written_name = t.func->written;
    return t;
  }
};

template <class T>
NativeType MakeAny() {
  if constexpr (HasRecord<T>) {
    return MakeRecord<T>();
  } else {
    return Traits<T>::Make();
  }
}

// The description of a record, built from plain values by one function that
// is compiled once (in native_type.cpp) rather than once per record type.
const NativeType* NewRecordType(RecordHead head, std::size_t size, std::size_t align, bool fits_any_inline,
                                const ValueOps& ops, const RecordInfo& (*record)());

template <class T>
inline constexpr ValueOps kValueOpsOf = MakeValueOps<T>();

template <class T>
const NativeType* Build() {
  // Never freed: descriptions are referenced by pointer for the whole run.
  if constexpr (HasRecord<T>) {
    return NewRecordType(ZarvoRecordHead(static_cast<const T*>(nullptr)), sizeof(T), alignof(T), kFitsAnyInline<T>,
                         kValueOpsOf<T>, &RecordThunk<T>);
  } else {
    return new NativeType(MakeAny<T>());
  }
}

}  // namespace detail

template <class F>
const FuncSignature* SignatureOf() {
  return detail::BuildSignature<F>();
}

inline const NativeType* ErrorType() { return TypeOf<base::Error>(); }

// ---------------------------------------------------------------------------
// Any: a dynamic value

// Holds nothing (nil) or one value of any described type. Copies are deep;
// values up to kInlineSize bytes live inside the Any, larger ones on the heap.
// A moved-from Any is nil.
class Any {
 public:
  static constexpr std::size_t kInlineSize = kAnyInlineSize;

  Any() noexcept = default;
  Any(std::nullptr_t) noexcept {}  // NOLINT
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Any> && Describable<T>) Any(T&& v) {  // NOLINT: implicit by design
    Emplace<std::remove_cvref_t<T>>(std::forward<T>(v));
  }
  Any(const char* s) : Any(std::string(s)) {}       // NOLINT
  Any(std::string_view s) : Any(std::string(s)) {}  // NOLINT
  // A copy of *value, whose type is t (t may be null: nil).
  Any(const NativeType* t, const void* value);

  Any(const Any& o);
  // Most Anys moved and ended on a message's way are nil or hold a plain
  // value: those take no call.
  Any(Any&& o) noexcept {
    if (o.type_ != nullptr) StealFrom(o);
  }
  Any& operator=(const Any& o);
  Any& operator=(Any&& o) noexcept;
  ~Any() {
    if (type_ != nullptr) Reset();
  }

  bool IsNil() const { return type_ == nullptr; }
  const NativeType* Type() const { return type_; }
  // The "%T" name: "int8", "[]interface {}", "map[string]interface {}";
  // "<nil>" for nil.
  std::string_view TypeName() const;

  template <class T>
  bool Is() const {
    return type_ != nullptr && type_ == TypeOf<T>();
  }
  // The held value when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    return Is<T>() ? static_cast<const T*>(Data()) : nullptr;
  }
  template <class T>
  T* Get() {
    return Is<T>() ? static_cast<T*>(Data()) : nullptr;
  }
  const void* Data() const { return type_ == nullptr ? nullptr : type_->fits_any_inline ? buf_ : heap_; }
  void* Data() { return type_ == nullptr ? nullptr : type_->fits_any_inline ? buf_ : heap_; }

  // Replaces the value with the zero value of t (nil for null t); returns it.
  void* Emplace(const NativeType* t);
  // Replaces the value with T(args...).
  template <class T, class... A>
  T& Emplace(A&&... args) {
    Reset();
    const NativeType* t = TypeOf<T>();
    void* p = Allocate(t);
    T* v = ::new (p) T(std::forward<A>(args)...);
    type_ = t;
    return *v;
  }
  void Reset() noexcept;

 private:
  void* Allocate(const NativeType* t);
  void StealFrom(Any& o) noexcept;

  const NativeType* type_ = nullptr;
  union {
    alignas(8) unsigned char buf_[kInlineSize];
    void* heap_;
  };
};

// ---------------------------------------------------------------------------
// Record description macros

// Describes the record `Type` (written name "component.Type"); place it right
// after the struct, in the struct's namespace. Fields are listed in
// declaration order with ZARVO_FIELD / ZARVO_EMBED.
#define ZARVO_RECORD(Type, component, ...) ZARVO_RECORD_AS(Type, #Type, component, __VA_ARGS__)

// As ZARVO_RECORD, with a record name other than the C++ type name.
#define ZARVO_RECORD_AS(Type, type_name, component, ...)                                                     \
  [[maybe_unused]] inline ::zarvo::schema::detail::RecordHead ZarvoRecordHead(const Type*) {                 \
    return {type_name, component};                                                                           \
  }                                                                                                          \
  ZARVO_OFFSETOF_BEGIN                                                                                       \
  [[maybe_unused]] inline const ::zarvo::schema::RecordInfo& ZarvoRecordInfo(const Type*) {                  \
    using ZarvoSelf [[maybe_unused]] = Type;                                                                 \
    static const ::zarvo::schema::RecordInfo info = ::zarvo::schema::detail::BuildRecordInfo({__VA_ARGS__}); \
    return info;                                                                                             \
  }                                                                                                          \
  ZARVO_OFFSETOF_END                                                                                         \
  static_assert(true)

// The same description split in two, for records whose header many sources
// include (the generated catalogue): the header declares the description
// next to the struct with ZARVO_RECORD_DECLARE(Type), and exactly one source
// defines it, in the struct's namespace, with ZARVO_RECORD_DEFINE (same
// arguments as ZARVO_RECORD). Including the header then costs two function
// declarations; the fields' descriptions are compiled once, in that source.
#define ZARVO_RECORD_DECLARE(Type)                                  \
  ::zarvo::schema::detail::RecordHead ZarvoRecordHead(const Type*); \
  const ::zarvo::schema::RecordInfo& ZarvoRecordInfo(const Type*)

#define ZARVO_RECORD_DEFINE(Type, component, ...) ZARVO_RECORD_DEFINE_AS(Type, #Type, component, __VA_ARGS__)

// As ZARVO_RECORD_DEFINE, with a record name other than the C++ type name.
#define ZARVO_RECORD_DEFINE_AS(Type, type_name, component, ...)                                              \
  ::zarvo::schema::detail::RecordHead ZarvoRecordHead(const Type*) { return {type_name, component}; }        \
  ZARVO_OFFSETOF_BEGIN                                                                                       \
  const ::zarvo::schema::RecordInfo& ZarvoRecordInfo(const Type*) {                                          \
    using ZarvoSelf [[maybe_unused]] = Type;                                                                 \
    static const ::zarvo::schema::RecordInfo info = ::zarvo::schema::detail::BuildRecordInfo({__VA_ARGS__}); \
    return info;                                                                                             \
  }                                                                                                          \
  ZARVO_OFFSETOF_END                                                                                         \
  static_assert(true)

// A field: C++ member, exported name (an upper-case first letter exports it,
// as in Go), and the tag text in Go's struct-tag syntax (may be "").
#define ZARVO_FIELD(member, exported_name, tag)                                                                   \
  ::zarvo::schema::detail::FieldSpec {                                                                            \
    exported_name, tag, &::zarvo::schema::TypeOf<decltype(ZarvoSelf::member)>, offsetof(ZarvoSelf, member), false \
  }

// An anonymous embedded record (or reference to one), named after its type.
#define ZARVO_EMBED(member, tag)                                                                                      \
  ::zarvo::schema::detail::FieldSpec {                                                                                \
    std::string_view{}, tag, &::zarvo::schema::TypeOf<decltype(ZarvoSelf::member)>, offsetof(ZarvoSelf, member), true \
  }

}  // namespace zarvo::schema

template <>
struct fmt::formatter<zarvo::schema::Int> : fmt::formatter<std::int64_t> {
  template <class Ctx>
  auto format(zarvo::schema::Int v, Ctx& ctx) const {
    return fmt::formatter<std::int64_t>::format(v.v, ctx);
  }
};

template <>
struct fmt::formatter<zarvo::schema::Uint> : fmt::formatter<std::uint64_t> {
  template <class Ctx>
  auto format(zarvo::schema::Uint v, Ctx& ctx) const {
    return fmt::formatter<std::uint64_t>::format(v.v, ctx);
  }
};

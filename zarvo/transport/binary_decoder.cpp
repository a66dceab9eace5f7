// The reading half of the binary codec: an untyped decode into dynamic values
// (then shaped by the view's descriptor) and a typed decode that fills a
// described value in place. Both read forward over untrusted input, and both
// charge what they build to a DecodeBudget.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "zarvo/base/error.h"
#include "zarvo/schema/media.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/decode_budget.h"

namespace zarvo::transport {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Status;
using base::Wrapf;
using schema::Any;
using schema::Kind;
using schema::NativeField;
using schema::NativeType;
using schema::RecordInfo;

// The fixed errors live on the heap and are never deleted, so a pointer or reference to one stays
// valid until the process ends. The primitive reads below depend on that, as they return plain
// pointers to them.
const Error& kErrTruncatedHeader = *new Error("binary decode: truncated header");
const Error& kErrInvalidMagic = *new Error("binary decode: invalid magic");
const Error& kErrTrailingBytes = *new Error("binary decode: trailing bytes");
const Error& kErrIntoTrailingBytes = *new Error("binary DecodeInto: trailing bytes");
const Error& kErrIntoNilTarget = *new Error("binary DecodeInto: target must be a non-nil pointer");
const Error& kErrUnexpectedEOF = *new Error("unexpected EOF");
const Error& kErrInvalidVarint = *new Error("invalid varint");
// The text is built once at start-up from kMaxDepth, so the message follows the limit when the
// limit changes.
const Error& kErrMaxDepth = *new Error(fmt::format("nesting depth exceeds {}", kMaxDepth));

namespace {

constexpr std::string_view kFmtLegacyVersion = "binary decode: unsupported legacy wire version {} (want {})";
constexpr std::string_view kFmtVersion = "binary decode: unsupported wire version {} (want {})";
constexpr std::string_view kFmtDecode = "binary decode: {}";
constexpr std::string_view kFmtDecodeInto = "binary DecodeInto: {}";
constexpr std::string_view kFmtInvalidTag = "invalid tag 0x{:02x}";
// Key made for a field that the wire identifies by index alone: index 3 becomes "field_3".
constexpr std::string_view kFmtFieldKey = "field_{}";

// Typed decode failures; the first placeholder is always the path.
constexpr std::string_view kFmtAt = "{}: {}";
constexpr std::string_view kFmtReadSchemaID = "{}: read schema id: {}";
constexpr std::string_view kFmtReadFieldCount = "{}: read field count: {}";
constexpr std::string_view kFmtAtField = "{}.field[{}]: {}";
constexpr std::string_view kFmtAtKey = "{}.key[{}]: {}";
constexpr std::string_view kFmtWantBool = "{}: expected TAG_BOOL, got 0x{:02x}";
constexpr std::string_view kFmtWantInt = "{}: expected int tag, got 0x{:02x}";
constexpr std::string_view kFmtWantUint = "{}: expected uint tag, got 0x{:02x}";
constexpr std::string_view kFmtWantFloat = "{}: expected TAG_FLOAT64(0x06), got 0x{:02x}";
constexpr std::string_view kFmtWantString = "{}: expected TAG_STRING(0x07), got 0x{:02x}";
constexpr std::string_view kFmtWantBytes = "{}: expected TAG_BYTES(0x08) for []byte, got 0x{:02x}";
constexpr std::string_view kFmtWantSlice = "{}: expected TAG_ARRAY(0x09) or TAG_ENTRYSEQ(0x0B) for slice, got 0x{:02x}";
constexpr std::string_view kFmtWantMap = "{}: expected TAG_MAP(0x0A) for map, got 0x{:02x}";
constexpr std::string_view kFmtWantOrderedMap =
    "{}: expected TAG_ENTRYSEQ(0x0B) or TAG_MAP(0x0A) for ordered map, got 0x{:02x}";
constexpr std::string_view kFmtWantStruct = "{}: expected TAG_MAP(0x0A) or TAG_STRUCT(0x0C) for struct, got 0x{:02x}";
constexpr std::string_view kFmtUnsupportedTarget = "{}: unsupported target kind {}";
constexpr std::string_view kFmtUnsupportedMapKey = "{}: unsupported map key kind {}";
constexpr std::string_view kFmtEntryShape = "{}: entry sequence target element must have Key and Value fields, got {}";
constexpr std::string_view kFmtSchemaMismatch = "{}: schema mismatch: wire schemaID={}, expected ClassID={}";
// The last placeholder is the field count minus one, so a record without fields reports a maximum
// of -1.
constexpr std::string_view kFmtIndexRange = "{}.field[{}]: field index {} out of range (max {})";

// Canonicalisation failures: cause text, then the Expected text.
constexpr std::string_view kFmtExpectedType = "binary decode: expected {}, got {}";
// These texts are used twice for a failure: inside the message and as the separate expected type
// handed to DecodeErrorWithTypes.
constexpr char kWantArray[] = "array";
constexpr char kWantMapOrEntries[] = "map or entry sequence";
constexpr char kWantStructMap[] = "struct map";
constexpr char kWantMediaMap[] = "media map";
constexpr char kWantMedia[] = "media";
constexpr char kMediaInvalid[] = "invalid";
constexpr char kWantIntScalar[] = "int-compatible scalar";
constexpr char kWantFloatScalar[] = "float-compatible scalar";
constexpr char kWantBool[] = "bool";
constexpr char kWantBytes[] = "bytes";
constexpr char kWantString[] = "string";

// ---------------------------------------------------------------------------
// Paths: a chain of frames on the stack, rendered only when a failure needs
// the text (".items[2].name").

struct Path {
  // A frame borrows its parent and its name. The parent must outlive it, and the name is a view
  // into the input, a field description or a literal, so adding a step copies no text.
  enum Step : std::uint8_t { kRoot, kField, kIndex, kKey };
  const Path* parent = nullptr;
  Step step = kRoot;
  std::string_view name;  // kField, kKey
  std::uint64_t index = 0;

  // The new frame points at this one, so call these on a named Path that lives through the nested
  // decode, not on a temporary.
  Path Field(std::string_view n) const { return {this, kField, n, 0}; }
  Path Index(std::uint64_t i) const { return {this, kIndex, {}, i}; }
  Path Key(std::string_view k) const { return {this, kKey, k, 0}; }
};

// Recurses to the root first, so the steps come out from the outermost to the innermost although
// the links run the other way. The root itself adds nothing.
void AppendPath(const Path* p, std::string& out) {
  if (p == nullptr || p->step == Path::kRoot) return;
  AppendPath(p->parent, out);
  switch (p->step) {
    case Path::kField:
      out.push_back('.');
      out.append(p->name);
      break;
    case Path::kIndex: fmt::format_to(std::back_inserter(out), "[{}]", p->index); break;
    case Path::kKey:
      out.push_back('[');
      out.append(p->name);
      out.push_back(']');
      break;
    case Path::kRoot: break;
  }
}

// A failure at the root renders as an empty path, so its message starts with the ": " of the
// format.
std::string Render(const Path* p) {
  std::string out;
  AppendPath(p, out);
  return out;
}

// Reached only once a read has failed, so a successful decode formats no path text.
Error At(const Path* path, const Error& cause) { return Wrapf(cause, kFmtAt, Render(path), cause); }

// ---------------------------------------------------------------------------
// Records: fields looked up by wire name through the wire order, which is
// sorted by that name.

// `next` is where the previous field was found plus one: writers send fields
// in this same order, so the guess usually hits without a search.
const NativeField* FindWireField(const RecordInfo& info, std::string_view name, std::size_t& next) {
  // The guess is skipped once the last field has been matched, when `next` equals the size of the
  // order.
  if (next < info.wire_order.size()) {
    // wire_order holds positions in info.fields, so reaching a field takes two lookups.
    const NativeField& guess = info.fields[info.wire_order[next]];
    if (guess.wire_name == name) {
      ++next;
      return &guess;
    }
  }
  // The binary search holds only while wire_order stays sorted by wire_name under the same byte
  // comparison used here.
  auto it = std::lower_bound(info.wire_order.begin(), info.wire_order.end(), name,
                             [&info](std::uint32_t i, std::string_view n) { return info.fields[i].wire_name < n; });
  if (it == info.wire_order.end() || info.fields[*it].wire_name != name) return nullptr;
  // Moves the guess to just behind the field found. With fields a, b, c, d and a writer that
  // leaves out b, the guess for c fails, the search finds position 2, `next` becomes 3 and d hits
  // again. An unknown name returns earlier and leaves `next` alone, so it does not spoil the
  // following guess.
  next = static_cast<std::size_t>(it - info.wire_order.begin()) + 1;
  return &info.fields[*it];
}

// Storage of integers of every width.
void StoreSigned(Kind k, void* p, std::int64_t v) {
  // There is no range check: a narrower kind keeps the low bits, so 300 stored as kInt8 becomes
  // 44. The kind must match the real width at p, because it decides how many bytes are written.
  switch (k) {
    case Kind::kInt8: *static_cast<std::int8_t*>(p) = static_cast<std::int8_t>(v); break;
    case Kind::kInt16: *static_cast<std::int16_t*>(p) = static_cast<std::int16_t>(v); break;
    case Kind::kInt32: *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(v); break;
    default: *static_cast<std::int64_t*>(p) = v; break;  // kInt, kInt64
  }
}

// The unsigned twin of StoreSigned, with the same low-bits rule: 300 stored as kUint8 becomes 44.
void StoreUnsigned(Kind k, void* p, std::uint64_t v) {
  switch (k) {
    case Kind::kUint8: *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(v); break;
    case Kind::kUint16: *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(v); break;
    case Kind::kUint32: *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(v); break;
    default: *static_cast<std::uint64_t*>(p) = v; break;  // kUint, kUint64
  }
}

// ---------------------------------------------------------------------------
// Containers built aside

// A zero value of a container type, built beside the target so that a
// decode that fails half-way leaves the target as it was: the new value
// replaces the target only through Commit. Lists, maps and ordered maps fit
// the inline room; anything larger goes to the heap.
class Fresh {
 public:
  // Members are initialised in declaration order, and the address of room_ is what p_ takes when
  // the type fits. The value is constructed at once, so get() gives a usable empty value.
  explicit Fresh(const NativeType* t) : t_(t), p_(Fits(t) ? static_cast<void*>(room_) : Allocate(t)) {
    t_->ops.construct(p_);
  }
  // Runs after Commit as well, because a moved-from value must still be destroyed. On an early
  // return it discards whatever was built so far.
  ~Fresh() {
    t_->ops.destroy(p_);
    // The aligned form of delete must match the aligned form of new in Allocate, with the same
    // alignment.
    if (p_ != room_) ::operator delete(p_, std::align_val_t(t_->align));
  }
  // A copy could hold a p_ into the other object's room_, or free the same heap block twice.
  Fresh(const Fresh&) = delete;
  Fresh& operator=(const Fresh&) = delete;

  void* get() const { return p_; }
  // Moves the built value into `target`, replacing what it held.
  void Commit(void* target) { t_->ops.move_assign(target, p_); }

 private:
  static constexpr std::size_t kRoom = 96;
  // The alignment test matters by itself: room_ is aligned to max_align_t only, so a small type
  // with a stricter alignment still goes to the heap.
  static bool Fits(const NativeType* t) { return t->size <= kRoom && t->align <= alignof(std::max_align_t); }
  static void* Allocate(const NativeType* t) { return ::operator new(t->size, std::align_val_t(t->align)); }

  const NativeType* t_;
  alignas(std::max_align_t) unsigned char room_[kRoom];
  void* p_;
};

// ---------------------------------------------------------------------------
// The reader

class Decoder {
 public:
  // Keeps raw pointers into `in`, so the input must outlive the decoder. The budget belongs to one
  // decoder and is spent across all nested values.
  Decoder(std::string_view in, std::uint64_t class_id, std::size_t budget)
      : p_(reinterpret_cast<const std::uint8_t*>(in.data())),
        end_(p_ + in.size()),
        class_id_(class_id),
        budget_(budget) {}

  bool AtEnd() const { return p_ == end_; }

  // Untyped decode of one tagged value into *out; with a null out the value
  // is read and checked but dropped.
  Status Value(Any* out, const Path* path);
  // Typed decode of one tagged value into the value p of type t.
  Status Into(const NativeType* t, void* p, const Path* path);

 private:
  // Cannot go negative, because each read checks the space left before it moves p_.
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Primitive reads: null on success, else the fixed error; the position
  // moves only on success.
  const Error* ReadByte(std::uint8_t& b) {
    if (p_ == end_) return &kErrUnexpectedEOF;
    b = *p_++;
    return nullptr;
  }
  // Seven bits per byte, lowest group first, with the top bit set while more bytes follow. AC 02
  // gives 44 from the first byte plus 2 << 7 = 256, so 300.
  const Error* ReadUvarint(std::uint64_t& v) {
    // Values below 128 take one byte and skip the loop.
    if (p_ != end_ && *p_ < 0x80) {
      v = *p_++;
      return nullptr;
    }
    std::uint64_t x = 0;
    unsigned shift = 0;
    // The loop advances a copy, so a varint that is cut short or too long leaves p_ where it was.
    const std::uint8_t* q = p_;
    for (int i = 0;; ++i) {
      // The end of input is tested before the length limit: ten continuation bytes that end the
      // input report an unexpected EOF, while an eleventh byte behind them makes it an invalid
      // varint.
      if (q == end_) return &kErrUnexpectedEOF;
      if (i == 10) return &kErrInvalidVarint;
      const std::uint8_t b = *q++;
      if (b < 0x80) {
        // The tenth byte is shifted by 63, so just its lowest bit fits in 64 bits. A larger value
        // would lose bits silently.
        if (i == 9 && b > 1) return &kErrInvalidVarint;
        v = x | std::uint64_t{b} << shift;
        p_ = q;
        return nullptr;
      }
      x |= std::uint64_t{b & 0x7Fu} << shift;
      shift += 7;
    }
  }
  // Big-endian: 00 00 01 2C reads as 300. Each byte is widened before the shift, so the top one is
  // not shifted into the sign bit of an int.
  const Error* ReadUint32(std::uint32_t& v) {
    if (Remaining() < 4) return &kErrUnexpectedEOF;
    v = std::uint32_t{p_[0]} << 24 | std::uint32_t{p_[1]} << 16 | std::uint32_t{p_[2]} << 8 | std::uint32_t{p_[3]};
    p_ += 4;
    return nullptr;
  }
  const Error* ReadUint64(std::uint64_t& v) {
    if (Remaining() < 8) return &kErrUnexpectedEOF;
    std::uint64_t x = 0;
    // Each step pushes the earlier bytes up by eight, so the first byte on the wire ends as the
    // most significant.
    for (int i = 0; i < 8; ++i) x = x << 8 | p_[i];
    v = x;
    p_ += 8;
    return nullptr;
  }
  // A varint length and that many bytes, viewed in place (callers copy).
  const Error* ReadString(std::string_view& s) {
    // ReadUvarint moves the position when it succeeds, so the start is kept to undo that when the
    // bytes themselves are cut off.
    const std::uint8_t* start = p_;
    std::uint64_t n = 0;
    if (const Error* e = ReadUvarint(n)) return e;
    // Compared as 64-bit values before any narrowing or pointer arithmetic, so a huge length
    // cannot wrap round or carry p_ past the end.
    if (n > Remaining()) {
      p_ = start;
      return &kErrUnexpectedEOF;
    }
    s = {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n)};
    p_ += n;
    return nullptr;
  }

  // Counts one level of nesting for as long as it lives.
  struct Nest {
    // Because the destructor lowers the count, each early return from a container restores the
    // depth. The object must therefore be a named local, not a temporary.
    explicit Nest(int& d) : depth(d) { ++depth; }
    ~Nest() { --depth; }
    int& depth;
  };

  // Charges what is about to be built; the failure names the place.
  Status Charge(std::uint64_t count, std::size_t size, const Path* path) {
    // Call this before building, except where only the insertion shows whether something new was
    // made, as in the maps.
    if (budget_.Take(count, size)) return {};
    return Fail(At(path, budget_.Exceeded()));
  }
  // The untyped decode names no place, as its other failures do not.
  Status ChargeUntyped(std::uint64_t count, std::size_t size) {
    if (budget_.Take(count, size)) return {};
    return Fail(budget_.Exceeded());
  }

  Status Tagged(std::uint8_t tag, Any* out, const Path* path);
  Status UntypedStruct(Any* out, const Path* path);

  // These start with the tag already consumed and p_ on the byte after it. Hooked steps back over
  // the tag, and FieldsByName starts after the field count as well.
  Status TagInto(std::uint8_t tag, const NativeType* t, void* p, const Path* path);
  Status Hooked(const schema::CodecHooks* hooks, void* p, const Path* path);
  Status ArrayIntoSlice(const NativeType* t, void* p, const Path* path);
  Status BytesIntoSlice(const NativeType* t, void* p, const Path* path);
  Status EntrySeqIntoSlice(const NativeType* t, void* p, const Path* path);
  Status MapIntoMap(const NativeType* t, void* p, const Path* path);
  Status IntoOrderedMap(std::uint8_t tag, const NativeType* t, void* p, const Path* path);
  Status MapIntoStruct(const NativeType* t, void* p, const Path* path);
  Status StructByIndex(const NativeType* t, void* p, const Path* path);
  Status FieldsByName(const RecordInfo& info, std::uint64_t n, void* p, const Path* path);

  // Charges a list of n declared elements of `size` bytes up front when the
  // input could hold them (each takes at least one byte): such a list either
  // fails or builds them all, so a count past the budget fails at once
  // instead of after building up to it. A count the input cannot hold is
  // charged element by element (*each_element set), so it still fails where
  // the input ends unless the budget runs out first.
  Status ChargeList(std::uint64_t n, std::size_t size, const Path* path, bool* each_element) {
    *each_element = n > Remaining();
    // With 10 bytes left, a count of 10 is charged in one go here, while a count of 1000 returns
    // success uncharged and leaves the charging to the caller's loop.
    if (*each_element) return {};
    return Charge(n, size, path);
  }

  // Room to make ahead for n declared elements. Each takes at least one byte
  // of input, so more than the remaining input can hold would be a lie; the
  // cap keeps a hostile count within a small budget, and longer lists grow
  // as they are read.
  std::size_t Room(std::uint64_t n) const {
    // With 50000 bytes left, a count of 1000000 gives 4096 and a count of 20 gives 20. The result
    // is never above n, so callers end up with no surplus elements.
    return static_cast<std::size_t>(std::min<std::uint64_t>({n, Remaining(), kMaxPresize}));
  }
  static constexpr std::uint64_t kMaxPresize = 4096;

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t class_id_;
  // Shared by the typed and untyped halves: an Any inside a typed record goes on counting from the
  // record's depth.
  int depth_ = 0;
  DecodeBudget budget_;
};

// ---------------------------------------------------------------------------
// Untyped decode

Status Decoder::Value(Any* out, const Path* path) {
  std::uint8_t tag = 0;
  // The error goes out without a place. The path is carried along mainly for UntypedStruct, which
  // does name it.
  if (const Error* e = ReadByte(tag)) return Fail(*e);
  return Tagged(tag, out, path);
}

Status Decoder::Tagged(std::uint8_t tag, Any* out, const Path* path) {
  switch (tag) {
    case TAG_NIL:
      // Nil clears the dynamic value, whereas the typed decode leaves its target untouched on nil.
      if (out) out->Reset();
      return {};
    case TAG_FALSE:
    case TAG_TRUE:
      if (out) out->Emplace<bool>(tag == TAG_TRUE);
      return {};
    case TAG_INT32: {
      // The payload is read before `out` is looked at, so a dropped value is still checked for
      // truncation and the position still moves past it.
      std::uint32_t v = 0;
      if (const Error* e = ReadUint32(v)) return Fail(*e);
      if (out) out->Emplace<std::int32_t>(static_cast<std::int32_t>(v));
      return {};
    }
    case TAG_INT64:
    case TAG_UINT64:
    case TAG_FLOAT64: {
      // The three tags share an eight-byte payload and differ just in how the bits are taken. The
      // double is a bit copy, not a numeric conversion.
      std::uint64_t v = 0;
      if (const Error* e = ReadUint64(v)) return Fail(*e);
      if (out == nullptr) return {};
      if (tag == TAG_INT64) {
        out->Emplace<std::int64_t>(static_cast<std::int64_t>(v));
      } else if (tag == TAG_UINT64) {
        out->Emplace<std::uint64_t>(v);
      } else {
        out->Emplace<double>(std::bit_cast<double>(v));
      }
      return {};
    }
    case TAG_STRING:
    case TAG_BYTES: {
      // A view into the input, so a dropped string costs no allocation.
      std::string_view s;
      if (const Error* e = ReadString(s)) return Fail(*e);
      if (out == nullptr) return {};
      if (tag == TAG_STRING) {
        out->Emplace<std::string>(s);
      } else {
        out->Emplace<schema::Bytes>(s);
      }
      return {};
    }
    case TAG_ARRAY:
    case TAG_ENTRYSEQ: {
      // The level is counted before the test, so exactly kMaxDepth nested containers are accepted
      // and the next one fails. This bounds the recursion, and with it the stack.
      Nest nest(depth_);
      if (depth_ > kMaxDepth) return Fail(kErrMaxDepth);
      std::uint64_t n = 0;
      if (const Error* e = ReadUvarint(n)) return Fail(*e);
      AnyList* list = nullptr;
      // An entry is a list slot holding a map of two members.
      const std::size_t cost = tag == TAG_ARRAY ? kAnySlotCost : kAnySlotCost + kAnyMapCost + 2 * kAnyEntryCost;
      bool each_element = false;
      if (out) {
        const Path root;
        // ChargeList needs a path for its own message, but the untyped decode names no place, so
        // that error is replaced by the plain budget error and the root path is just a filler.
        if (auto st = ChargeList(n, cost, &root, &each_element); !st) return Fail(budget_.Exceeded());
        list = &out->Emplace<AnyList>();
        list->reserve(Room(n));
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        // Charged before the slot is added, so an element that exceeds the budget is not built.
        if (list && each_element) {
          if (auto st = ChargeUntyped(1, cost); !st) return st;
        }
        if (tag == TAG_ARRAY) {
          // The slot pointer is used only until Value returns, so a later emplace_back may move
          // the elements. A null slot makes everything nested below it be dropped too.
          if (auto st = Value(list ? &list->emplace_back() : nullptr, path); !st) return st;
          continue;
        }
        AnyMap* entry = list ? &list->emplace_back().Emplace<AnyMap>() : nullptr;
        // An entry on the wire is two tagged values in a row, key then value, with no tag or names
        // of its own. Both must be read even when the entry is dropped.
        Any key;
        Any value;
        if (auto st = Value(entry ? &key : nullptr, path); !st) return st;
        if (auto st = Value(entry ? &value : nullptr, path); !st) return st;
        if (entry) {
          // A key of any type is kept this way, since it becomes a member value and not a text key
          // of the map.
          entry->emplace("Key", std::move(key));
          entry->emplace("Value", std::move(value));
        }
      }
      return {};
    }
    case TAG_MAP: {
      Nest nest(depth_);
      if (depth_ > kMaxDepth) return Fail(kErrMaxDepth);
      std::uint64_t n = 0;
      if (const Error* e = ReadUvarint(n)) return Fail(*e);
      AnyMap* map = nullptr;
      if (out) {
        // Just the map itself is charged here and the entries follow one by one, so a large
        // declared count fails by budget or by the end of input as it is read.
        if (auto st = ChargeUntyped(1, kAnyMapCost); !st) return st;
        map = &out->Emplace<AnyMap>();
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string_view key;
        if (const Error* e = ReadString(key)) return Fail(*e);
        if (map) {
          // Each entry on the wire is charged, repeated keys included, because this comes before
          // the lookup.
          if (auto st = ChargeUntyped(1, kAnyEntryCost); !st) return st;
        }
        // A repeated key finds its existing slot, which the next Value overwrites, so the last
        // occurrence wins.
        Any* slot = map ? &(*map)[std::string(key)] : nullptr;
        if (auto st = Value(slot, path); !st) return st;
      }
      return {};
    }
    case TAG_STRUCT: return UntypedStruct(out, path);
    // An unknown tag gives no length to skip by, so the decode cannot go on behind it.
    default: return Fail(Errorf(kFmtInvalidTag, tag));
  }
}

// The layout is a schema id, a field count and then the fields. A non-zero id means each field is
// led by its index, and zero means it is led by its name. Both forms end up as a map with text
// keys.
Status Decoder::UntypedStruct(Any* out, const Path* path) {
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(kErrMaxDepth);
  std::uint64_t schema_id = 0;
  std::uint64_t n = 0;
  if (const Error* e = ReadUvarint(schema_id)) return Fail(Wrapf(*e, kFmtReadSchemaID, Render(path), *e));
  if (const Error* e = ReadUvarint(n)) return Fail(Wrapf(*e, kFmtReadFieldCount, Render(path), *e));
  AnyMap* map = nullptr;
  if (out) {
    if (auto st = ChargeUntyped(1, kAnyMapCost); !st) return st;
    map = &out->Emplace<AnyMap>();
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    if (map) {
      if (auto st = ChargeUntyped(1, kAnyEntryCost); !st) return st;
    }
    Any* slot = nullptr;
    if (schema_id != 0) {
      std::uint64_t index = 0;
      if (const Error* e = ReadUvarint(index)) return Fail(Wrapf(*e, kFmtAtField, Render(path), k, *e));
      // No descriptor is at hand to turn the index into a name, so the key is made from the
      // number.
      if (map) slot = &(*map)[fmt::format(kFmtFieldKey, index)];
    } else {
      std::string_view name;
      if (const Error* e = ReadString(name)) return Fail(Wrapf(*e, kFmtAtField, Render(path), k, *e));
      if (map) slot = &(*map)[std::string(name)];
    }
    if (auto st = Value(slot, path); !st) return st;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Typed decode

Status Decoder::Into(const NativeType* t, void* p, const Path* path) {
  std::uint8_t tag = 0;
  if (const Error* e = ReadByte(tag)) return Fail(At(path, *e));
  // Nil leaves the target as it is. A list element or a new map entry therefore keeps its zero
  // value, and a record field keeps what it held before the decode.
  if (tag == TAG_NIL) return {};
  return TagInto(tag, t, p, path);
}

Status Decoder::Hooked(const schema::CodecHooks* hooks, void* p, const Path* path) {
  // The hook reads the whole tagged value, tag included.
  --p_;
  // Stepping back one byte reaches the tag even through pointers, because following a pointer
  // consumes no input.
  std::string_view in(reinterpret_cast<const char*>(p_), Remaining());
  const std::size_t before = in.size();
  if (auto st = hooks->read_binary(p, in); !st) return Fail(At(path, st.error()));
  // The hook reports what it consumed by shortening `in`: 20 bytes before and 12 after moves the
  // position by 8. The min makes the step zero if `in` comes back longer, where the subtraction
  // would otherwise wrap.
  p_ += before - std::min(before, in.size());
  return {};
}

Status Decoder::TagInto(std::uint8_t tag, const NativeType* t, void* p, const Path* path) {
  // Looked at before the kind, so a type's own reader replaces the built-in handling. Since
  // pointers recurse through here, it is looked up again for the pointee. Nil values do not get
  // this far, as Into returns first.
  if (const schema::CodecHooks* h = t->Hooks(); h != nullptr && h->read_binary != nullptr) {
    return Hooked(h, p, path);
  }
  const Kind k = t->kind;
  switch (k) {
    case Kind::kPointer:
      // Only a null pointer is charged, since that is when a pointee has to be made.
      if (t->ref.is_null(p)) {
        if (auto st = Charge(1, t->elem->size, path); !st) return st;
      }
      // The same tag is passed on: a pointer has no form of its own on the wire and adds no
      // nesting level.
      return TagInto(tag, t->elem, t->ref.make(p), path);

    case Kind::kBool:
      if (tag != TAG_FALSE && tag != TAG_TRUE) return Fail(Errorf(kFmtWantBool, Render(path), tag));
      *static_cast<bool*>(p) = tag == TAG_TRUE;
      return {};

    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      std::int64_t v = 0;
      if (tag == TAG_INT32) {
        std::uint32_t x = 0;
        if (const Error* e = ReadUint32(x)) return Fail(At(path, *e));
        // The cast to a signed 32-bit value comes before the widening so that the sign carries
        // over: FF FF FF FE gives -2, not 4294967294.
        v = static_cast<std::int32_t>(x);
      } else if (tag == TAG_INT64 || tag == TAG_UINT64) {
        std::uint64_t x = 0;
        if (const Error* e = ReadUint64(x)) return Fail(At(path, *e));
        // An unsigned value above the signed maximum keeps its bits and turns negative.
        v = static_cast<std::int64_t>(x);
      } else {
        return Fail(Errorf(kFmtWantInt, Render(path), tag));
      }
      StoreSigned(k, p, v);
      return {};
    }

    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      std::uint64_t v = 0;
      // TAG_INT64 is refused here, while the signed kinds above accept both 64-bit tags.
      if (tag == TAG_INT32) {
        std::uint32_t x = 0;
        if (const Error* e = ReadUint32(x)) return Fail(At(path, *e));
        // Widened without sign extension, so FF FF FF FF is stored as 4294967295 even in a 64-bit
        // target.
        v = x;
      } else if (tag == TAG_UINT64) {
        if (const Error* e = ReadUint64(v)) return Fail(At(path, *e));
      } else {
        return Fail(Errorf(kFmtWantUint, Render(path), tag));
      }
      StoreUnsigned(k, p, v);
      return {};
    }

    case Kind::kFloat32:
    case Kind::kFloat64: {
      // Integer tags are refused. Turning integers into floats is done just for untyped results,
      // in CanonicalizeScalar.
      if (tag != TAG_FLOAT64) return Fail(Errorf(kFmtWantFloat, Render(path), tag));
      std::uint64_t x = 0;
      if (const Error* e = ReadUint64(x)) return Fail(At(path, *e));
      const double v = std::bit_cast<double>(x);
      if (k == Kind::kFloat32) {
        *static_cast<float*>(p) = static_cast<float>(v);
      } else {
        *static_cast<double*>(p) = v;
      }
      return {};
    }

    case Kind::kString:
    case Kind::kTime:
    case Kind::kRawJSON: {
      // Raw JSON written as bytes by other peers is taken as well.
      if (tag != TAG_STRING && !(k == Kind::kRawJSON && tag == TAG_BYTES)) {
        return Fail(Errorf(kFmtWantString, Render(path), tag));
      }
      // The view covers input bytes, and assign copies them, so the target does not depend on the
      // input afterwards.
      std::string_view s;
      if (const Error* e = ReadString(s)) return Fail(At(path, *e));
      if (k == Kind::kString) {
        static_cast<std::string*>(p)->assign(s);
      } else if (k == Kind::kRawJSON) {
        static_cast<schema::RawJSON*>(p)->text().assign(s);
      } else {
        // Parsed into a separate result first, so a text that is not a valid time leaves the
        // target unchanged.
        auto parsed = base::Time::ParseRFC3339(s);
        if (!parsed) return Fail(At(path, parsed.error()));
        *static_cast<base::Time*>(p) = *parsed;
      }
      return {};
    }

    case Kind::kBytes: {
      // Text is not accepted for bytes: the string tag fails here.
      if (tag != TAG_BYTES) return Fail(Errorf(kFmtWantBytes, Render(path), tag));
      std::string_view s;
      if (const Error* e = ReadString(s)) return Fail(At(path, *e));
      static_cast<schema::Bytes*>(p)->str().assign(s);
      return {};
    }

    case Kind::kList:
      // A list of uint8 travels as one block of bytes, so even TAG_ARRAY is refused for it. The
      // block is copied in one go instead of element by element.
      if (t->elem->kind == Kind::kUint8) {
        if (tag != TAG_BYTES) return Fail(Errorf(kFmtWantBytes, Render(path), tag));
        return BytesIntoSlice(t, p, path);
      }
      if (tag == TAG_ARRAY) return ArrayIntoSlice(t, p, path);
      if (tag == TAG_ENTRYSEQ) return EntrySeqIntoSlice(t, p, path);
      return Fail(Errorf(kFmtWantSlice, Render(path), tag));

    case Kind::kMap:
      if (tag != TAG_MAP) return Fail(Errorf(kFmtWantMap, Render(path), tag));
      return MapIntoMap(t, p, path);

    case Kind::kOrderedMap: return IntoOrderedMap(tag, t, p, path);

    case Kind::kRecord:
      // A map brings its fields by name; a struct brings a schema id first, which decides between
      // names and indexes.
      if (tag == TAG_MAP) return MapIntoStruct(t, p, path);
      if (tag == TAG_STRUCT) return StructByIndex(t, p, path);
      return Fail(Errorf(kFmtWantStruct, Render(path), tag));

    case Kind::kAny:
      // The rest of this value is built by the untyped decode, on the same depth count and budget.
      if (auto st = Tagged(tag, static_cast<Any*>(p), path); !st) return Fail(At(path, st.error()));
      return {};

    default: return Fail(Errorf(kFmtUnsupportedTarget, Render(path), schema::KindName(k)));
  }
}

// Writes straight to the target without a Fresh: the one failing read comes before the resize, and
// ReadString has already bounded the size by the input left.
Status Decoder::BytesIntoSlice(const NativeType* t, void* p, const Path* path) {
  std::string_view s;
  if (const Error* e = ReadString(s)) return Fail(At(path, *e));
  t->list.resize(p, s.size());
  // With no bytes there is no element 0 to take the address of, and memcpy must not be given a
  // null pointer even for a length of zero.
  if (!s.empty()) std::memcpy(t->ListAt(p, 0), s.data(), s.size());
  return {};
}

Status Decoder::ArrayIntoSlice(const NativeType* t, void* p, const Path* path) {
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(At(path, kErrMaxDepth));
  std::uint64_t n = 0;
  if (const Error* e = ReadUvarint(n)) return Fail(At(path, *e));
  // Every element starts from its zero value in a new list, which replaces
  // the target only once every element has been read.
  const NativeType* elem = t->elem;
  bool each_element = false;
  if (auto st = ChargeList(n, elem->size, path, &each_element); !st) return st;
  // Measured after the count was read, so Remaining covers just the elements themselves.
  const std::size_t room = Room(n);
  Fresh list(t);
  t->list.resize(list.get(), room);
  for (std::uint64_t i = 0; i < n; ++i) {
    // One frame per element, which has to live until Into returns because deeper frames point at
    // it.
    const Path at = path->Index(i);
    if (each_element) {
      if (auto st = Charge(1, elem->size, &at); !st) return st;
    }
    // For 5000 elements and enough input, 0 to 4095 fill the slots made ahead and 4096 to 4999 are
    // appended. The pointer is used only within this pass, so growth may move the list.
    void* slot = i < room ? t->ListAt(list.get(), i) : t->list.append(list.get());
    if (auto st = Into(elem, slot, &at); !st) return st;
  }
  // A count of zero also gets here and replaces the target with an empty list, unlike nil, which
  // leaves the target alone.
  list.Commit(p);
  return {};
}

Status Decoder::EntrySeqIntoSlice(const NativeType* t, void* p, const Path* path) {
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(At(path, kErrMaxDepth));
  std::uint64_t n = 0;
  if (const Error* e = ReadUvarint(n)) return Fail(At(path, *e));
  const NativeType* elem = t->elem;
  const NativeField* key = nullptr;
  const NativeField* value = nullptr;
  // The element must be a record with both a Key and a Value field. This is checked before
  // anything is charged or built, so an unsuitable element type fails even for an empty sequence.
  if (elem->kind == Kind::kRecord) {
    const RecordInfo& info = elem->record();
    key = info.Find("Key");
    value = info.Find("Value");
  }
  if (key == nullptr || value == nullptr) {
    return Fail(Errorf(kFmtEntryShape, Render(path), TypeName(elem)));
  }
  bool each_element = false;
  if (auto st = ChargeList(n, elem->size, path, &each_element); !st) return st;
  const std::size_t room = Room(n);
  Fresh list(t);
  t->list.resize(list.get(), room);
  for (std::uint64_t i = 0; i < n; ++i) {
    const Path at = path->Index(i);
    if (each_element) {
      if (auto st = Charge(1, elem->size, &at); !st) return st;
    }
    // Same slot scheme as ArrayIntoSlice: slots made ahead first, then appended ones.
    void* slot = i < room ? t->ListAt(list.get(), i) : t->list.append(list.get());
    const Path at_key = at.Field("Key");
    // The two values are decoded straight into the fields of the element. Other fields of the
    // record keep their zero value.
    if (auto st = Into(key->type, key->In(slot), &at_key); !st) return st;
    const Path at_value = at.Field("Value");
    if (auto st = Into(value->type, value->In(slot), &at_value); !st) return st;
  }
  list.Commit(p);
  return {};
}

Status Decoder::MapIntoMap(const NativeType* t, void* p, const Path* path) {
  // Keys on the wire are plain text without a tag, so no other key kind can be filled from them.
  if (t->key->kind != Kind::kString) {
    return Fail(Errorf(kFmtUnsupportedMapKey, Render(path), schema::KindName(t->key->kind)));
  }
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(At(path, kErrMaxDepth));
  std::uint64_t n = 0;
  if (const Error* e = ReadUvarint(n)) return Fail(At(path, *e));
  Fresh map(t);
  // What one stored entry is taken to cost, the same for each new key. The text of the key is not
  // part of it.
  const std::size_t entry_cost = t->key->size + t->elem->size + kMapNodeOverhead;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string_view key;
    // The key could not be read, so the entry is named by its position; later failures can name it
    // by its text.
    if (const Error* e = ReadString(key)) return Fail(Wrapf(*e, kFmtAtKey, Render(path), i, *e));
    const Path at = path->Key(key);
    // Text keys, named or not, are stored as a std::string.
    std::string owned(key);
    // Comparing the size before and after the insertion is how a repeated key is told from a new
    // one.
    const std::size_t before = t->map.size(map.get());
    void* slot = t->map.emplace(map.get(), &owned);
    // A repeated key adds no entry, so it costs nothing more. Without the reset, a second value of
    // nil would leave the first one in place, and a record would mix the fields of both.
    if (t->map.size(map.get()) == before) {
      t->elem->ops.reset(slot);  // a repeated key starts afresh
    } else if (auto st = Charge(1, entry_cost, &at); !st) {
      return st;
    }
    // The slot stays in use through the nested decode, which is fine as nothing else is inserted
    // into this map meanwhile.
    if (auto st = Into(t->elem, slot, &at); !st) return st;
  }
  map.Commit(p);
  return {};
}

Status Decoder::IntoOrderedMap(std::uint8_t tag, const NativeType* t, void* p, const Path* path) {
  // Ordered maps travel as entry sequences; a map of text keys is taken too.
  if (tag != TAG_ENTRYSEQ && !(tag == TAG_MAP && t->key->kind == Kind::kString)) {
    return Fail(Errorf(kFmtWantOrderedMap, Render(path), tag));
  }
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(At(path, kErrMaxDepth));
  std::uint64_t n = 0;
  if (const Error* e = ReadUvarint(n)) return Fail(At(path, *e));
  Fresh map(t);
  // An entry is kept in the entry list and in the index beside it.
  const std::size_t entry_cost = 2 * t->key->size + t->elem->size + kMapNodeOverhead;
  // Scratch key, reused for every entry.
  Any key_holder;
  // The holder owns the key and destroys it on each way out; `key` is just its address and is
  // valid as long as the holder is not refilled.
  void* key = key_holder.Emplace(t->key);
  for (std::uint64_t i = 0; i < n; ++i) {
    const Path at = path->Index(i);
    std::string_view text_key;
    if (tag == TAG_MAP) {
      if (const Error* e = ReadString(text_key)) return Fail(Wrapf(*e, kFmtAtKey, Render(path), i, *e));
      // The cast holds because TAG_MAP was accepted above only for a key of kind kString.
      static_cast<std::string*>(key)->assign(text_key);
    } else {
      // Nil leaves its target alone, so without this reset a nil key would repeat the key of the
      // entry before it.
      t->key->ops.reset(key);
      const Path at_key = at.Field("Key");
      if (auto st = Into(t->key, key, &at_key); !st) return st;
    }
    // A failure is shown as "[name]" for a map and as "[2].Value" for an entry sequence. The frame
    // hangs on `path` or on `at`, and both outlive it.
    const Path at_value = tag == TAG_MAP ? path->Key(text_key) : at.Field("Value");
    const std::size_t before = t->map.size(map.get());
    void* slot = t->map.emplace(map.get(), key);
    // The same size test as in MapIntoMap: a repeated key is reset and not charged, and a new one
    // is charged once it is in. A failed charge drops the whole new map.
    if (t->map.size(map.get()) == before) {
      t->elem->ops.reset(slot);
    } else if (auto st = Charge(1, entry_cost, &at_value); !st) {
      return st;
    }
    if (auto st = Into(t->elem, slot, &at_value); !st) return st;
  }
  map.Commit(p);
  return {};
}

// Fills the fields in place, not aside. Fields missing from the input keep their value, and when a
// later field fails, those read before it stay changed.
Status Decoder::FieldsByName(const RecordInfo& info, std::uint64_t n, void* p, const Path* path) {
  std::size_t next = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    std::string_view name;
    if (const Error* e = ReadString(name)) return Fail(Wrapf(*e, kFmtAtField, Render(path), k, *e));
    const Path at = path->Field(name);
    // `next` carries over between fields, so input in wire order is matched without searching.
    const NativeField* f = FindWireField(info, name, next);
    // Values carry no overall length, so an unknown one has to be read through to find its end.
    // Depth and truncation still count, but nothing is built and so nothing is charged.
    if (f == nullptr) {
      if (auto st = Value(nullptr, &at); !st) return st;  // unknown field: read and dropped
      continue;
    }
    // A field sent twice is decoded over the first result, so a nested record would take fields
    // from both.
    if (auto st = Into(f->type, f->In(p), &at); !st) return st;
  }
  return {};
}

Status Decoder::MapIntoStruct(const NativeType* t, void* p, const Path* path) {
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(At(path, kErrMaxDepth));
  std::uint64_t n = 0;
  if (const Error* e = ReadUvarint(n)) return Fail(At(path, *e));
  // The nesting level taken above stays held while the fields are read.
  return FieldsByName(t->record(), n, p, path);
}

Status Decoder::StructByIndex(const NativeType* t, void* p, const Path* path) {
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(At(path, kErrMaxDepth));
  std::uint64_t schema_id = 0;
  std::uint64_t n = 0;
  if (const Error* e = ReadUvarint(schema_id)) return Fail(Wrapf(*e, kFmtReadSchemaID, Render(path), *e));
  if (const Error* e = ReadUvarint(n)) return Fail(Wrapf(*e, kFmtReadFieldCount, Render(path), *e));
  // The ids are compared just when both sides have one; a zero on either side skips the test.
  if (schema_id != 0 && class_id_ != 0 && schema_id != class_id_) {
    return Fail(Errorf(kFmtSchemaMismatch, Render(path), schema_id, class_id_));
  }
  const RecordInfo& info = t->record();
  // Zero says the writer sent names, so the index form below is used for non-zero ids alone.
  if (schema_id == 0) return FieldsByName(info, n, p, path);
  const std::uint64_t count = info.wire_order.size();
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t index = 0;
    if (const Error* e = ReadUvarint(index)) return Fail(Wrapf(*e, kFmtAtField, Render(path), k, *e));
    // Tested at full 64-bit width before the index is used as a subscript.
    if (index >= count) {
      // Subtracting after the cast to signed gives -1 for a record without fields, where the
      // unsigned count would wrap.
      return Fail(Errorf(kFmtIndexRange, Render(path), k, index, static_cast<std::int64_t>(count) - 1));
    }
    // The index counts in wire order, not in declaration order. With fields declared as b, a the
    // order is {1, 0}, so index 0 means a. Renaming a field on the wire can therefore shift the
    // indexes of others.
    const NativeField& f = info.fields[info.wire_order[index]];
    const Path at = path->Field(f.wire_name);
    if (auto st = Into(f.type, f.In(p), &at); !st) return st;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Canonicalisation of an untyped result by the view's descriptor

base::Result<Any> Mismatch(Any value, const View& view, const char* expected) {
  const std::string actual(value.TypeName());
  // The path argument is left empty, as the mismatch concerns the whole value.
  return Fail(DecodeErrorWithTypes({}, expected, actual, Errorf(kFmtExpectedType, expected, actual), view));
}

base::Result<Any> CanonicalizeScalar(Any value, const View& view) {
  // The scalar's name picks the rule. A value of the wanted type passes unchanged, and just the
  // numeric scalars convert from other types.
  const std::string& name = view.schema.name;
  if (name == schema::kScalarInt) {
    if (value.Is<std::int32_t>()) return value;
    // Wider integers keep their low 32 bits.
    if (const auto* v = value.Get<std::int64_t>()) return Any(static_cast<std::int32_t>(*v));
    // 4294967301, which is 2^32 + 5, comes out as 5. A double is not converted and ends in the
    // mismatch below.
    if (const auto* v = value.Get<std::uint64_t>()) return Any(static_cast<std::int32_t>(*v));
    return Mismatch(std::move(value), view, kWantIntScalar);
  }
  // Integers are widened to double; beyond 2^53 the result may be rounded.
  if (name == schema::kScalarFloat || name == schema::kScalarDouble) {
    if (value.Is<double>()) return value;
    if (const auto* v = value.Get<std::int32_t>()) return Any(static_cast<double>(*v));
    if (const auto* v = value.Get<std::int64_t>()) return Any(static_cast<double>(*v));
    if (const auto* v = value.Get<std::uint64_t>()) return Any(static_cast<double>(*v));
    return Mismatch(std::move(value), view, kWantFloatScalar);
  }
  if (name == schema::kScalarBool) {
    if (value.Is<bool>()) return value;
    return Mismatch(std::move(value), view, kWantBool);
  }
  if (name == schema::kScalarBytes) {
    if (value.Is<schema::Bytes>()) return value;
    return Mismatch(std::move(value), view, kWantBytes);
  }
  if (name == schema::kScalarString) {
    if (value.Is<std::string>()) return value;
    return Mismatch(std::move(value), view, kWantString);
  }
  // A scalar name not listed above puts no demand on the value.
  return value;
}

// Looks at the outermost value only, so the elements of an array or the members of a struct are
// not checked against the schema here.
base::Result<Any> CanonicalizeDecodedValue(Any value, const View& view) {
  const std::string& kind = view.schema.kind;
  if (kind == schema::kKindArray) {
    if (value.Is<AnyList>()) return value;
    return Mismatch(std::move(value), view, kWantArray);
  }
  if (kind == schema::kKindMap) {
    // An entry sequence has been decoded into a list of Key/Value maps, so a list is a valid form
    // of a map. No look is taken at its elements, so a plain array passes as well.
    if (value.Is<AnyMap>() || value.Is<AnyList>()) return value;
    return Mismatch(std::move(value), view, kWantMapOrEntries);
  }
  // A struct sent with field indexes passes too, as its "field_N" keys are not examined.
  if (kind == schema::kKindStruct) {
    if (value.Is<AnyMap>()) return value;
    return Mismatch(std::move(value), view, kWantStructMap);
  }
  if (kind == schema::kKindMedia) {
    // Points into `value`, so `value` must not be moved while `map` is still needed.
    const AnyMap* map = value.Get<AnyMap>();
    if (map == nullptr) return Mismatch(std::move(value), view, kWantMediaMap);
    if (auto st = schema::ValidateMediaValue(*map); !st) {
      // Here the shape was right but the content was not, so the actual type is the fixed text
      // "invalid" and the cause comes from the validator.
      return Fail(DecodeErrorWithTypes({}, kWantMedia, kMediaInvalid, Errorf(kFmtDecode, st.error()), view));
    }
    return value;
  }
  if (kind == schema::kKindScalar) return CanonicalizeScalar(std::move(value), view);
  // Any other schema kind accepts the value as decoded.
  return value;
}

}  // namespace

// Expects a three-byte magic and one version byte, and returns a view of what follows. The result
// points into `data`, so it is valid only as long as that is.
base::Result<std::string_view> ParseBinaryHeader(std::string_view data) {
  // Comes first so that reading data[3] below stays within the input.
  if (data.size() < 4) return Fail(kErrTruncatedHeader);
  if (data.substr(0, 3) != kBinaryMagic) return Fail(kErrInvalidMagic);
  // char may be signed, so the cast keeps version bytes from 0x80 upwards from turning negative in
  // the comparison and the message.
  const auto version = static_cast<std::uint8_t>(data[3]);
  // Tested separately only to give the legacy version a message of its own; both branches refuse
  // the input.
  if (version == kBinaryLegacyVersion) return Fail(Errorf(kFmtLegacyVersion, version, kBinaryVersion));
  if (version != kBinaryVersion) return Fail(Errorf(kFmtVersion, version, kBinaryVersion));
  return data.substr(4);
}

base::Result<Any> BinaryCodec::Decode(const View& view) const {
  if (view.data.empty()) return Fail(DecodeErrorWithPath({}, kErrEmptyData, view));
  auto body = ParseBinaryHeader(view.data);
  if (!body) return Fail(DecodeErrorWithPath({}, body.error(), view));
  // A new decoder for each call starts with the full budget and depth zero, so calls share no
  // state.
  Decoder dec(*body, view.schema.class_id, decode_budget_);
  Any value;
  const Path root;
  // Failures are wrapped twice: once for the "binary decode:" prefix, and once to attach the view.
  if (auto st = dec.Value(&value, &root); !st) {
    return Fail(DecodeErrorWithPath({}, Wrapf(st.error(), kFmtDecode, st.error()), view));
  }
  // The body must hold exactly one value, so anything left after it is an error even though the
  // value was read.
  if (!dec.AtEnd()) return Fail(DecodeErrorWithPath({}, kErrTrailingBytes, view));
  // Only a complete value with nothing behind it reaches the shape check.
  return CanonicalizeDecodedValue(std::move(value), view);
}

Status BinaryCodec::DecodeInto(const View& view, ValueRef target) const {
  // Tested before the input is looked at, so a null target is reported even when the data is empty
  // as well.
  if (target.IsNull()) return Fail(DecodeErrorWithPath({}, kErrIntoNilTarget, view));
  if (view.data.empty()) return Fail(DecodeErrorWithPath({}, Wrapf(kErrEmptyData, kFmtDecode, kErrEmptyData), view));
  auto body = ParseBinaryHeader(view.data);
  if (!body) return Fail(DecodeErrorWithPath({}, body.error(), view));
  Decoder dec(*body, view.schema.class_id, decode_budget_);
  const Path root;
  // The target's own type drives the decode, so there is no canonicalisation step afterwards. On
  // failure a list or map target is unchanged, but a record may hold the fields read before the
  // error.
  if (auto st = dec.Into(target.type, target.ptr, &root); !st) {
    return Fail(DecodeErrorWithPath({}, Wrapf(st.error(), kFmtDecodeInto, st.error()), view));
  }
  // The target has already been written at this point, so this failure leaves it filled with the
  // decoded value.
  if (!dec.AtEnd()) return Fail(DecodeErrorWithPath({}, kErrIntoTrailingBytes, view));
  return {};
}

}  // namespace zarvo::transport

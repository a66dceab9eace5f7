// The writing half of the binary codec: one pass over the value, appending to
// a single growing buffer.

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/short_copy.h"

namespace zarvo::transport {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Status;
using schema::Kind;
using schema::NativeField;
using schema::NativeType;
using schema::RecordInfo;

namespace {

constexpr std::string_view kFmtEncode = "binary encode: {}";
constexpr std::string_view kFmtUnsupportedKind = "unsupported value kind {}";
constexpr std::string_view kFmtUnsupportedKey = "unsupported map key kind {}";
constexpr std::string_view kFmtInvalidEntry = "invalid entry sequence element at index {}";
constexpr std::string_view kFmtOrderedMap = "ordered map projection: {}";

// Typical messages fit without growing the buffer.
constexpr std::size_t kInitialCapacity = 256;

// "TBC" and the version byte, written as one piece.
constexpr char kBinaryHeaderBytes[] = {kBinaryMagic[0], kBinaryMagic[1], kBinaryMagic[2],
                                       static_cast<char>(kBinaryVersion)};
constexpr std::string_view kBinaryHeader(kBinaryHeaderBytes, sizeof kBinaryHeaderBytes);

// ---------------------------------------------------------------------------
// Entries: a map from text to dynamic values with the members "Key" and
// "Value", or a record with exported fields named Key and Value.

struct EntryParts {
  ConstValueRef key;
  ConstValueRef value;
};

const NativeField* FieldByName(const NativeType* t, const void* rec, std::string_view name, const void** owner) {
  const RecordInfo& info = t->record();
  for (const NativeField& f : info.fields) {
    if (f.exported && f.name == name) {
      *owner = rec;
      return &f;
    }
  }
  // Fields promoted from embedded records.
  for (const NativeField& f : info.fields) {
    if (!f.embedded) continue;
    ConstValueRef inner = Deref({f.type, f.In(rec)});
    if (inner.IsNull() || inner.type->kind != Kind::kRecord) continue;
    if (const NativeField* found = FieldByName(inner.type, inner.ptr, name, owner)) return found;
  }
  return nullptr;
}

bool EntryFromProjectedValue(ConstValueRef v, EntryParts& out) {
  while (!v.IsNull() && v.type->kind == Kind::kAny) {
    const auto* any = static_cast<const schema::Any*>(v.ptr);
    v = {any->Type(), any->Data()};
  }
  if (v.IsNull()) return false;
  const NativeType* t = v.type;
  if (t->kind == Kind::kMap && t->key->kind == Kind::kString && t->elem->kind == Kind::kAny) {
    static const std::string kKey = "Key";
    static const std::string kValue = "Value";
    const void* key = t->map.find(v.ptr, &kKey);
    const void* value = t->map.find(v.ptr, &kValue);
    if (key == nullptr || value == nullptr) return false;
    out = {{t->elem, key}, {t->elem, value}};
    return true;
  }
  v = Deref(v);
  if (v.IsNull() || v.type->kind != Kind::kRecord) return false;
  const void* key_owner = nullptr;
  const void* value_owner = nullptr;
  const NativeField* key = FieldByName(v.type, v.ptr, "Key", &key_owner);
  const NativeField* value = FieldByName(v.type, v.ptr, "Value", &value_owner);
  if (key == nullptr || value == nullptr) return false;
  out = {{key->type, key->In(key_owner)}, {value->type, value->In(value_owner)}};
  return true;
}

// Byte lists (bytes, raw JSON, lists of uint8) hold no entries; a non-empty
// one fails at its first element.
bool IsByteList(const NativeType* t) {
  return t->kind == Kind::kBytes || t->kind == Kind::kRawJSON ||
         (t->kind == Kind::kList && t->elem->kind == Kind::kUint8);
}

std::size_t ByteListSize(const NativeType* t, const void* p) {
  switch (t->kind) {
    case Kind::kBytes: return static_cast<const schema::Bytes*>(p)->size();
    case Kind::kRawJSON: return static_cast<const schema::RawJSON*>(p)->text().size();
    default: return t->ListSize(p);
  }
}

// ---------------------------------------------------------------------------
// The writer

// Appends to one buffer through a raw cursor: room is checked once per value,
// not once per byte. Steps return false after recording the failure.
class Encoder {
 public:
  explicit Encoder(std::uint64_t class_id) : class_id_(class_id) {
    pos_ = end_ = buf_.data();
    Grow(kInitialCapacity);
  }

  void Raw(std::string_view s) { pos_ = ShortCopy::Append(Reserve(s.size()), s); }
  [[gnu::always_inline]] void Byte(std::uint8_t b) {
    char* p = Reserve(1);
    *p = static_cast<char>(b);
    pos_ = p + 1;
  }

  // Inlined into the loops over fields and elements, so that each loop has
  // its own dispatch on the kind; containers and records are out of line.
  [[gnu::always_inline]] inline bool Value(const NativeType* t, const void* p);
  // An entry sequence: an ordered map's entries, or the entries projected
  // from a list given under a "map" descriptor.
  bool EntrySeq(const NativeType* t, const void* p);
  bool Entries(const std::vector<EntryParts>& entries);

  const Error& Failure() const { return *err_; }
  // The bytes written.
  std::string Take() {
    Sync();
    return std::move(buf_);
  }

 private:
  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }

  [[gnu::always_inline]] char* Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) Grow(n);
    return pos_;
  }
  void Grow(std::size_t n) {
    const std::size_t used = pos_ - buf_.data();
    const std::size_t want = std::max(buf_.size() * 2, used + n);
    // The new room is written before it is read; no need to clear it.
    buf_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
    pos_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }
  // Makes buf_ hold exactly the bytes written, for code that appends to it.
  void Sync() {
    buf_.resize(pos_ - buf_.data());
    pos_ = end_ = buf_.data() + buf_.size();
  }

  static char* PutUvarint(char* p, std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }
  void Uvarint(std::uint64_t v) { pos_ = PutUvarint(Reserve(10), v); }
  [[gnu::always_inline]] void Fixed32(std::uint8_t tag, std::uint32_t v) {
    char* p = Reserve(5);
    p[0] = static_cast<char>(tag);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    std::memcpy(p + 1, &v, 4);
    pos_ = p + 5;
  }
  [[gnu::always_inline]] void Fixed64(std::uint8_t tag, std::uint64_t v) {
    char* p = Reserve(9);
    p[0] = static_cast<char>(tag);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    std::memcpy(p + 1, &v, 8);
    pos_ = p + 9;
  }
  // Length-prefixed bytes, with a tag or (tag < 0) without: map keys and
  // field names go untagged.
  // In line: it runs for every text, name and key.
  [[gnu::always_inline]] void Text(int tag, std::string_view s) {
    char* p = Reserve(11 + s.size());
    if (tag >= 0) *p++ = static_cast<char>(tag);
    if (s.size() < 0x80) {
      *p++ = static_cast<char>(s.size());
    } else {
      p = PutUvarint(p, s.size());
    }
    pos_ = ShortCopy::Append(p, s);
  }
  void Name(std::string_view s) { Text(-1, s); }

  bool Hooked(const schema::CodecHooks* hooks, const void* p) {
    Sync();
    auto st = hooks->write_binary(p, buf_);
    pos_ = end_ = buf_.data() + buf_.size();
    return st ? true : Fail(st.error());
  }
  // Kept out of line so that Value, which runs for every value, stays small.
  [[gnu::noinline]] bool List(const NativeType* t, const void* p);
  [[gnu::noinline]] bool Map(const NativeType* t, const void* p);
  [[gnu::noinline]] bool OrderedMap(const NativeType* t, const void* p);
  [[gnu::noinline]] bool Record(const NativeType* t, const void* p);
  [[gnu::noinline]] bool Any(const NativeType* t, const void* p);
  [[gnu::noinline]] bool Unsupported(const NativeType* t);

  // Counts one level of nesting for as long as it lives.
  struct Nest {
    explicit Nest(int& d) : depth(d) { ++depth; }
    ~Nest() { --depth; }
    int& depth;
  };

  std::string buf_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  std::uint64_t class_id_;  // ClassID of the current descriptor
  int depth_ = 0;
  std::optional<Error> err_;
};

inline bool Encoder::Value(const NativeType* t, const void* p) {
  if (const schema::CodecHooks* h = t->Hooks(); h != nullptr && h->write_binary != nullptr) return Hooked(h, p);
  switch (t->kind) {
    case Kind::kBool: Byte(*static_cast<const bool*>(p) ? TAG_TRUE : TAG_FALSE); return true;
    case Kind::kInt8:
      Fixed32(TAG_INT32, static_cast<std::uint32_t>(std::int32_t{*static_cast<const std::int8_t*>(p)}));
      return true;
    case Kind::kInt16:
      Fixed32(TAG_INT32, static_cast<std::uint32_t>(std::int32_t{*static_cast<const std::int16_t*>(p)}));
      return true;
    case Kind::kInt32:
      Fixed32(TAG_INT32, static_cast<std::uint32_t>(*static_cast<const std::int32_t*>(p)));
      return true;
    case Kind::kInt:
    case Kind::kInt64:
      Fixed64(TAG_INT64, static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(p)));
      return true;
    case Kind::kUint8: Fixed64(TAG_UINT64, *static_cast<const std::uint8_t*>(p)); return true;
    case Kind::kUint16: Fixed64(TAG_UINT64, *static_cast<const std::uint16_t*>(p)); return true;
    case Kind::kUint32: Fixed64(TAG_UINT64, *static_cast<const std::uint32_t*>(p)); return true;
    case Kind::kUint:
    case Kind::kUint64: Fixed64(TAG_UINT64, *static_cast<const std::uint64_t*>(p)); return true;
    case Kind::kFloat32:
      Fixed64(TAG_FLOAT64, std::bit_cast<std::uint64_t>(static_cast<double>(*static_cast<const float*>(p))));
      return true;
    case Kind::kFloat64:
      Fixed64(TAG_FLOAT64, std::bit_cast<std::uint64_t>(*static_cast<const double*>(p)));
      return true;
    case Kind::kString: Text(TAG_STRING, *static_cast<const std::string*>(p)); return true;
    case Kind::kBytes: Text(TAG_BYTES, static_cast<const schema::Bytes*>(p)->view()); return true;
    case Kind::kRawJSON: Text(TAG_STRING, static_cast<const schema::RawJSON*>(p)->text()); return true;
    case Kind::kTime: Text(TAG_STRING, static_cast<const base::Time*>(p)->FormatRFC3339Nano()); return true;
    case Kind::kAny:
    case Kind::kPointer: return Any(t, p);
    case Kind::kList:
    case Kind::kArray: return List(t, p);
    case Kind::kMap: return Map(t, p);
    case Kind::kOrderedMap: return OrderedMap(t, p);
    case Kind::kRecord: return Record(t, p);
    default: return Unsupported(t);
  }
}

bool Encoder::Unsupported(const NativeType* t) { return Fail(Errorf(kFmtUnsupportedKind, schema::KindName(t->kind))); }

// A dynamic value or a reference: nil, or the value held.
bool Encoder::Any(const NativeType* t, const void* p) {
  if (t->kind == Kind::kAny) {
    const auto* any = static_cast<const schema::Any*>(p);
    if (any->IsNil()) {
      Byte(TAG_NIL);
      return true;
    }
    return Value(any->Type(), any->Data());
  }
  const void* target = t->ref.get(p);
  if (target == nullptr) {
    Byte(TAG_NIL);
    return true;
  }
  return Value(t->elem, target);
}

bool Encoder::List(const NativeType* t, const void* p) {
  const std::size_t n = t->ListSize(p);
  const NativeType* elem = t->elem;
  if (t->kind == Kind::kList && elem->kind == Kind::kUint8) {
    Text(TAG_BYTES, {n > 0 ? static_cast<const char*>(t->ListAt(p, 0)) : nullptr, n});
    return true;
  }
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(kErrMaxDepth);
  Byte(TAG_ARRAY);
  Uvarint(n);
  if (n == 0) return true;
  const char* at = static_cast<const char*>(t->ListAt(p, 0));
  for (std::size_t i = 0; i < n; ++i, at += elem->size) {
    if (!Value(elem, at)) return false;
  }
  return true;
}

bool Encoder::Map(const NativeType* t, const void* p) {
  if (t->key->kind != Kind::kString) return Fail(Errorf(kFmtUnsupportedKey, schema::KindName(t->key->kind)));
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(kErrMaxDepth);
  const std::size_t n = t->map.size(p);
  Byte(TAG_MAP);
  Uvarint(n);
  const std::size_t mark = pos_ - buf_.data();

  // Maps ordered by plain string comparison are already in byte order; write
  // them in one pass and fall back to sorting only when a key is out of order.
  struct Pass {
    Encoder* enc;
    const NativeType* value_type;
    const std::string* prev = nullptr;
    bool sorted = true;
    bool ok = true;
  } pass{this, t->elem};
  t->ForEachEntry(p, [&pass](const void* k, const void* v) {
    const auto* key = static_cast<const std::string*>(k);
    if (pass.prev != nullptr && !(*pass.prev < *key)) {
      pass.sorted = false;
      return false;
    }
    pass.prev = key;
    pass.enc->Name(*key);
    pass.ok = pass.enc->Value(pass.value_type, v);
    return pass.ok;
  });
  if (!pass.ok) return false;
  if (pass.sorted) return true;

  pos_ = buf_.data() + mark;
  std::vector<std::pair<const std::string*, const void*>> entries;
  entries.reserve(n);
  t->ForEachEntry(
      p, [&entries](const void* k, const void* v) { entries.emplace_back(static_cast<const std::string*>(k), v); });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [key, value] : entries) {
    Name(*key);
    if (!Value(t->elem, value)) return false;
  }
  return true;
}

bool Encoder::OrderedMap(const NativeType* t, const void* p) {
  if (t->map.for_each == nullptr) {
    return Fail(Errorf(kFmtOrderedMap, OrderedMapEntries(ConstValueRef{t, p}).error()));
  }
  // Entries are written under a "map" descriptor of their own, which carries
  // no class id.
  const std::uint64_t saved = std::exchange(class_id_, 0);
  const bool ok = EntrySeq(t, p);
  class_id_ = saved;
  return ok;
}

bool Encoder::EntrySeq(const NativeType* t, const void* p) {
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(kErrMaxDepth);
  Byte(TAG_ENTRYSEQ);
  Uvarint(t->map.size(p));
  bool ok = true;
  t->ForEachEntry(p, [&](const void* k, const void* v) {
    ok = Value(t->key, k) && Value(t->elem, v);
    return ok;
  });
  return ok;
}

bool Encoder::Entries(const std::vector<EntryParts>& entries) {
  Nest nest(depth_);
  Byte(TAG_ENTRYSEQ);
  Uvarint(entries.size());
  for (const EntryParts& e : entries) {
    if (!Value(e.key.type, e.key.ptr) || !Value(e.value.type, e.value.ptr)) return false;
  }
  return true;
}

bool Encoder::Record(const NativeType* t, const void* p) {
  Nest nest(depth_);
  if (depth_ > kMaxDepth) return Fail(kErrMaxDepth);
  const RecordInfo& info = t->record();
  // Only the outermost record carries the schema id; those inside it are
  // written by name.
  const std::uint64_t schema_id = std::exchange(class_id_, 0);
  char* at = Reserve(21);
  *at++ = static_cast<char>(TAG_STRUCT);
  at = PutUvarint(at, schema_id);
  pos_ = PutUvarint(at, info.wire_order.size());
  // One loop per form, so that neither tests the form once per field.
  const NativeField* fields = info.fields.data();
  if (schema_id != 0) {
    std::uint64_t k = 0;
    for (std::uint32_t i : info.wire_order) {
      // Records rarely have 128 fields: the index is almost always one byte.
      if (k < 0x80) {
        *Reserve(1) = static_cast<char>(k);
        ++pos_;
      } else {
        Uvarint(k);
      }
      ++k;
      if (!Value(fields[i].type, fields[i].In(p))) return false;
    }
  } else {
    for (std::uint32_t i : info.wire_order) {
      Name(fields[i].wire_name);
      if (!Value(fields[i].type, fields[i].In(p))) return false;
    }
  }
  class_id_ = schema_id;
  return true;
}

// The projection of a list given under a "map" descriptor: each element must
// be an entry. Checked before anything is written, so a bad element fails the
// projection, not the writer.
Status ProjectEntries(ConstValueRef v, std::vector<EntryParts>& entries) {
  const NativeType* t = v.type;
  if (IsByteList(t)) {
    if (ByteListSize(t, v.ptr) > 0) return Fail(Errorf(kFmtInvalidEntry, 0));
    return {};
  }
  const std::size_t n = t->ListSize(v.ptr);
  entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!EntryFromProjectedValue({t->elem, t->ListAt(v.ptr, i)}, entries[i])) {
      return Fail(Errorf(kFmtInvalidEntry, i));
    }
  }
  return {};
}

}  // namespace

base::Result<View> BinaryCodec::Encode(const schema::TypeDesc& desc, const identity::CanonicalID& id,
                                       ConstValueRef value) const {
  if (auto st = ValidateEncodeType(value, desc); !st) return Fail(NewEncodeError(desc, id, st.error()));

  // The value is dynamic: an Any is written as what it holds.
  while (value.type->kind == Kind::kAny) {
    const auto* any = static_cast<const schema::Any*>(value.ptr);
    value = {any->Type(), any->Data()};
  }

  Encoder enc(desc.class_id);
  enc.Raw(kBinaryHeader);

  bool ok = true;
  const ConstValueRef target = Deref(value);
  if (desc.kind == schema::kKindMap && target.type->kind != Kind::kMap) {
    // Under a "map" descriptor, validation lets through only maps, lists and
    // ordered maps; the last two are written as entry sequences. The entries
    // stand under the caller's descriptor, class id included.
    if (target.type->kind == Kind::kOrderedMap) {
      if (target.type->map.for_each == nullptr) {
        return Fail(NewEncodeError(desc, id, OrderedMapEntries(target).error()));
      }
      ok = enc.EntrySeq(target.type, target.ptr);
    } else {
      std::vector<EntryParts> entries;
      if (auto projected = ProjectEntries(target, entries); !projected) {
        return Fail(NewEncodeError(desc, id, projected.error()));
      }
      ok = enc.Entries(entries);
    }
  } else {
    ok = enc.Value(value.type, value.ptr);
  }
  if (!ok) return Fail(NewEncodeError(desc, id, base::Wrapf(enc.Failure(), kFmtEncode, enc.Failure())));

  // Built in place: a view is large enough for its moves to show.
  return base::Result<View>(std::in_place, ViewKind(kViewFull), desc, id, enc.Take());
}

}  // namespace zarvo::transport

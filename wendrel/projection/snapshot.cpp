/*
 * Turns typed values into snapshot values and back by walking their native types at run time.
 * SnapValue recurses through pointers, Any values, lists and records, reducing integers to int64
 * and floats to double, while SnapRecord builds the keyed maps. ApplyStruct and ApplyValue go the
 * other way using the same table of field keys. Diff rests on DeepEqual, which compares two values
 * of one type in place. An exception thrown while a field is read is caught and becomes an error
 * naming that field.
 */
#include "wendrel/projection/snapshot.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zarvo/base/text.h"

namespace wendrel::projection {

using zarvo::base::Error;
using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::base::Wrapf;
using zarvo::schema::Any;
using zarvo::schema::Int;
using zarvo::schema::Kind;
using zarvo::schema::KindName;
using zarvo::schema::NativeField;
using zarvo::schema::NativeType;
using zarvo::schema::Uint;

namespace {

// Lower case of the capitals of the Latin, Greek and Cyrillic alphabets;
// anything else maps to itself.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign, which sits among the capitals and has no small form. 0xC9
  // becomes 0xE9.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  // Must come before the paired ranges: 0x130 is even, so r | 1 would turn it into 0x131, the
  // dotless i.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  // Latin Extended-A alternates capital and small letter.
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1;
  // Here the capital is the odd code of each pair: 0x139 becomes 0x13A, while 0x13A is already
  // small and stays.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
  if (r == 0x386) return 0x3AC;
  // Accented Greek capitals lie at other distances from their small letters than the plain ones:
  // 0x388 + 37 is 0x3AD, and below 0x38E + 63 is 0x3CD.
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

// Integer storage by kind (named scalars share the storage of their kind).
std::int64_t ReadSigned(Kind k, const void* p) {
  // Callers check IsSignedInt first, so the default case stands for the 64-bit kind. With another
  // kind it would read eight bytes that may not be there.
  switch (k) {
    case Kind::kInt: return static_cast<const Int*>(p)->v;
    case Kind::kInt8: return *static_cast<const std::int8_t*>(p);
    case Kind::kInt16: return *static_cast<const std::int16_t*>(p);
    case Kind::kInt32: return *static_cast<const std::int32_t*>(p);
    default: return *static_cast<const std::int64_t*>(p);
  }
}

std::uint64_t ReadUnsigned(Kind k, const void* p) {
  switch (k) {
    case Kind::kUint: return static_cast<const Uint*>(p)->v;
    case Kind::kUint8: return *static_cast<const std::uint8_t*>(p);
    case Kind::kUint16: return *static_cast<const std::uint16_t*>(p);
    case Kind::kUint32: return *static_cast<const std::uint32_t*>(p);
    default: return *static_cast<const std::uint64_t*>(p);
  }
}

// Narrowing keeps the low bits, as a conversion between integer widths does.
void WriteSigned(Kind k, void* p, std::int64_t v) {
  switch (k) {
    case Kind::kInt: static_cast<Int*>(p)->v = v; return;
    // For example 300 is stored as 44, which is 300 - 256.
    case Kind::kInt8: *static_cast<std::int8_t*>(p) = static_cast<std::int8_t>(v); return;
    case Kind::kInt16: *static_cast<std::int16_t*>(p) = static_cast<std::int16_t>(v); return;
    case Kind::kInt32: *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(v); return;
    default: *static_cast<std::int64_t*>(p) = v; return;
  }
}

void WriteUnsigned(Kind k, void* p, std::uint64_t v) {
  switch (k) {
    case Kind::kUint: static_cast<Uint*>(p)->v = v; return;
    case Kind::kUint8: *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(v); return;
    case Kind::kUint16: *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(v); return;
    case Kind::kUint32: *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(v); return;
    default: *static_cast<std::uint64_t*>(p) = v; return;
  }
}

// Float to integer, truncated toward zero. Values out of range saturate and
// NaN gives 0, where a plain cast would be undefined behaviour.
std::int64_t TruncSigned(double f) {
  if (std::isnan(f)) return 0;
  // The largest int64 is 2^63 - 1, which a double cannot hold, so the test is against 2^63 itself.
  // The lower bound -2^63 is exact and may be cast, hence the strict comparison below.
  if (f >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (f < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Negative values take the bits of their signed conversion, as the integer
// form of a snapshot does.
std::uint64_t TruncUnsigned(double f) {
  if (std::isnan(f)) return 0;
  // For example -1.5 truncates to -1 and becomes 2^64 - 1.
  if (f < 0) return static_cast<std::uint64_t>(TruncSigned(f));
  if (f >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

void WriteFloat(Kind k, void* p, double v) {
  if (k == Kind::kFloat64) {
    *static_cast<double*>(p) = v;
    return;
  }
  // Out of float range becomes infinity rather than undefined behaviour.
  constexpr double kMax = std::numeric_limits<float>::max();
  // NaN fails both comparisons and goes through the cast, staying NaN.
  float f = v > kMax    ? std::numeric_limits<float>::infinity()
            : v < -kMax ? -std::numeric_limits<float>::infinity()
                        : static_cast<float>(v);
  *static_cast<float*>(p) = f;
}

// The name part of a field's `json` tag, when it has one.
std::optional<std::string> JSONName(const NativeField& field) {
  std::optional<std::string> tag = field.Tag("json");
  // Without a comma find returns npos, and min keeps the whole tag. "calls,omitempty" is cut to
  // "calls", and ",omitempty" to an empty name.
  if (tag) tag->resize(std::min(tag->size(), tag->find(',')));
  return tag;
}

// The key of a field in a record snapshot.
std::string WireName(const NativeField& field) {
  std::optional<std::string> name = JSONName(field);
  // An empty name falls back to the field's own, as a missing tag does. A field tagged "-" also
  // gets a key this way, which ApplyStruct uses although SnapRecord leaves the field out.
  if (name && !name->empty() && *name != "-") return std::move(*name);
  return LowerFirst(field.name);
}

bool JSONSkipped(const NativeField& field) { return JSONName(field) == "-"; }

// What a record snapshot makes of one field: its key, or none when its JSON
// tag leaves it out.
struct FieldKey {
  bool skipped = false;
  std::string name;
};

// The keys of a record type's fields, in field order. Read from the tags
// once per type and thread rather than twice per field of every value: a
// list of a thousand records otherwise parses the same tags a thousand
// times. Each thread keeps its own table (types live as long as the
// program), so a lookup takes no lock.
const std::vector<FieldKey>& FieldKeysOf(const NativeType* t) {
  // References into an unordered_map survive later insertions. SnapRecord depends on that: it
  // holds the returned list while nested records add entries for their own types.
  thread_local std::unordered_map<const NativeType*, std::vector<FieldKey>> keys;
  if (auto it = keys.find(t); it != keys.end()) return it->second;
  std::vector<FieldKey> out;
  // One entry for each field, skipped and unexported ones included, so that an index into the list
  // matches the position in Fields().
  for (const NativeField& f : t->Fields()) out.push_back({JSONSkipped(f), WireName(f)});
  return keys.emplace(t, std::move(out)).first->second;
}

Result<Any> SnapValue(const NativeType* t, const void* v, bool read_only);

// Snapshots one field's value; a fault while reading it becomes an error.
Result<Any> SnapGuarded(const NativeType* t, const void* v, bool read_only) {
  // The innermost guard wins: a throw inside a list element is reported for the field that holds
  // the list, and one in a nested record for the nested field.
  try {
    return SnapValue(t, v, read_only);
  } catch (...) {
    return Fail(detail::SnapshotPanic());
  }
}

Result<FieldSnapshot> SnapRecord(const NativeType* t, const void* v, bool read_only) {
  FieldSnapshot out;
  const std::vector<FieldKey>& keys = FieldKeysOf(t);
  std::size_t i = 0;
  for (const NativeField& f : t->Fields()) {
    // The index must advance before any `continue`, or the remaining fields would be paired with
    // the wrong keys.
    const FieldKey& key = keys[i++];
    if (!f.exported || key.skipped) continue;
    Result<Any> value = SnapGuarded(f.type, f.In(v), read_only);
    if (!value) return Fail(detail::FieldFailed(f.name, value.error()));
    // When two fields share a key, the later one in field order wins.
    out.insert_or_assign(key.name, std::move(*value));
  }
  return out;
}

Result<Any> SnapValue(const NativeType* t, const void* v, bool read_only) {
  // A missing type or value gives nil rather than an error. The kAny case below hands on what it
  // holds without a test of its own and relies on this line.
  if (t == nullptr || v == nullptr) return Any();
  const Kind k = t->kind;
  switch (k) {
    case Kind::kPointer:
      if (t->ref.is_null(v)) return Any();
      return SnapValue(t->elem, t->ref.get(v), read_only);
    case Kind::kAny: {
      const Any& held = *static_cast<const Any*>(v);
      return SnapValue(held.Type(), held.Data(), read_only);
    }
    case Kind::kBool: return Any(*static_cast<const bool*>(v));
    case Kind::kFloat32: return Any(static_cast<double>(*static_cast<const float*>(v)));
    case Kind::kFloat64: return Any(*static_cast<const double*>(v));
    case Kind::kString: return Any(*static_cast<const std::string*>(v));
    case Kind::kList:
    case Kind::kArray: {
      const std::size_t n = t->ListSize(v);
      ValueList out;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        Result<Any> e = SnapValue(t->elem, t->ListAt(v, i), read_only);
        // The first failing element ends the whole list; the error carries no index.
        if (!e) return Fail(e.error());
        out.push_back(std::move(*e));
      }
      return Any(std::move(out));
    }
    case Kind::kRecord: {
      Result<FieldSnapshot> r = SnapRecord(t, v, read_only);
      if (!r) return Fail(r.error());
      return Any(std::move(*r));
    }
    default: break;
  }
  if (zarvo::schema::IsSignedInt(k)) return Any(ReadSigned(k, v));
  // Values above the int64 range turn negative: the largest uint64 becomes -1. ApplyValue casts
  // back when the target is unsigned, so the original bits return.
  if (zarvo::schema::IsUnsignedInt(k)) return Any(static_cast<std::int64_t>(ReadUnsigned(k, v)));
  // Everything else travels as it is, unless it was reached through a field
  // the record keeps to itself.
  if (read_only) return Fail(Errorf("unsupported kind {}", KindName(k)));
  // The value keeps its own type here, which is why ApplyValue can assign it back when the types
  // match.
  return Any(t, v);
}

// Follows smart references and `Any` values from (t, v) to the value they
// finally hold. False when one of them is absent.
bool Follow(const NativeType*& t, const void*& v) {
  // Moves the caller's own type and value pointers one level at a time, so a pointer to an Any
  // holding a pointer to a record ends at the record. `v` must not be null on entry. After a false
  // result the two may have stopped part of the way.
  while (t != nullptr) {
    if (t->kind == Kind::kPointer) {
      if (t->ref.is_null(v)) return false;
      v = t->ref.get(v);
      t = t->elem;
    } else if (t->kind == Kind::kAny) {
      const Any& held = *static_cast<const Any*>(v);
      if (held.IsNil()) return false;
      t = held.Type();
      v = held.Data();
    } else {
      return true;
    }
  }
  return false;
}

bool DeepEqualValue(const NativeType* t, const void* a, const void* b);

bool DeepEqualEntries(const NativeType* t, const void* a, const void* b) {
  // Equal sizes are what keeps left[i] in range in the second walk.
  if (t->map.size(a) != t->map.size(b)) return false;
  // Holds addresses of the entries in `a`, not copies, so `a` must not change until the comparison
  // is over.
  std::vector<std::pair<const void*, const void*>> left;
  left.reserve(t->map.size(a));
  t->ForEachEntry(a, [&](const void* k, const void* v) { left.emplace_back(k, v); });
  std::size_t i = 0;
  bool equal = true;
  // Both sides keep their entries in key order (sorted or insertion order),
  // so equal maps pair up entry by entry.
  t->ForEachEntry(b, [&](const void* k, const void* v) {
    equal = DeepEqualValue(t->key, left[i].first, k) && DeepEqualValue(t->elem, left[i].second, v);
    ++i;
    return equal;
  });
  return equal;
}

bool DeepEqualValue(const NativeType* t, const void* a, const void* b) {
  // The same storage counts as equal without a look inside, even if it holds a NaN. A function
  // compared directly is not equal even to itself. Both sides must be of type `t`; nothing below
  // checks it.
  if (a == b) return t->kind != Kind::kFunc;
  const Kind k = t->kind;
  if (zarvo::schema::IsSignedInt(k)) return ReadSigned(k, a) == ReadSigned(k, b);
  if (zarvo::schema::IsUnsignedInt(k)) return ReadUnsigned(k, a) == ReadUnsigned(k, b);
  switch (k) {
    case Kind::kBool: return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
    // Plain floating point comparison: a NaN in separate storage differs from another NaN, so Diff
    // reports it as changed, while 0 and -0 are equal.
    case Kind::kFloat32: return *static_cast<const float*>(a) == *static_cast<const float*>(b);
    case Kind::kFloat64: return *static_cast<const double*>(a) == *static_cast<const double*>(b);
    case Kind::kComplex64:
      return *static_cast<const std::complex<float>*>(a) == *static_cast<const std::complex<float>*>(b);
    case Kind::kComplex128:
      return *static_cast<const std::complex<double>*>(a) == *static_cast<const std::complex<double>*>(b);
    case Kind::kString: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case Kind::kBytes:
      return *static_cast<const zarvo::schema::Bytes*>(a) == *static_cast<const zarvo::schema::Bytes*>(b);
    case Kind::kRawJSON:
      return *static_cast<const zarvo::schema::RawJSON*>(a) == *static_cast<const zarvo::schema::RawJSON*>(b);
    case Kind::kTime: {
      const auto& x = *static_cast<const zarvo::base::Time*>(a);
      const auto& y = *static_cast<const zarvo::base::Time*>(b);
      // The same instant written with another UTC offset counts as a change, since the offset is
      // part of what a reader sees.
      return x == y && x.OffsetSeconds() == y.OffsetSeconds();
    }
    // The two may hold values of different types, so this goes back through DeepEqual, which
    // checks for nil and compares types first.
    case Kind::kAny: return DeepEqual(*static_cast<const Any*>(a), *static_cast<const Any*>(b));
    case Kind::kList:
    case Kind::kArray: {
      const std::size_t n = t->ListSize(a);
      if (n != t->ListSize(b)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!DeepEqualValue(t->elem, t->ListAt(a, i), t->ListAt(b, i))) return false;
      }
      return true;
    }
    case Kind::kMap:
    case Kind::kOrderedMap: return DeepEqualEntries(t, a, b);
    case Kind::kPointer: {
      const bool null_a = t->ref.is_null(a);
      const bool null_b = t->ref.is_null(b);
      // Two null pointers are equal and a null differs from any value. Otherwise what they point
      // to decides, so separate objects with the same content are equal.
      if (null_a || null_b) return null_a && null_b;
      return DeepEqualValue(t->elem, t->ref.get(a), t->ref.get(b));
    }
    case Kind::kRecord:
      // Compares every field, including unexported ones and those a snapshot leaves out.
      for (const NativeField& f : t->Fields()) {
        if (!DeepEqualValue(f.type, f.In(a), f.In(b))) return false;
      }
      return true;
    default: return false;  // functions, errors
  }
}

std::optional<actor::Visibility> ParseVisibility(std::string_view text) {
  // The match is exact and case-sensitive, against the same names actor::String gives.
  for (actor::Visibility v :
       {actor::kVisibilityPublic, actor::kVisibilityAdmin, actor::kVisibilityDiagnostic, actor::kVisibilityInternal}) {
    if (text == actor::String(v)) return v;
  }
  return std::nullopt;
}

Status ApplyStruct(const NativeType* t, void* v, const FieldSnapshot& fields);

Status ApplyValue(const NativeType* t, void* dst, const Any& value) {
  const Kind k = t->kind;
  switch (k) {
    case Kind::kPointer:
      // Nil clears the reference. Any other value is applied to the object that make provides, so
      // a null pointer field can be filled; a pointer to a pointer takes one more step of the
      // recursion.
      if (value.IsNil()) {
        t->ref.reset(dst);
        return {};
      }
      return ApplyValue(t->elem, t->ref.make(dst), value);
    case Kind::kRecord:
      // A record is filled from a nested FieldSnapshot only, and keys that snapshot lacks leave
      // their fields alone.
      if (const auto* m = value.Get<FieldSnapshot>()) return ApplyStruct(t, dst, *m);
      return Fail(Errorf("want nested map, got {}", value.TypeName()));
    case Kind::kList:
    case Kind::kArray: {
      const auto* list = value.Get<ValueList>();
      if (list == nullptr && k == Kind::kList) return Fail(Errorf("want slice, got {}", value.TypeName()));
      // An array takes a list of its own length only (snapshots turn arrays
      // into lists); anything else falls through to the checks below.
      if (list == nullptr || (k == Kind::kArray && list->size() != t->length)) break;
      // The elements are built aside and moved over `dst` only when all have been applied, so a
      // bad element leaves the old list as it was.
      Any fresh;
      void* out = fresh.Emplace(t);
      // Only a list needs sizing. An array has its fixed length from the start, and the check
      // above made sure it equals the size of the incoming list.
      if (k == Kind::kList) t->list.resize(out, list->size());
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (Status s = ApplyValue(t->elem, t->ListAt(out, i), (*list)[i]); !s) {
          return Fail(Wrapf(s.error(), "index {}: {}", i, s.error()));
        }
      }
      t->ops.move_assign(dst, out);
      return {};
    }
    default: break;
  }
  // Covers what snapshots pass on in its own type, such as times, bytes and maps. A type without
  // copy assignment goes on to the conversions and, if none fits, to the error at the end.
  if (value.Type() == t && t->ops.copy_assign != nullptr) {
    t->ops.copy_assign(dst, value.Data());
    return {};
  }
  if (k == Kind::kAny) {
    *static_cast<Any*>(dst) = value;
    return {};
  }
  // Snapshots carry integers as int64 and floats as double. Either is accepted for a numeric
  // target, so a number that changed form on its way still applies: 3.0 is written to an integer
  // field as 3.
  const auto* i64 = value.Get<std::int64_t>();
  const auto* f64 = value.Get<double>();
  if (k == Kind::kBool) {
    if (const auto* b = value.Get<bool>()) {
      *static_cast<bool*>(dst) = *b;
      return {};
    }
  } else if (zarvo::schema::IsSignedInt(k)) {
    if (i64 != nullptr || f64 != nullptr) {
      WriteSigned(k, dst, i64 != nullptr ? *i64 : TruncSigned(*f64));
      return {};
    }
  } else if (zarvo::schema::IsUnsignedInt(k)) {
    const auto* u64 = value.Get<std::uint64_t>();
    if (i64 != nullptr || u64 != nullptr || f64 != nullptr) {
      // The int64 form is tried first, as snapshots produce it for unsigned fields too: -1 gives
      // back the largest uint64. A narrower target then keeps the low bits.
      WriteUnsigned(k, dst,
                    i64 != nullptr   ? static_cast<std::uint64_t>(*i64)
                    : u64 != nullptr ? *u64
                                     : TruncUnsigned(*f64));
      return {};
    }
  } else if (zarvo::schema::IsFloat(k)) {
    if (i64 != nullptr || f64 != nullptr) {
      // An int64 beyond 2^53 in magnitude may be rounded on its way to double.
      WriteFloat(k, dst, i64 != nullptr ? static_cast<double>(*i64) : *f64);
      return {};
    }
  } else if (k == Kind::kString) {
    if (const auto* s = value.Get<std::string>()) {
      *static_cast<std::string*>(dst) = *s;
      return {};
    }
  }
  return Fail(Errorf("cannot apply {} to {}", value.TypeName(), t->written_name));
}

Status ApplyStruct(const NativeType* t, void* v, const FieldSnapshot& fields) {
  // Reached with another kind only from ApplyTo; the nested call in ApplyValue comes from its
  // record case.
  if (t->kind != Kind::kRecord) return Fail(Errorf("applyStruct: want struct, got {}", KindName(t->kind)));
  const std::vector<FieldKey>& keys = FieldKeysOf(t);
  std::size_t i = 0;
  for (const NativeField& f : t->Fields()) {
    const FieldKey& key = keys[i++];
    if (!f.exported) continue;
    auto it = fields.find(key.name);
    // An absent key leaves the field at its current value, so a partial map such as the result of
    // Diff updates only what it names. Keys that match no field are ignored.
    if (it == fields.end()) continue;
    if (Status s = ApplyValue(f.type, f.In(v), it->second); !s) {
      return Fail(detail::FieldFailed(f.name, s.error()));
    }
  }
  return {};
}

}  // namespace

namespace detail {

// Errors from nested records stack up from the outside in, as in "field Outer: field Inner:
// cause".
Error FieldFailed(std::string_view name, const Error& cause) {
  return Wrapf(cause, "field {}: {}", name, cause.Text());
}

// Must be called from inside a catch block: the bare `throw` raises the exception being handled
// again to learn its type, and with none in flight the program would terminate. Anything not
// derived from std::exception keeps the text "unknown fault".
Error SnapshotPanic() {
  std::string what = "unknown fault";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {}
  return Errorf("snapshot: panic: {}", what);
}

}  // namespace detail

// Changes the first character only: "Title" becomes "title" and "ID" becomes "iD". An empty name
// stays empty.
std::string LowerFirst(std::string_view name) {
  if (name.empty()) return {};
  const zarvo::base::DecodedRune first = zarvo::base::DecodeRune(name);
  std::string out;
  out.reserve(name.size() + 1);
  // Bytes that do not decode are copied as they stand instead of being encoded anew, so such a
  // name keeps its exact bytes.
  if (first.rune == zarvo::base::kRuneError) {
    out.append(name.substr(0, static_cast<std::size_t>(first.size)));
  } else {
    zarvo::base::AppendRune(out, ToLowerRune(first.rune));
  }
  out.append(name.substr(static_cast<std::size_t>(first.size)));
  return out;
}

// A null type or value gives nil, not an error, and an exception thrown by the value itself is
// caught here as well.
Result<Any> SnapshotValue(const NativeType* type, const void* value) { return SnapGuarded(type, value, false); }

// Unlike SnapshotValue this insists on a record: a null anywhere along the references is an error,
// and so is any other kind at their end.
Result<FieldSnapshot> SnapshotOf(const NativeType* type, const void* value) {
  if (type == nullptr) return Fail(Error("SnapshotOf: nil"));
  if (value == nullptr || !Follow(type, value)) return Fail(Error("SnapshotOf: nil pointer"));
  if (type->kind != Kind::kRecord) {
    return Fail(Errorf("SnapshotOf: want struct or *struct, got {}", KindName(type->kind)));
  }
  return SnapRecord(type, value, false);
}

Result<std::vector<ComponentSlot>> ScanComponents(const NativeType* type, const void* state) {
  // Every failure carries the same code, both as the error's code and as the start of its text.
  const auto invalid = [](std::string text) { return Fail(Error(std::move(text), std::string(kCodeTagInvalid))); };
  if (type == nullptr) return invalid(fmt::format("{}: actor is nil; expected pointer to struct", kCodeTagInvalid));
  // Separates a wrong type passed directly from one found behind a reference, so that each gets
  // its own message.
  const bool reference = type->kind == Kind::kPointer || type->kind == Kind::kAny;
  if (!reference && type->kind != Kind::kRecord) {
    return invalid(fmt::format("{}: actor is {}; expected pointer to struct", kCodeTagInvalid, KindName(type->kind)));
  }
  // From here `type` and `state` describe the record itself, and the slot addresses below are
  // taken from it.
  if (state == nullptr || !Follow(type, state)) {
    return invalid(fmt::format("{}: actor is a nil pointer; expected pointer to struct", kCodeTagInvalid));
  }
  if (type->kind != Kind::kRecord) {
    return invalid(
        fmt::format("{}: actor points to {}; expected pointer to struct", kCodeTagInvalid, KindName(type->kind)));
  }

  std::vector<ComponentSlot> slots;
  for (const NativeField& f : type->Fields()) {
    std::optional<std::string> tag = f.Tag("wendrel");
    if (!tag) continue;
    std::vector<std::string_view> tokens = zarvo::base::Split(*tag, ',');
    // The tokens are views into `tag`, which lives until the end of this pass. Trimming lets
    // "component, admin" count as "component,admin".
    for (std::string_view& t : tokens) t = zarvo::base::TrimSpace(t);
    // Other uses of the tag are passed over without an error. The checks below concern component
    // fields only, and the first one that fails ends the scan without any slots.
    if (tokens.front() != "component") continue;
    const std::string name = zarvo::base::Quote(f.name);
    if (!f.exported) {
      return invalid(
          fmt::format("{}: field {} is unexported; component fields must be exported", kCodeTagInvalid, name));
    }
    if (tokens.size() > 2) {
      return invalid(
          fmt::format("{}: field {} tag has {} comma-separated tokens; expected 1 or 2 (component[,visibility])",
                      kCodeTagInvalid, name, tokens.size()));
    }
    actor::Visibility visibility = actor::kVisibilityInternal;
    if (tokens.size() == 2) {
      std::optional<actor::Visibility> parsed = ParseVisibility(tokens[1]);
      if (!parsed) {
        return invalid(
            fmt::format("{}: field {} tag has invalid visibility {}; expected public, admin, diagnostic, or internal",
                        kCodeTagInvalid, name, zarvo::base::Quote(tokens[1])));
      }
      visibility = *parsed;
    }
    // The slot stores the address of the field inside `state`, not its value. It sees later
    // changes, and is valid only while the state stays alive and in place.
    slots.push_back(ComponentSlot{std::string(f.name), f.In(state), f.type, visibility});
  }
  return slots;
}

Result<FieldSnapshot> SnapshotOfSlots(const NativeType* type, const void* state, std::span<const ComponentSlot> slots) {
  // Comes before the other checks: with no slots the result is empty even for a null type or
  // state.
  if (slots.empty()) return FieldSnapshot{};
  if (type == nullptr) return Fail(Error("SnapshotOfSlots: nil"));
  if (state == nullptr || !Follow(type, state)) return Fail(Error("SnapshotOfSlots: nil pointer"));
  if (type->kind != Kind::kRecord) {
    return Fail(Errorf("SnapshotOfSlots: want struct or *struct, got {}", KindName(type->kind)));
  }
  const zarvo::schema::RecordInfo& record = type->record();
  FieldSnapshot out;
  for (const ComponentSlot& slot : slots) {
    // Looks the field up by name in the type given now and ignores the address stored in the slot,
    // so slots scanned from one object can read another. A name the type lacks is left out.
    const NativeField* f = record.Find(slot.Name);
    if (f == nullptr) continue;
    // A field the record keeps to itself may be read, but not handed out
    // as it is.
    Result<Any> value = SnapGuarded(f->type, f->In(state), !f->exported);
    if (!value) return Fail(detail::FieldFailed(slot.Name, value.error()));
    // The key comes from the slot's name alone; a json tag on the field neither renames it nor
    // leaves it out here.
    out.insert_or_assign(LowerFirst(slot.Name), std::move(*value));
  }
  return out;
}

// An unknown mode gives an empty view rather than an error.
std::string_view String(FingerprintMode mode) {
  switch (static_cast<std::int64_t>(mode.value)) {
    case 0: return "bytes";
    case 1: return "hash";
    case 2: return "per_field";
    default: return {};
  }
}

Result<FieldSnapshot> SnapshotOf(const Any& value) { return SnapshotOf(value.Type(), value.Data()); }

bool DeepEqual(const Any& a, const Any& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  // There is no conversion between types: an int64 1 and a double 1.0 differ. The check also gives
  // DeepEqualValue the single type it needs for both sides.
  if (a.Type() != b.Type()) return false;
  return DeepEqualValue(a.Type(), a.Data(), b.Data());
}

// Walks `next` only, so a key that vanished is not reported. From {a: 1, b: 2} to {a: 1, b: 3, c:
// nil} the result is {b: 3}, as a new key with nil is no change.
FieldSnapshot Diff(const FieldSnapshot& previous, const FieldSnapshot& next) {
  FieldSnapshot out;
  for (const auto& [key, value] : next) {
    auto it = previous.find(key);
    const bool same = it == previous.end() ? value.IsNil() : DeepEqual(it->second, value);
    if (!same) out.emplace(key, value);
  }
  return out;
}

Status ApplyTo(const NativeType* type, void* target, const FieldSnapshot& fields) {
  if (type == nullptr || target == nullptr) return Fail(Error("ApplyTo: want non-nil pointer"));
  // Follows pointers but does not open an Any. A null pointer at this level is an error, whereas
  // ApplyValue creates the object for a null pointer field inside the record.
  while (type->kind == Kind::kPointer) {
    if (type->ref.is_null(target)) return Fail(Error("ApplyTo: nil pointer"));
    target = type->ref.get(target);
    type = type->elem;
  }
  return ApplyStruct(type, target, fields);
}

}  // namespace wendrel::projection

/*
 * Checks a value's kind against its descriptor before encoding, and turns codec failures into
 * errors that carry a structured record. ValidateEncodeType strips dynamic and pointer wrappers,
 * then branches on the descriptor's kind word and returns success or a mismatch text. The
 * functions that build encode and decode errors share MakeRecordError, which keeps the cause's
 * text and attaches schema name, path and identity as detail. That record answers diagnostic
 * queries from its cause first and falls back to its own code last.
 */
#include "zarvo/transport/codec.h"

#include <cstring>
#include <string_view>

#include "zarvo/base/text.h"
#include "zarvo/diagnostics/code_table.h"
#include "zarvo/schema/media.h"

namespace zarvo::transport {

using base::Error;
using base::Errorf;
using base::Fail;
using schema::Kind;
using schema::KindName;
using schema::NativeType;

// The object is allocated once and not deleted, so the reference stays valid even for code that
// runs while static objects are being destroyed.
const Error& kErrEmptyData = *new Error("empty data");

namespace {

// Registered before main so that every diagnostic built from a codec failure
// finds its hint; this file is linked into every program that uses a codec.
const bool kCodesRegistered = [] {
  diagnostics::RegisterCode(kCodeEncodeError, "transport", "Transport encoding failed",
                            "检查待编码值是否符合 schema 类型要求");
  diagnostics::RegisterCode(kCodeDecodeError, "transport", "Transport decoding failed",
                            "检查传输数据是否完整且版本兼容");
  return true;
}();

constexpr std::string_view kFmtNilValue = "cannot encode nil value for schema {}";
constexpr std::string_view kFmtNilPointer = "cannot encode nil pointer for schema {}";
constexpr std::string_view kFmtExpectsMapStruct = "type mismatch: schema {} expects map, got struct {}";
constexpr std::string_view kFmtExpectsMap = "type mismatch: schema {} expects map, got {}";
constexpr std::string_view kFmtExpectsArray = "type mismatch: schema {} expects array/slice, got {}";
constexpr std::string_view kFmtExpectsStructOrMap = "type mismatch: schema {} expects struct or map[string]any, got {}";
constexpr std::string_view kFmtExpectsStruct = "type mismatch: schema {} expects struct, got {}";
// The scalar check names what it wanted: int, long, uint, ulong, integer,
// bool, float or string.
constexpr std::string_view kFmtExpectsScalar = "type mismatch: schema {} expects {}, got {}";
constexpr char kMsgMissingEntries[] = "OrderedMap missing Entries method";

// Whether a descriptor's kind word is `want`, one of the fixed words: the
// comparison is inlined for the word's known length, where comparing the
// strings calls memcmp for each word tried, on every value encoded.
bool KindIs(const std::string& kind, std::string_view want) {
  return kind.size() == want.size() && std::memcmp(kind.data(), want.data(), want.size()) == 0;
}

// Kinds that the type checks treat as records ("struct"): times and ordered
// maps are records in their own right.
bool IsStructLike(Kind k) { return k == Kind::kRecord || k == Kind::kTime || k == Kind::kOrderedMap; }
// Kinds that are lists ("slice"): bytes and raw JSON are byte lists.
bool IsSliceLike(Kind k) { return k == Kind::kList || k == Kind::kBytes || k == Kind::kRawJSON; }

Error Mismatch(const std::string& name, std::string_view want, Kind got) {
  return Errorf(kFmtExpectsScalar, base::Quote(name), want, KindName(got));
}

// Picks the accepted kinds from the scalar's name and looks at the kind only, not at the number
// held, so whether a value fits the scalar's range is not decided here. A name outside the list is
// accepted whatever the kind.
base::Status ValidateScalar(const std::string& name, const NativeType* t) {
  const Kind k = t->kind;
  if (name == schema::kScalarInt || name == schema::kScalarLong) {
    if (schema::IsSignedInt(k)) return {};
    return Fail(Mismatch(name, name, k));
  }
  if (name == schema::kScalarUInt || name == schema::kScalarULong) {
    if (schema::IsUnsignedInt(k)) return {};
    return Fail(Mismatch(name, name, k));
  }
  // These names use the wider IsInteger test, so the message asks for "integer" instead of
  // repeating the scalar's name as the branches above do.
  if (name == schema::kScalarByte || name == schema::kScalarShort || name == schema::kScalarUShort) {
    if (schema::IsInteger(k)) return {};
    return Fail(Mismatch(name, "integer", k));
  }
  if (name == schema::kScalarBool) {
    if (k == Kind::kBool) return {};
    return Fail(Mismatch(name, "bool", k));
  }
  if (name == schema::kScalarFloat || name == schema::kScalarDouble) {
    if (schema::IsFloat(k)) return {};
    return Fail(Mismatch(name, "float", k));
  }
  if (name == schema::kScalarString) {
    // A time is described as a "string" scalar and travels as RFC 3339 text.
    if (k == Kind::kString || k == Kind::kTime) return {};
    return Fail(Mismatch(name, "string", k));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Error records

std::string CodecErrorRecord::Error() const { return err ? err->Text() : std::string(); }

diagnostics::Offered<std::string> CodecErrorRecord::DiagnosticCode() const {
  if (err) {
    // Only the cause itself counts, not errors it wraps further down.
    if (auto* d = dynamic_cast<const diagnostics::Diagnostic*>(err->Detail().get())) {
      // The call is virtual, so codec records nest: a DecodeError whose cause carries an
      // EncodeError with no code further down reports "encode_error", not "decode_error". A cause
      // without detail makes the cast yield null and falls through to the error's own code.
      if (auto code = d->DiagnosticCode()) return code;
    }
    if (!err->Code().empty()) return err->Code();
  }
  return std::string(FallbackCode());
}

diagnostics::Offered<std::optional<diagnostics::Descriptor>> CodecErrorRecord::DiagnosticCause() const {
  if (!err) return std::optional<diagnostics::Descriptor>();
  return std::optional<diagnostics::Descriptor>(diagnostics::Clone(diagnostics::FromError(&*err, {})));
}

namespace {

template <class Record>
Error MakeRecordError(std::string schema_name, std::string path, const identity::CanonicalID& id, const Error& cause,
                      std::string expected = {}, std::string actual = {}) {
  auto rec = std::make_shared<Record>();
  rec->schema_name = std::move(schema_name);
  rec->path = std::move(path);
  rec->identity = id;
  rec->err = cause;
  rec->expected = std::move(expected);
  rec->actual = std::move(actual);
  // The cause is held in two places: Wrap keeps it in the error chain, and rec->err serves the
  // diagnostic methods. Path and schema name stay out of the text, so a caller who wants them has
  // to fetch the record.
  return Error::Wrap(cause.Text(), cause).WithDetail(std::move(rec));
}

}  // namespace

Error NewEncodeError(const schema::TypeDesc& desc, const identity::CanonicalID& id, const Error& cause,
                     std::string path) {
  return MakeRecordError<EncodeError>(desc.name, std::move(path), id, cause);
}

Error DecodeErrorWithPath(std::string path, const Error& cause, const View& view) {
  return MakeRecordError<DecodeError>(view.schema.name, std::move(path), view.identity, cause);
}

Error DecodeErrorWithTypes(std::string path, std::string expected, std::string actual, const Error& cause,
                           const View& view) {
  return MakeRecordError<DecodeError>(view.schema.name, std::move(path), view.identity, cause, std::move(expected),
                                      std::move(actual));
}

// ---------------------------------------------------------------------------
// Helpers

ConstValueRef Deref(ConstValueRef v) {
  // Null is tested before the type is read on each pass. An empty reference needs no separate
  // check, because the null address it yields ends the loop.
  while (!v.IsNull() && v.type->kind == Kind::kPointer) {
    v = {v.type->elem, v.type->ref.get(v.ptr)};
  }
  // A pair with a type but no address is flattened to one with neither, so callers also lose the
  // type an empty reference would have pointed to.
  return v.IsNull() ? ConstValueRef{} : v;
}

std::string_view TypeName(const NativeType* t) {
  return t == nullptr ? std::string_view("<nil>") : std::string_view(t->written_name);
}

bool IsOrderedMapValue(const NativeType* t) { return t != nullptr && t->kind == Kind::kOrderedMap; }

base::Result<std::vector<EntryRef>> OrderedMapEntries(ConstValueRef value) {
  value = Deref(value);
  if (value.IsNull() || !IsOrderedMapValue(value.type) || value.type->map.for_each == nullptr) {
    return Fail(Error(kMsgMissingEntries));
  }
  const NativeType* t = value.type;
  std::vector<EntryRef> out;
  out.reserve(t->map.size(value.ptr));
  t->ForEachEntry(value.ptr, [&](const void* k, const void* v) { out.push_back({{t->key, k}, {t->elem, v}}); });
  return out;
}

// ---------------------------------------------------------------------------
// Encode validation

base::Status ValidateEncodeType(ConstValueRef value, const schema::TypeDesc& desc) {
  const std::string& name = desc.name;
  // The value handed to an encoder is dynamic: it is judged by what it holds.
  while (!value.IsNull() && value.type->kind == Kind::kAny) {
    // Loops because an Any may hold another Any. If the type or the address comes out null, the
    // loop stops and the nil value failure below reports it.
    const auto* any = static_cast<const schema::Any*>(value.ptr);
    value = {any->Type(), any->Data()};
  }
  if (value.IsNull()) return Fail(Errorf(kFmtNilValue, base::Quote(name)));

  // Media validation gets the value as it was before pointers are followed; the other branches
  // judge the value the pointers lead to.
  const ConstValueRef given = value;
  while (value.type->kind == Kind::kPointer) {
    if (value.type->ref.is_null(value.ptr)) return Fail(Errorf(kFmtNilPointer, base::Quote(name)));
    value = {value.type->elem, value.type->ref.get(value.ptr)};
  }

  const NativeType* t = value.type;
  const Kind k = t->kind;
  const std::string& kind = desc.kind;
  if (KindIs(kind, schema::kKindMap)) {
    // Ordered maps have to be accepted before the next line, since IsStructLike counts them as
    // records and would refuse them. Lists pass on kind alone; their element type is not examined.
    if (k == Kind::kMap || IsSliceLike(k) || k == Kind::kOrderedMap) return {};
    if (IsStructLike(k)) return Fail(Errorf(kFmtExpectsMapStruct, base::Quote(name), TypeName(t)));
    return Fail(Errorf(kFmtExpectsMap, base::Quote(name), KindName(k)));
  }
  if (KindIs(kind, schema::kKindArray)) {
    if (IsSliceLike(k) || k == Kind::kArray) return {};
    return Fail(Errorf(kFmtExpectsArray, base::Quote(name), KindName(k)));
  }
  if (KindIs(kind, schema::kKindMedia)) return schema::ValidateMediaValue(given.type, given.ptr);
  if (KindIs(kind, schema::kKindScalar)) return ValidateScalar(name, t);
  if (KindIs(kind, schema::kKindStruct)) {
    if (IsStructLike(k)) return {};
    if (k == Kind::kMap) {
      // A plain map can stand in for a struct only with string keys and Any values: AnyMap passes,
      // while a map from strings to doubles is refused with its type name in the message.
      if (t->key->kind == Kind::kString && t->elem->kind == Kind::kAny) return {};
      return Fail(Errorf(kFmtExpectsStructOrMap, base::Quote(name), TypeName(t)));
    }
    return Fail(Errorf(kFmtExpectsStruct, base::Quote(name), KindName(k)));
  }
  // A kind word that matches none of the branches is not checked further, though null values have
  // already been refused above.
  return {};
}

}  // namespace zarvo::transport

// The contract shared by the value codecs (binary and JSON): the encoded value
// (`View`), the two codec interfaces (`Codec`, `IntoDecoder`), the error
// records both report (`EncodeError`, `DecodeError`), the descriptor check
// both encoders run first (`ValidateEncodeType`) and the ordered-map helpers
// both writers use.
//
// Values reach a codec as a (type, address) pair, `ConstValueRef` for what is
// encoded and `ValueRef` for what a typed decode fills, so any described C++
// value (a record, a list, an `Any`) can be passed without a template per
// type. The member templates `Encode(desc, id, const T&)` and
// `DecodeInto(view, T&)` only wrap the value in such a pair.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::transport {

// ---------------------------------------------------------------------------
// Values

// A read-only reference to a described value. A null `type` or `ptr` is
// "nothing at all".
struct ConstValueRef {
  const schema::NativeType* type = nullptr;
  const void* ptr = nullptr;

  template <schema::Describable T>
  static ConstValueRef Of(const T& v) {
    return {schema::TypeOf<T>(), &v};
  }
  bool IsNull() const { return type == nullptr || ptr == nullptr; }
};

// A mutable reference to a described value: the target of a typed decode. A
// null `ptr` is the empty reference that `DecodeInto` refuses.
struct ValueRef {
  const schema::NativeType* type = nullptr;
  void* ptr = nullptr;

  template <schema::Describable T>
  static ValueRef Of(T& v) {
    return {schema::TypeOf<T>(), &v};
  }
  bool IsNull() const { return type == nullptr || ptr == nullptr; }
  operator ConstValueRef() const { return {type, ptr}; }  // NOLINT: a view of the same value
};

// What an untyped decode yields for a list and for an object / record: the
// "%T" names are "[]interface {}" and "map[string]interface {}". std::map
// keeps keys in ascending byte order.
using AnyList = std::vector<schema::Any>;
using AnyMap = std::map<std::string, schema::Any>;

// ---------------------------------------------------------------------------
// Views

// Names the form of a view; the codecs produce only kViewFull and ignore the
// kind when they decode.
using ViewKind = std::string;
inline constexpr std::string_view kViewFull = "full";

// An encoded value: its form, the descriptor it was encoded against (or is to
// be decoded against), an identity the codecs carry but never interpret, and
// the encoded bytes.
struct View {
  ViewKind kind{kViewFull};
  schema::TypeDesc schema;
  identity::CanonicalID identity;
  std::string data;
};

// ---------------------------------------------------------------------------
// Codec interfaces. Implementations hold no state: one instance serves any
// number of concurrent calls. A derived codec re-exposes the convenience
// templates with `using Codec::Encode; using IntoDecoder::DecodeInto;`.

class Codec {
 public:
  virtual ~Codec() = default;

  // Decodes without a target type into a dynamic value. Failures are
  // DecodeError records.
  virtual base::Result<schema::Any> Decode(const View& view) const = 0;

  // Encodes `value` against `desc`; the view carries `desc`, `id` and the
  // bytes. Failures are EncodeError records.
  virtual base::Result<View> Encode(const schema::TypeDesc& desc, const identity::CanonicalID& id,
                                    ConstValueRef value) const = 0;

  template <schema::Describable T>
  base::Result<View> Encode(const schema::TypeDesc& desc, const identity::CanonicalID& id, const T& value) const {
    return Encode(desc, id, ConstValueRef::Of(value));
  }
};

class IntoDecoder {
 public:
  virtual ~IntoDecoder() = default;

  // Decodes into the value `target` refers to, in place: what the input does
  // not carry keeps its previous contents, and a failure may leave the target
  // partly written (each codec says which parts it builds aside). Failures
  // are DecodeError records.
  virtual base::Status DecodeInto(const View& view, ValueRef target) const = 0;

  template <schema::Describable T>
  base::Status DecodeInto(const View& view, T& target) const {
    return DecodeInto(view, ValueRef::Of(target));
  }
  // A null pointer is refused like an empty reference.
  template <schema::Describable T>
  base::Status DecodeInto(const View& view, T* target) const {
    return DecodeInto(view, ValueRef{schema::TypeOf<T>(), target});
  }
};

// ---------------------------------------------------------------------------
// Errors

// Diagnostic codes, registered in the code table when the program starts.
inline constexpr char kCodeEncodeError[] = "encode_error";
inline constexpr char kCodeDecodeError[] = "decode_error";

// Shared fixed errors.
extern const base::Error& kErrEmptyData;  // "empty data"

// The fields of a codec failure; carried as the payload of the returned
// base::Error (find it with err.As<EncodeError>() / err.As<DecodeError>()).
// The base::Error's text is the cause's text and its cause is `err`, so Is()
// reaches every error the cause wraps.
class CodecErrorRecord : public diagnostics::Diagnostic {
 public:
  std::string schema_name;         // Name of the descriptor (the view's for a decode)
  std::string path;                // dotted place inside the value, or empty
  identity::CanonicalID identity;  // copied from the call or the view
  std::optional<base::Error> err;  // the cause
  std::string expected;            // set only by decode canonicalisation failures
  std::string actual;

  // The cause's text; empty without a cause. Schema name and path are not
  // part of it.
  std::string Error() const;
  // The cause, or nullptr.
  const base::Error* Unwrap() const { return err ? &*err : nullptr; }

  // The cause's own diagnostic code when it offers one (a Diagnostic payload
  // of the cause that offers a code, or the cause's own error code); else
  // "encode_error" / "decode_error".
  diagnostics::Offered<std::string> DiagnosticCode() const override;
  diagnostics::Offered<std::string> DiagnosticPath() const override { return path; }
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return expected; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return actual; }
  // Nothing without a cause; else the cause's descriptor (FromError with an
  // empty fallback), as an independent copy.
  diagnostics::Offered<std::optional<diagnostics::Descriptor>> DiagnosticCause() const override;

 protected:
  virtual const char* FallbackCode() const = 0;
};

class EncodeError final : public CodecErrorRecord {
 protected:
  const char* FallbackCode() const override { return kCodeEncodeError; }
};

class DecodeError final : public CodecErrorRecord {
 protected:
  const char* FallbackCode() const override { return kCodeDecodeError; }
};

// An encode failure: schema name from `desc`, the call's identity, `cause`
// and `path` (empty unless the codec knows where the failure lies).
base::Error NewEncodeError(const schema::TypeDesc& desc, const identity::CanonicalID& id, const base::Error& cause,
                           std::string path = {});

// A decode failure of `view` at `path` with `cause` (format the cause with
// base::Errorf / base::Wrapf; a wrapped argument stays reachable).
base::Error DecodeErrorWithPath(std::string path, const base::Error& cause, const View& view);

// As DecodeErrorWithPath, recording what the descriptor required and what
// was found.
base::Error DecodeErrorWithTypes(std::string path, std::string expected, std::string actual, const base::Error& cause,
                                 const View& view);

// ---------------------------------------------------------------------------
// Encode validation

// Checks `value` against `desc` before anything is written; the same rules
// for both encoders. An `Any` given as the value is judged by what it holds;
// references are followed. Fails with "cannot encode nil value for schema
// %q", "cannot encode nil pointer for schema %q", "type mismatch: schema %q
// expects ..." or the media validation's own failure. Times pass a "string"
// scalar, as both codecs write them as text.
base::Status ValidateEncodeType(ConstValueRef value, const schema::TypeDesc& desc);

// ---------------------------------------------------------------------------
// Ordered maps

// True when t is one of the schema component's ordered maps.
bool IsOrderedMapValue(const schema::NativeType* t);

// One entry of an ordered map, by reference into the map.
struct EntryRef {
  ConstValueRef key;
  ConstValueRef value;
};

// The entries of an ordered map (references followed), in order. Fails with
// "OrderedMap missing Entries method" for a value that is not an ordered map.
base::Result<std::vector<EntryRef>> OrderedMapEntries(ConstValueRef value);

// ---------------------------------------------------------------------------
// Helpers

// Follows references to the value they finally refer to; an empty reference
// gives a null result.
ConstValueRef Deref(ConstValueRef v);

// The "%T" name of a described type: "int8", "[]interface {}", "*schema.Media".
std::string_view TypeName(const schema::NativeType* t);

}  // namespace zarvo::transport

// The JSON engine: one writer and one reader over described native values
// (schema::NativeType), used by the JSON value codec and by every component
// that stores or exchanges JSON documents.
//
// Output is byte-exact whatever the mode: record fields in declaration order
// (embedded records flattened), map members in ascending byte order of their
// keys (integer keys as decimal strings), Go-style string escaping, exact
// 64-bit integers, shortest round-trip floats, RFC 3339 times with
// nanoseconds, raw JSON compacted, bytes in standard base64, absent lists,
// maps and references as null, ordered maps as arrays of {"Key","Value"}.
//
// Two modes set how forgiving the engine is:
//   kClassic  Go's classic rules: object members matched to record fields
//             ignoring ASCII case (an exact match preferred), the last of a
//             duplicated member wins, invalid UTF-8 replaced by U+FFFD.
//   kStrict   the value codec's rules: members matched by exact key; a
//             duplicated member and invalid UTF-8 fail, in reading and writing.
// In both modes unknown members are ignored, members that are missing leave
// the target's value as it was, null leaves scalars and records unchanged and
// empties lists, maps, references and dynamic values, and trailing content
// after the document fails.
//
// Failures carry a JSONError detail (find it with err.As<JSONError>()) with
// the JSON Pointer of the failing value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/decode_budget.h"

namespace zarvo::transport {

enum class JSONMode : std::uint8_t {
  kClassic,
  kStrict,
};

struct JSONWriteOptions {
  JSONMode mode = JSONMode::kClassic;
  // Writes <, > and & as \u003c, \u003e and \u0026 so that the text can sit
  // inside HTML. U+2028 and U+2029 are escaped whatever this says.
  bool escape_html = true;
  // Two-space indentation with "key": value, for files people read.
  bool indent = false;
  // Ends the text with "\n".
  bool trailing_newline = false;
};

struct JSONReadOptions {
  JSONMode mode = JSONMode::kClassic;
  // Numbers read into a dynamic value (schema::Any) keep their literal text
  // as a JSONNumber instead of becoming a double.
  bool use_number = false;
  // The bytes the read may build (see decode_budget.h); past it the read
  // fails with an error that Is(kErrDecodeBudget).
  std::size_t decode_budget = kDefaultDecodeBudget;
};

// Deepest nesting of arrays and objects the reader accepts and the writer
// produces; hostile input cannot exhaust the stack, nor can a value that
// refers to itself through shared references.
inline constexpr std::size_t kJSONMaxDepth = 512;

// A JSON number kept as its literal text (written as "json.Number"). Written
// as the bare literal (an empty one as 0); reading a number into it keeps
// the literal.
struct JSONNumberTag {
  static constexpr std::string_view kName = "Number";
  static constexpr std::string_view kComponent = "json";
};
using JSONNumber = schema::Named<JSONNumberTag, std::string>;

// Where and how the reader or writer failed.
struct JSONError : base::ErrorDetail {
  enum class Kind : std::uint8_t {
    kSyntax,    // the text is not JSON (reader only)
    kSemantic,  // valid JSON that does not fit the value, or a value JSON cannot hold
  };
  Kind kind = Kind::kSemantic;
  // JSON Pointer (RFC 6901) of the failing value: "" for the whole document,
  // "/items/0/name" below it.
  std::string pointer;
  // Byte offset into the input where reading stopped; -1 for the writer.
  std::int64_t offset = -1;

  JSONError(Kind k, std::string p, std::int64_t off) : kind(k), pointer(std::move(p)), offset(off) {}
};

// Fixed errors, recognised with err.Is(...).
extern const base::Error& kErrJSONMaxDepth;       // "json: exceeded max depth"
extern const base::Error& kErrJSONUnexpectedEnd;  // "unexpected end of JSON input"
extern const base::Error& kErrJSONInvalidUTF8;    // "json: invalid UTF-8 in string" (strict mode)

// Writing ------------------------------------------------------------------

// Appends the JSON text of *value (of type t) to out; a null t or value
// writes null. On failure out is left as it was.
base::Status AppendJSON(std::string& out, const schema::NativeType* t, const void* value,
                        const JSONWriteOptions& options = {});

base::Result<std::string> MarshalJSON(const schema::NativeType* t, const void* value,
                                      const JSONWriteOptions& options = {});

template <class T>
requires schema::Describable<T> base::Result<std::string> MarshalJSON(const T& value,
                                                                      const JSONWriteOptions& options = {}) {
  return MarshalJSON(schema::TypeOf<T>(), &value, options);
}

// Reading ------------------------------------------------------------------

// Reads one JSON document into *target (of type t), merging into what the
// target holds as described above: record fields and list elements already
// there are read into, a repeated map key takes a fresh value. A null t
// fails with "json: Unmarshal(nil)", a null target with
// "json: Unmarshal(nil *T)". On failure the target may be partly written.
base::Status UnmarshalJSON(std::string_view json, const schema::NativeType* t, void* target,
                           const JSONReadOptions& options = {});

template <class T>
requires schema::Describable<T> base::Status UnmarshalJSON(std::string_view json, T& target,
                                                           const JSONReadOptions& options = {}) {
  return UnmarshalJSON(json, schema::TypeOf<T>(), &target, options);
}

}  // namespace zarvo::transport

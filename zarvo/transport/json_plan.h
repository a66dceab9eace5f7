// Internal to the JSON engine: per-type plans shared by the writer and the
// reader. A plan is worked out once per native type and kept for the whole
// run: record fields flattened through embedded records by Go's promotion
// rules, with their keys pre-escaped, and the plans of element, key and
// field types linked directly so that walking a value needs no lookups.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json_own_writer.h"

namespace zarvo::transport::json_detail {

struct TypePlan;

// One step from a record into an embedded record it holds.
struct Hop {
  std::size_t offset = 0;
  // The embedded member is a reference to the record: follow it (a null one
  // hides the promoted fields when writing, and is made when reading).
  const schema::NativeType* ref = nullptr;
};

// Whether the n bytes at a and b are the same. Keys are short, so the
// usual lengths take two overlapping word compares instead of a call.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return std::memcmp(a, b, n) == 0;
}

struct FieldPlan {
  std::string name;  // the JSON key
  // ",\"name\":" with the comma that leads every member but the first,
  // escaped without HTML escaping; key_html the same with <, > and &
  // escaped.
  std::string key;
  std::string key_html;
  const TypePlan* plan = nullptr;
  std::size_t offset = 0;  // within the innermost record, after `via`
  std::vector<Hop> via;    // embedded records passed through; empty for own fields
  bool omitempty = false;
  bool quoted = false;  // the ",string" option on a bool, number or string
  // The name needs no escaping, so input that spells the key as `key` does
  // names this field (the reader's shortcut).
  bool raw_key = false;

  // The length of the key and colon ("\"name\":", as the writer spells
  // them) when the text at [p, end) starts with them, else 0; always 0 for
  // a name that is not raw_key.
  std::size_t KeyAt(const char* p, const char* end) const {
    if (!raw_key) return 0;
    const std::size_t n = key.size() - 1;
    if (static_cast<std::size_t>(end - p) < n) return 0;
    return SameBytes(p, key.data() + 1, n) ? n : 0;
  }

  // The field's value inside `record`, or nullptr when an embedded
  // reference on the way is null.
  const void* In(const void* record) const {
    const char* p = static_cast<const char*>(record);
    for (const Hop& h : via) {
      p += h.offset;
      if (h.ref != nullptr) {
        p = static_cast<const char*>(h.ref->ref.get(p));
        if (p == nullptr) return nullptr;
      }
    }
    return p + offset;
  }
  // The field's value inside `record`, making null embedded references.
  void* Make(void* record) const {
    char* p = static_cast<char*>(record);
    for (const Hop& h : via) {
      p += h.offset;
      if (h.ref != nullptr) p = static_cast<char*>(h.ref->ref.make(p));
    }
    return p + offset;
  }
};

enum class Special : std::uint8_t {
  kNone,
  kByteList,  // a list of uint8 elements: base64 text, as Go writes []byte
  kNumber,    // JSONNumber: the literal itself
};

struct TypePlan {
  const schema::NativeType* type = nullptr;
  schema::Kind kind = schema::Kind::kInvalid;
  Special special = Special::kNone;
  const TypePlan* elem = nullptr;  // lists, arrays, maps, ordered maps, references
  const TypePlan* key = nullptr;   // maps, ordered maps
  std::vector<FieldPlan> fields;   // records, after flattening
  // Records: exact-key lookup used when the expected next field misses.
  // Sorted (name, index) pairs; small records are scanned instead.
  std::vector<std::pair<std::string_view, std::uint32_t>> by_name;
  // The type's own writer (SetJSONOwnWriter), or null: the walk below.
  mutable std::atomic<JSONOwnWriter> own_writer{nullptr};

  // The index of the field named exactly `name`, or -1.
  int FindExact(std::string_view name, std::size_t hint) const;
  // The first field whose name equals `name` ignoring ASCII case, or -1.
  int FindFolded(std::string_view name) const;
};

// The plan of t; built on first use, safe from any thread.
const TypePlan* PlanFor(const schema::NativeType* t);

// Pieces the writer and reader lend each other.

// Appends s as a JSON string with Go's escaping; invalid UTF-8 becomes
// \ufffd.
void AppendQuotedKey(std::string& out, std::string_view s, bool escape_html);
// True for a JSON number literal, exactly.
bool IsValidNumber(std::string_view s);
// Checks that `in` is one JSON document and appends it without insignificant
// white space; with escape_html, <, >, &, U+2028 and U+2029 inside strings
// are escaped. Returns the reader's failure.
std::optional<base::Error> AppendCompact(std::string& out, std::string_view in, bool escape_html, bool strict);

}  // namespace zarvo::transport::json_detail

// Media references carried inside messages ({mime, src}) and their validation:
// the mime must be a type/subtype pair, the source a "data:", "file:" or
// "https:" reference, and inline data may not exceed 1 MiB.
#pragma once

#include <cstdint>
#include <string>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::schema {

struct Media {
  std::string mime;  // "type/subtype"
  std::string src;   // a "data:", "file:" or "https:" reference

  friend bool operator==(const Media&, const Media&) = default;
};

ZARVO_RECORD(Media, "schema", ZARVO_FIELD(mime, "Mime", R"(json:"mime")"), ZARVO_FIELD(src, "Src", R"(json:"src")"));

// Largest inline ("data:") reference accepted, in bytes.
inline constexpr std::int64_t kMediaInlineLimit = 1048576;

// Payload of the error for an over-long inline reference; find it with
// err.As<MediaInlineTooLargeError>().
struct MediaInlineTooLargeError : base::ErrorDetail {
  std::int64_t size = 0;   // length of the inline reference in bytes
  std::int64_t limit = 0;  // the limit in bytes

  MediaInlineTooLargeError(std::int64_t s, std::int64_t l) : size(s), limit(l) {}
  // "inline media data: URL is %d bytes, exceeding the %d byte limit"
  base::Error ToError() const;
};

// True when t is a record with text fields named Mime and Src (also found
// through embedded records).
bool IsMediaStructType(const NativeType* t);

// Checks a media value: a Media (or a reference to one), another record for
// which IsMediaStructType holds, or a text-keyed map whose "mime" and "src"
// entries hold text (directly or inside an Any). An Any is judged by what it
// holds. Returns the first failing rule's error.
base::Status ValidateMediaValue(const NativeType* t, const void* value);
template <class T>
requires Describable<T> base::Status ValidateMediaValue(const T& value) {
  return ValidateMediaValue(TypeOf<T>(), &value);
}

}  // namespace zarvo::schema

// Lenient reading of provider answers: members of the wrong type read as
// absent, as a decoder that ignores what it does not know reads them.
// Included only by the providers' sources (it brings in Boost.JSON).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "zarvo/base/error.h"

namespace quillnest::media::core {

// The parsed answer; none when the text is not JSON.
inline std::optional<boost::json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The answer as one JSON object; a text that is not one fails with the
// parser's reason.
inline zarvo::base::Result<boost::json::object> DecodeObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return zarvo::base::Fail(ec.message());
  if (!v.is_object()) return zarvo::base::Fail("answer is not a JSON object");
  return std::move(v.as_object());
}

inline const boost::json::object* Obj(const boost::json::value* v) {
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}
inline const boost::json::object* Obj(const boost::json::object* o, std::string_view key) {
  return o == nullptr ? nullptr : Obj(o->if_contains(key));
}
inline const boost::json::array* Arr(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}
inline std::string Str(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}
inline std::string Str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}
inline bool Bool(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return false;
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}
inline std::int64_t Int(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return 0;
  const boost::json::value* v = o->if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}
inline std::string JSONText(const boost::json::value& v) { return boost::json::serialize(v); }

}  // namespace quillnest::media::core

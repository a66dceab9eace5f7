// What the session host and the window operator share to read the
// messages a browser window's page posts: field readers that take a value
// of another type as empty or zero, and the small text helpers around
// them. Included only by this folder's sources that parse those messages:
// it brings Boost.JSON.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::browser::internal {

inline void StopTimer(std::optional<wendrel::concurrency::Timer>& t) {
  if (t) t->Stop();
  t.reset();
}

inline std::string Quoted(std::string_view s) {
  std::string out;
  zarvo::base::AppendJSONQuoted(out, s);
  return out;
}

inline std::string TextOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

inline double NumberOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

// A number that does not fit 32 bits counts as 0.
inline std::int32_t Int32Of(const boost::json::object& o, std::string_view key) {
  const double d = NumberOf(o, key);
  if (!(d > -2147483648.0 && d < 2147483647.0)) return 0;
  return static_cast<std::int32_t>(d);
}

}  // namespace quillnest::desktop::browser::internal

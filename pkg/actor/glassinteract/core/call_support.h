// What the glasses link's wings share: the services and calls they
// reach, the display modes, the error prefix, and how other actors'
// answers are read (the record itself, its JSON bytes, or a generic map
// re-read as the record).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarvo/base/error.h"

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::glassinteract {

inline constexpr std::string_view kWorkspaceService = "workspace";
inline constexpr std::string_view kCallCoordinatorLookup = "workspace.coordinator_lookup";
inline constexpr std::string_view kModeIdle = "idle";
inline constexpr std::string_view kModeOther = "other";

// "<call id>: <error text>".
inline std::string Prefixed(std::string_view call_id, const zarvo::base::Error& e) {
  return fmt::format("{}: {}", call_id, e.Text());
}

// "<call id>: the change could not be saved: <error text>", keeping the
// cause: the answer of a call whose change the store refused.
inline zarvo::base::Error NotSaved(std::string_view call_id, const zarvo::base::Error& e) {
  return zarvo::base::Error::Wrap(fmt::format("{}: the change could not be saved: {}", call_id, e.Text()), e);
}

// Nullopt for any other value and for bytes that do not decode.
template <class T>
std::optional<T> Decode(const zarvo::schema::Any& v) {
  namespace zs = zarvo::schema;
  if (const T* t = v.Get<T>()) return *t;
  T out{};
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    if (!zarvo::transport::UnmarshalJSON(b->str(), out)) return std::nullopt;
    return out;
  }
  if (v.Type() && (v.Type()->kind == zs::Kind::kMap || v.Type()->kind == zs::Kind::kOrderedMap)) {
    if (auto json = zarvo::transport::MarshalJSON(v)) (void)zarvo::transport::UnmarshalJSON(*json, out);
    return out;
  }
  return std::nullopt;
}

}  // namespace quillnest::glassinteract

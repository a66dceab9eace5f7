// Reading members out of a decoded server event with a strict decoder's type
// rules: null counts as absent, and a member of the wrong JSON type fails the
// whole event (the first such mismatch is kept). Included only by the
// clients' .cpp files (it pulls in Boost.JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quillnest::llmclient::internal {

class MemberReader {
 public:
  // The first type mismatch, as a decode error's cause text; empty when none.
  const std::optional<std::string>& Bad() const { return bad_; }

  const boost::json::value* Member(const boost::json::object& o, std::string_view key) const {
    const auto* v = o.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  bool Has(const boost::json::object& o, std::string_view key) const { return Member(o, key) != nullptr; }
  std::string Text(const boost::json::object& o, std::string_view key) {
    const auto* v = Member(o, key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Mismatch(key, "string"), std::string();
    return std::string(v->get_string());
  }
  std::int64_t Int(const boost::json::object& o, std::string_view key) {
    const auto* v = Member(o, key);
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    return Mismatch(key, "integer"), 0;
  }
  const boost::json::object* Object(const boost::json::object& o, std::string_view key) {
    const auto* v = Member(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) return Mismatch(key, "object"), nullptr;
    return &v->get_object();
  }

 private:
  void Mismatch(std::string_view key, std::string_view want) {
    if (!bad_) bad_ = "member \"" + std::string(key) + "\" is not a JSON " + std::string(want);
  }
  std::optional<std::string> bad_;
};

}  // namespace quillnest::llmclient::internal

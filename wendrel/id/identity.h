// Caller identities and roles: who makes a call, as the policy store sees it.
//
// A Role is a dotted path ("system", "peer.app.reader"); a rule written for
// any dotted prefix of a role also applies to the role, which Effective()
// expresses by listing the role and its prefixes, most specific first.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace wendrel::id {

// How the caller authenticated.
enum class IdentityKind : int {
  kAnonymous = 0,       // no credentials
  kToken = 1,           // a token
  kAppCertificate = 2,  // an installed app's certificate
};

inline constexpr std::string_view kKindAnonymous = "anonymous";
inline constexpr std::string_view kKindToken = "token";
inline constexpr std::string_view kKindAppCertificate = "app_certificate";

// The kind's name; empty for a value outside the enumeration.
std::string_view String(IdentityKind kind);

class Role {
 public:
  Role() = default;
  explicit Role(std::string text) : text_(std::move(text)) {}
  explicit Role(std::string_view text) : text_(text) {}
  explicit Role(const char* text) : text_(text) {}

  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }

  // The role and each prefix ending before one of its dots, longest first:
  // "a.b.c" gives a.b.c, a.b, a; "a..b" gives a..b, "a.", a; ".x" gives .x
  // and the empty role. A role without dots (also the empty one) gives itself.
  std::vector<Role> Effective() const;

  friend bool operator==(const Role&, const Role&) = default;
  friend std::strong_ordering operator<=>(const Role&, const Role&) = default;

 private:
  std::string text_;
};

// Who is calling. The zero value is the anonymous caller.
struct Identity {
  IdentityKind Kind = IdentityKind::kAnonymous;
  std::string Subject{};  // the authenticated principal: a user or a service name
  id::Role Role{};

  bool IsZero() const { return Kind == IdentityKind::kAnonymous && Subject.empty() && Role.Empty(); }
  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace wendrel::id

template <>
struct std::hash<wendrel::id::Role> {
  std::size_t operator()(const wendrel::id::Role& r) const noexcept { return std::hash<std::string>{}(r.Text()); }
};

template <>
struct fmt::formatter<wendrel::id::Role> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wendrel::id::Role& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.Text(), ctx);
  }
};

template <>
struct fmt::formatter<wendrel::id::IdentityKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(wendrel::id::IdentityKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(wendrel::id::String(k), ctx);
  }
};

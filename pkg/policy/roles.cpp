/*
 * Decides access by looking a role up in a short list of accepted roles. The Require functions
 * differ only in the list and the wording they hand to one shared helper, while TokenRole picks
 * the single role text out of a token's list.
 */
#include "pkg/policy/roles.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::policy {

namespace zb = zarvo::base;

namespace {

// `requires_` only shapes the message and has no part in the decision, so it must be kept in step
// with `accepted` by hand.
zb::Status Check(std::string_view role, std::initializer_list<std::string_view> accepted, std::string_view requires_) {
  if (std::find(accepted.begin(), accepted.end(), role) != accepted.end()) return {};
  return zb::Fail(fmt::format("forbidden: requires {}, got {}", requires_, zb::Quote(role)));
}

}  // namespace

std::string TokenRole(std::span<const std::string> roles) {
  // front() on an empty span is undefined, so the empty case is settled first.
  return roles.empty() ? std::string(kRoleViewer) : roles.front();
}

zb::Status RequireAdmin(std::string_view role) { return Check(role, {kRoleAdmin}, "admin role"); }

zb::Status RequireDeveloper(std::string_view role) {
  return Check(role, {kRoleAdmin, kRoleDeveloper}, "developer role or higher");
}

zb::Status RequireAgentOrHuman(std::string_view role) {
  return Check(role, {kRoleAdmin, kRoleAgent, kRoleDeveloper, kRoleSystem}, "agent or manager role");
}

zb::Status RequireDeveloperOrManager(std::string_view role) {
  return Check(role, {kRoleAdmin, kRoleDeveloper, kRoleSystem}, "developer or manager role");
}

zb::Status RequireOperatorOrInternal(std::string_view role) {
  // The leading "" is what admits a call without a role; the other lists lack it and refuse such a
  // call.
  return Check(role, {"", kRoleAdmin, kRoleAgent, kRoleSystem, kRoleOperator, kRoleDeveloper},
               "operator, internal or manager role");
}

}  // namespace quillnest::policy

// The fixed role checks services call at the top of their handlers. Each
// compares the whole role text exactly: no dotted parents, no case folding.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::policy {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleDeveloper = "developer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleAgent = "agent";
inline constexpr std::string_view kRoleSystem = "system";

// The one role a signed-in account acts in, read from its token's roles:
// the first, "viewer" when there is none. Every route that takes an
// account's token reads it with this, so that no route grants an account
// more than another does.
std::string TokenRole(std::span<const std::string> roles);

// "forbidden: requires admin role, got %q" unless the role is "admin".
zarvo::base::Status RequireAdmin(std::string_view role);
// admin or developer.
zarvo::base::Status RequireDeveloper(std::string_view role);
// admin, agent, developer or system.
zarvo::base::Status RequireAgentOrHuman(std::string_view role);
// admin, developer or system.
zarvo::base::Status RequireDeveloperOrManager(std::string_view role);
// The empty role of an internal call, admin, agent, system, operator or
// developer.
zarvo::base::Status RequireOperatorOrInternal(std::string_view role);

}  // namespace quillnest::policy

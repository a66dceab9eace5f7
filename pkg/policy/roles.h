// The fixed role checks services call at the top of their handlers. Each
// compares the whole role text exactly: no dotted parents, no case folding.
#pragma once

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::policy {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleDeveloper = "developer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleAgent = "agent";
inline constexpr std::string_view kRoleSystem = "system";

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

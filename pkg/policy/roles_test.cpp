/*
 * Pins the role checks and the token role down with two tables. Checks are held as callables
 * beside a role and the expected outcome, so one loop covers functions with the same signature.
 * Outcomes are compared as text, which fixes the wording of a refusal as well as the decision.
 */
#include "pkg/policy/roles.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::policy {
namespace {

TEST(RoleChecks, AcceptExactlyTheirRoles) {
  using Check = std::function<zarvo::base::Status(std::string_view)>;
  // `role` is an owned string that outlives the call, so the string_view the check receives stays
  // valid.
  struct Case {
    std::string name;
    Check check;
    std::string role;
    std::string want;  // "ok" or the error text
  };
  // Near misses such as "Admin" and "admin.ops" guard the exact comparison. The last row covers
  // quoting: a double quote and a newline inside the role must come out as backslash escapes,
  // which keeps the message on one line.
  const std::vector<Case> cases = {
      {"admin", RequireAdmin, "admin", "ok"},
      {"admin, capitalised", RequireAdmin, "Admin", "forbidden: requires admin role, got \"Admin\""},
      {"admin, dotted below", RequireAdmin, "admin.ops", "forbidden: requires admin role, got \"admin.ops\""},
      {"admin, empty", RequireAdmin, "", "forbidden: requires admin role, got \"\""},
      {"developer", RequireDeveloper, "developer", "ok"},
      {"developer, viewer", RequireDeveloper, "viewer", "forbidden: requires developer role or higher, got \"viewer\""},
      {"agent or human, system", RequireAgentOrHuman, "system", "ok"},
      {"agent or human, empty", RequireAgentOrHuman, "", "forbidden: requires agent or manager role, got \"\""},
      {"agent or human, operator", RequireAgentOrHuman, "operator",
       "forbidden: requires agent or manager role, got \"operator\""},
      {"developer or manager, agent", RequireDeveloperOrManager, "agent",
       "forbidden: requires developer or manager role, got \"agent\""},
      {"developer or manager, system", RequireDeveloperOrManager, "system", "ok"},
      {"operator or internal, empty", RequireOperatorOrInternal, "", "ok"},
      {"operator or internal, operator", RequireOperatorOrInternal, "operator", "ok"},
      {"operator or internal, viewer", RequireOperatorOrInternal, "viewer",
       "forbidden: requires operator, internal or manager role, got \"viewer\""},
      {"quotes are escaped", RequireAdmin, "a\"b\n", "forbidden: requires admin role, got \"a\\\"b\\n\""},
  };
  for (const Case& c : cases) {
    zarvo::base::Status st = c.check(c.role);
    // error() is read only when the status is a failure; success is mapped to "ok" so that both
    // outcomes fit one string comparison.
    EXPECT_EQ(st ? std::string("ok") : st.error().Text(), c.want) << c.name;
  }
}

// Every route reads an account's token to the same one role.
TEST(TokenRole, IsTheFirstRoleOrViewer) {
  struct Case {
    std::vector<std::string> roles;
    std::string want;
  };
  // The pairs with "admin" and "viewer" in both orders show that position decides, not rank:
  // {"viewer", "admin"} gives "viewer".
  const Case cases[] = {
      {{}, "viewer"},
      {{"admin"}, "admin"},
      {{"admin", "viewer"}, "admin"},
      {{"viewer", "admin"}, "viewer"},
      {{"operator", "developer"}, "operator"},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRole(c.roles), c.want) << ::testing::PrintToString(c.roles);
}

}  // namespace
}  // namespace quillnest::policy

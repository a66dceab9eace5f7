/*
 * Runs one table of callers through ConfirmStands twice, with the flag set and with it clear, so
 * each row shows its own result and that nothing stands without the flag.
 */
#include "pkg/policy/confirm.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::policy {
namespace {

using wendrel::id::Identity;
using wendrel::id::IdentityKind;
using wendrel::id::Role;

// The default subject keeps the identity from being blank, so a case that names only a role is
// decided by that role.
Identity Caller(std::string_view role, std::string_view subject = "someone") {
  return Identity{IdentityKind::kToken, std::string(subject), Role(role)};
}

TEST(ConfirmStands, OnlyForTheCallersThatSpeakForTheUser) {
  struct Case {
    std::string name;
    Identity caller;
    bool stands;  // with the flag set; without it nothing stands
  };
  // The first and last rows differ only in whether an identity exists: a default Identity stands,
  // while one with a subject and an empty role does not.
  const std::vector<Case> cases = {
      {"the program's own call", Identity{}, true},
      {"the program's own actor", Caller("system", "theme"), true},
      {"an administrator", Caller("admin"), true},
      {"an agent, stamped by its permission step", Caller("agent", "agent-1"), true},
      {"a developer", Caller("developer"), false},
      {"an operator", Caller("operator"), false},
      {"a viewer", Caller("viewer"), false},
      {"a plug-in", Caller("plugin", "notes"), false},
      {"an anonymous caller", Caller("anonymous", ""), false},
      {"an unknown role", Caller("auditor"), false},
      {"a role that only looks like admin", Caller("Admin"), false},
      {"a dotted role below admin", Caller("admin.ops"), false},
      {"a subject without a role", Identity{IdentityKind::kToken, "mallory", Role()}, false},
  };
  for (const Case& c : cases) {
    // EXPECT failures do not end the loop, so the streamed name is what tells several failing rows
    // apart.
    EXPECT_EQ(ConfirmStands(c.caller, true), c.stands) << c.name;
    EXPECT_FALSE(ConfirmStands(c.caller, false)) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::policy

/*
 * Checks the prefix expansion of roles, the names of identity kinds, and which identities count as
 * zero. The role cases are a table that includes empty segments and leading or trailing dots.
 */
#include "wendrel/id/identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::id {
namespace {

std::vector<std::string> Texts(const std::vector<Role>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles) out.push_back(r.Text());
  return out;
}

TEST(Role, EffectiveListsPrefixesMostSpecificFirst) {
  struct Case {
    std::string role;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"system", {"system"}},
      {"", {""}},
      {"a.b.c", {"a.b.c", "a.b", "a"}},
      {"a..b", {"a..b", "a.", "a"}},
      {".x", {".x", ""}},
      {"a.", {"a.", "a"}},
      {".", {".", ""}},
      {"peer.app.reader", {"peer.app.reader", "peer.app", "peer"}},
  };
  for (const auto& c : cases) {
    // The role is streamed so that a failure names its table row.
    EXPECT_EQ(Texts(Role(c.role).Effective()), c.want) << c.role;
  }
}

TEST(IdentityKind, Names) {
  EXPECT_EQ(String(IdentityKind::kAnonymous), "anonymous");
  EXPECT_EQ(String(IdentityKind::kToken), "token");
  EXPECT_EQ(String(IdentityKind::kAppCertificate), "app_certificate");
  // The enum has a fixed underlying type, so 3 and -1 are valid values that match no case and
  // reach the empty return.
  EXPECT_EQ(String(static_cast<IdentityKind>(3)), "");
  EXPECT_EQ(String(static_cast<IdentityKind>(-1)), "");
  EXPECT_EQ(fmt::format("{}", IdentityKind::kToken), "token");
}

TEST(Identity, ZeroIsTheAnonymousCaller) {
  EXPECT_TRUE(Identity{}.IsZero());
  // Each line sets a single field, showing that any one of them alone makes the identity non-zero.
  EXPECT_FALSE((Identity{.Subject = "alice"}).IsZero());
  EXPECT_FALSE((Identity{.Role = Role("system")}).IsZero());
  EXPECT_FALSE((Identity{.Kind = IdentityKind::kToken}).IsZero());
}

}  // namespace
}  // namespace wendrel::id

// The ledger of account generations: which tokens still speak for their
// account.
#include "pkg/auth/account_ledger.h"

#include <gtest/gtest.h>

namespace quillnest::auth {
namespace {

// Holds tokens against the ledger, first by bare user id and generation, then through real tokens
// made and verified by a Manager. In both tests Replace sets the accounts, and Check must pass
// only an active account at exactly the generation given. Each refusal in the first test's table
// must carry the expired-token error.
TEST(AccountLedger, OnlyTheCurrentGenerationOfAnActiveAccountPasses) {
  AccountLedger ledger;
  EXPECT_TRUE(ledger.Check("u1", 1).error().Is(kErrTokenExpired)) << "nothing passes before the accounts are known";
  ledger.Replace({{"u1", {.generation = 3, .active = true}}, {"u2", {.generation = 1, .active = false}}});
  struct Case {
    const char* user;
    std::int64_t generation;
    bool passes;
  };
  const Case cases[] = {
      {"u1", 3, true},   // current
      {"u1", 2, false},  // issued before a change
      {"u1", 0, false},  // a token without a generation
      {"u2", 1, false},  // disabled
      {"u3", 1, false},  // removed, or never there
      {"", 0, false},
  };
  for (const Case& c : cases) {
    Status st = ledger.Check(c.user, c.generation);
    EXPECT_EQ(static_cast<bool>(st), c.passes) << c.user << " " << c.generation;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrTokenExpired)) << "refused as an expired token is";
    }
  }
  // The empty table takes the place of the old one, so u1 no longer passes at generation 3, which
  // passed above.
  ledger.Replace({});
  EXPECT_FALSE(ledger.Check("u1", 3));
}

TEST(AccountLedger, TokensCarryTheGenerationTheyWereIssuedUnder) {
  const Manager m(JWTConfig{.Secret = std::string(32, 's'),
                            .Issuer = "quillnest",
                            .ExpiryTime = std::chrono::hours(2),
                            .RefreshExpiry = std::chrono::hours(24)});
  AccountLedger ledger;
  ledger.Replace({{"u1", {.generation = 7, .active = true}}});
  Result<Claims> current = m.Verify(m.Issue("u1", "ann", {"admin"}, 7)->AccessToken);
  ASSERT_TRUE(current) << current.error().Text();
  EXPECT_EQ(current->Generation, 7);
  EXPECT_TRUE(ledger.Check(*current));
  // Verify accepts this token, since its signature and times are good; only the ledger tells that
  // generation 6 is behind 7.
  Result<Claims> old = m.Verify(m.Issue("u1", "ann", {"admin"}, 6)->AccessToken);
  ASSERT_TRUE(old);
  EXPECT_FALSE(ledger.Check(*old));
}

}  // namespace
}  // namespace quillnest::auth

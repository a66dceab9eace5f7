// The signer rule as a table: who may replace an app installed signed.
#include "pkg/actor/appmanager/lifecycle/signer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quillnest::appmanager::lifecycle {
namespace {

// Runs the rule once per row and compares the verdict or the full refusal text, so a row also
// fixes which of the two refusals is given.
TEST(SignerRuleTest, ASignedAppIsReplacedOnlyByItsSignerOrAnAdministratorNamingBoth) {
  // Parentheses matter: with braces, {64, 'a'} would make a text of two characters instead of 64
  // times the letter.
  const std::string a(64, 'a'), b(64, 'b');
  // The refusal given when there is no confirmation or the caller is not an administrator. It does
  // not mention a confirmation, even in rows where another role sent one.
  const std::string refused_b = "appmanager: app \"x\" was installed signed by " + a + "; this package is signed by " +
                                b + ": unregister the app to install it";
  const std::string refused_unsigned = "appmanager: app \"x\" was installed signed by " + a +
                                       "; this package is unsigned: unregister the app to install it";
  // Rows fill the fields by position, so the order here must match the table. In the change, {a,
  // b} means from a to b, and {} leaves `from` empty, which counts as no confirmation.
  struct Case {
    std::string name, installed, incoming;
    SignerChange change;
    std::string role;
    std::optional<SignerVerdict> verdict;  // empty: refused with `error`
    std::string error;
  };
  // Rows follow the order in which the rule decides. {b, a} passes for the same signer because
  // equal signers return before the change is looked at. {a, a} against incoming b has the right
  // `from` but the wrong `to`, so it gets the longer text naming the confirmed change. "Admin" is
  // refused because roles are compared exactly, letter case included.
  const std::vector<Case> cases = {
      {"nothing installed", "", b, {}, "system", SignerVerdict::kUnchanged, ""},
      {"unsigned over unsigned", "", "", {}, "admin", SignerVerdict::kUnchanged, ""},
      {"signed over unsigned", "", b, {}, "admin", SignerVerdict::kUnchanged, ""},
      {"same signer", a, a, {}, "system", SignerVerdict::kUnchanged, ""},
      {"same signer, a confirmation is not needed", a, a, {b, a}, "admin", SignerVerdict::kUnchanged, ""},
      {"another signer", a, b, {}, "admin", std::nullopt, refused_b},
      {"unsigned over signed", a, "", {}, "admin", std::nullopt, refused_unsigned},
      {"the administrator names both", a, b, {a, b}, "admin", SignerVerdict::kConfirmed, ""},
      {"the administrator confirms an unsigned package", a, "", {a, ""}, "admin", SignerVerdict::kConfirmed, ""},
      {"a confirmation naming another new signer",
       a,
       b,
       {a, a},
       "admin",
       std::nullopt,
       "appmanager: app \"x\" was installed signed by " + a + "; this package is signed by " + b +
           "; the confirmed change names signed by " + a + " and signed by " + a},
      {"a confirmation naming another old signer",
       a,
       "",
       {b, ""},
       "admin",
       std::nullopt,
       "appmanager: app \"x\" was installed signed by " + a +
           "; this package is unsigned; the confirmed change names "
           "signed by " +
           b + " and unsigned"},
      {"the program's own call", a, b, {a, b}, "system", std::nullopt, refused_b},
      {"no role", a, b, {a, b}, "", std::nullopt, refused_b},
      {"an agent", a, b, {a, b}, "agent", std::nullopt, refused_b},
      {"a developer", a, b, {a, b}, "developer", std::nullopt, refused_b},
      {"a plug-in", a, b, {a, b}, "plugin", std::nullopt, refused_b},
      {"a role spelled otherwise", a, b, {a, b}, "Admin", std::nullopt, refused_b},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<SignerVerdict> got = JudgeSigner("x", c.installed, c.incoming, c.change, c.role);
    if (!c.verdict) {
      // An ASSERT ends the whole table at this row, since error() may not be read from a success.
      // A wrong text below fails only its own row and the rest still run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::appmanager::lifecycle

#include "zarvo/diagnostics/code_table.h"

#include <gtest/gtest.h>

namespace zarvo::diagnostics {
namespace {

TEST(CodeTable, HoldsTheMultiErrorCodeFromTheStart) {
  auto info = LookupCode(kCodeMultipleDiagnostics);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (CodeInfo{"multiple_diagnostics", "runtime", "Multiple diagnostics were produced",
                             "查看每个 cause 诊断并逐项修复"}));
}

TEST(CodeTable, LastRegistrationWinsAndEmptyCodeIsIgnored) {
  EXPECT_FALSE(LookupCode("code_table_test.twice").has_value());
  RegisterCode("code_table_test.twice", "a", "first", "h1");
  RegisterCode("code_table_test.twice", "b", "second", "h2");
  EXPECT_EQ(LookupCode("code_table_test.twice"), (CodeInfo{"code_table_test.twice", "b", "second", "h2"}));

  RegisterCode("", "c", "d", "h");
  EXPECT_FALSE(LookupCode("").has_value());
}

}  // namespace
}  // namespace zarvo::diagnostics

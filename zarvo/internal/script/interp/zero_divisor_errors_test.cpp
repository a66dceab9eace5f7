#include "zarvo/internal/script/interp/zero_divisor_errors.h"

#include <gtest/gtest.h>

namespace zarvo::internal::script::interp {
namespace {

TEST(ZeroDivisorErrorsTest, KeepsTheLastErrorOfEachKindAndLine) {
  ZeroDivisorErrors errors;
  const base::Error first = errors.Get(true, 3);
  const RuntimeError* rec = AsRuntimeError(first);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(first.Text(), "division by zero");
  EXPECT_EQ(first.Code(), "division_by_zero");
  EXPECT_EQ(rec->path, "vm/arithmetic/div");
  EXPECT_EQ(rec->category, "runtime");
  EXPECT_EQ(rec->callable, "");
  EXPECT_EQ(rec->line, 3);
  EXPECT_EQ(errors.Get(true, 3).Detail(), first.Detail());  // the same record again

  const base::Error modulo = errors.Get(false, 3);
  EXPECT_EQ(modulo.Code(), "modulo_by_zero");
  EXPECT_EQ(AsRuntimeError(modulo)->path, "vm/arithmetic/mod");
  EXPECT_EQ(errors.Get(true, 3).Detail(), first.Detail());  // kinds are kept apart

  const base::Error other = errors.Get(true, 9);
  EXPECT_EQ(AsRuntimeError(other)->line, 9);
  EXPECT_NE(other.Detail(), first.Detail());
  EXPECT_EQ(AsRuntimeError(first)->line, 3);  // an error handed out stays as it was
}

}  // namespace
}  // namespace zarvo::internal::script::interp

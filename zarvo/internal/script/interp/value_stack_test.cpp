#include "zarvo/internal/script/interp/value_stack.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvo::internal::script::interp {
namespace {

TEST(ValueStackTest, GrowsWithFillShrinksAndKeepsItsRoom) {
  ValueStack s;
  s.resize(3, 7);
  EXPECT_EQ(std::vector<vm::Value>(s.begin(), s.end()), (std::vector<vm::Value>{7, 7, 7}));
  const vm::Value* before = s.data();
  s.resize(1);
  s.resize(3, 9);  // the slots above the old top are written again
  EXPECT_EQ(std::vector<vm::Value>(s.begin(), s.end()), (std::vector<vm::Value>{7, 9, 9}));
  EXPECT_EQ(s.data(), before);
  std::vector<vm::Value> more(1000, 5);
  s.append(more.begin(), more.end());
  ASSERT_EQ(s.size(), 1003u);
  EXPECT_EQ(s[2], 9u);
  EXPECT_EQ(s[1002], 5u);
  s.clear();
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace zarvo::internal::script::interp

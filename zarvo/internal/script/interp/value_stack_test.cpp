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

TEST(DenseStackTest, PushesPopsAndKeepsRecordsAcrossGrowth) {
  struct Rec {
    int a = 0;
    const void* p = nullptr;
  };
  DenseStack<Rec> s;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(s.push_back(Rec{i, &s}).a, i);  // grows several times
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(s[0].a, 0);
  EXPECT_EQ(s.back().a, 99);
  EXPECT_EQ(s.back().p, &s);
  s.pop_back();
  EXPECT_EQ(s.back().a, 98);
  s.truncate(10);
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(s.back().a, 9);
  const Rec* before = s.data();
  s.push_back(Rec{7, nullptr});  // within the room held: no move
  EXPECT_EQ(s.data(), before);
  EXPECT_EQ(s[10].a, 7);
}

}  // namespace
}  // namespace zarvo::internal::script::interp

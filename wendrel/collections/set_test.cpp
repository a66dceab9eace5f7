#include "wendrel/collections/set.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::collections {
namespace {

using ::testing::UnorderedElementsAre;

TEST(Set, AddReportsOnlyNewTexts) {
  Set s;
  EXPECT_TRUE(s.Add("a"));
  EXPECT_FALSE(s.Add("a"));
  EXPECT_TRUE(s.Add(""));  // the empty text is a member like any other
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Has("a"));
  EXPECT_TRUE(s.Has(""));
  EXPECT_FALSE(s.Has("b"));
}

TEST(Set, DeleteRemovesAndToleratesAbsentTexts) {
  Set s;
  s.Add("a");
  s.Add("b");
  s.Delete("a");
  s.Delete("never-added");
  EXPECT_FALSE(s.Has("a"));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Add("a"));  // deleted texts can come back
  EXPECT_THAT(s.Values(), UnorderedElementsAre("a", "b"));
}

}  // namespace
}  // namespace wendrel::collections

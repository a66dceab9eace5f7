#include "wendrel/collections/sorted_keys.h"

#include <map>
#include <string>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::collections {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SortedKeys, OrdersByBytesNotLocale) {
  // Upper case sorts before lower case, a prefix before its extensions, and
  // bytes above 0x7f (here UTF-8 for "é") after every ASCII byte.
  std::unordered_map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"ab", 4}, {"\xc3\xa9", 5}, {"", 6}};
  EXPECT_THAT(SortedKeys(m), ElementsAre("", "B", "a", "ab", "b", "\xc3\xa9"));
}

TEST(SortedKeys, AcceptsOrderedMapsAndEmptyMaps) {
  std::map<std::string, bool> ordered{{"z", true}, {"m", false}};
  EXPECT_THAT(SortedKeys(ordered), ElementsAre("m", "z"));
  EXPECT_THAT(SortedKeys(std::map<std::string, int>{}), IsEmpty());
}

}  // namespace
}  // namespace wendrel::collections

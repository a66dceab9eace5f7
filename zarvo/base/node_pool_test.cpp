#include "zarvo/base/node_pool.h"

#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

using Map = std::map<std::string, int, std::less<>, NodePoolAllocator<std::pair<const std::string, int>>>;

Map Numbers(int n) {
  Map map;
  for (int i = 0; i < n; ++i) map.emplace("key-" + std::to_string(i), i);
  return map;
}

TEST(NodePoolTest, AMapsNodesShareFewBlocksAndErasedPlacesAreUsedAgain) {
  Map map = Numbers(1000);
  const std::size_t blocks = map.get_allocator().Pool().Blocks();
  // Blocks double from eight nodes up to the largest block: a thousand
  // nodes take a handful, where one each would take a thousand.
  EXPECT_GT(blocks, 1u);
  EXPECT_LT(blocks, 20u);
  for (int i = 0; i < 1000; i += 2) map.erase("key-" + std::to_string(i));
  for (int i = 0; i < 1000; i += 2) map.emplace("again-" + std::to_string(i), -i);
  EXPECT_EQ(map.get_allocator().Pool().Blocks(), blocks);
  ASSERT_EQ(map.size(), 1000u);
  EXPECT_EQ(map.at("key-999"), 999);
  EXPECT_EQ(map.at("again-998"), -998);
}

TEST(NodePoolTest, CopiesHaveTheirOwnPoolAndMovesKeepAUsableSource) {
  Map map = Numbers(100);
  Map copy = map;
  EXPECT_FALSE(copy.get_allocator() == map.get_allocator());
  map.clear();
  EXPECT_EQ(copy.size(), 100u);
  EXPECT_EQ(copy.at("key-42"), 42);

  Map moved = std::move(copy);
  EXPECT_EQ(moved.at("key-7"), 7);
  copy.emplace("later", 1);  // NOLINT(bugprone-use-after-move): a moved-from map is valid
  EXPECT_EQ(copy.at("later"), 1);

  Map assigned;
  assigned = moved;
  moved.clear();
  EXPECT_EQ(assigned.size(), 100u);
  assigned = Numbers(3);
  EXPECT_EQ(assigned.size(), 3u);
  EXPECT_EQ(assigned.at("key-2"), 2);
}

}  // namespace
}  // namespace zarvo::base

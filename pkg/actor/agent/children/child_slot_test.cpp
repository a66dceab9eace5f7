// Which slots a child of each kind tries, and how children are named.
#include "pkg/actor/agent/children/child_slot.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillnest::agent::children {
namespace {

TEST(ChildSlotOrderTest, EachKindTriesItsSlotsInOrder) {
  using S = SlotName;
  struct Case {
    std::string kind;
    std::vector<SlotName> want;
  };
  for (const Case& c : std::vector<Case>{
           {"dreamer", {S::kFast, S::kPrimary}},
           {"explorer", {S::kFast, S::kPrimary}},
           {"scout", {S::kFast, S::kPrimary}},
           {"reviewer", {S::kReview, S::kFast, S::kPrimary}},
           {"general", {S::kExecution, S::kPrimary, S::kFast}},
           {"coder", {S::kExecution, S::kPrimary, S::kFast}},
           {"Explorer", {S::kExecution, S::kPrimary, S::kFast}},
       }) {
    EXPECT_EQ(ChildSlotOrder(c.kind), c.want) << c.kind;
  }
}

TEST(ChildNamesTest, ExplorersFromTheirTableEveryOtherKindFromTheGeneralOne) {
  const auto in = [](const std::array<std::string_view, 30>& table, const std::string& name) {
    return std::find(table.begin(), table.end(), name) != table.end();
  };
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(in(kExplorerNames, PickChildDisplayName("explorer")));
    EXPECT_TRUE(in(kGeneralNames, PickChildDisplayName("reviewer")));
    EXPECT_TRUE(in(kGeneralNames, PickChildDisplayName("")));
  }
  EXPECT_EQ(ChildSpawnName(kDreamNamePrefix, 1, "memory-sleep"), "dream-1-memory-sleep");
  EXPECT_EQ(ChildSpawnName(kDreamNamePrefix, 2, "memory-sleep"), "dream-2-memory-sleep");
}

}  // namespace
}  // namespace quillnest::agent::children

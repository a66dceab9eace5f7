// The newest-build-wins slot that the session's snapshot and the status push
// publish through.
#include "pkg/actor/agent/session/ordered_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::agent::session {
namespace {

struct Offer {
  std::uint64_t seq;
  std::string value;
  bool take_after = false;  // the reader takes the value right after
};

TEST(OrderedSlotTest, NewestBuildWins) {
  struct Case {
    std::string name;
    std::vector<Offer> offers;
    std::vector<bool> stored;
    std::string left;  // "" for an empty slot
  };
  const std::vector<Case> cases = {
      {"in build order", {{1, "a"}, {2, "b"}}, {true, true}, "b"},
      // The repaired state was published first; the build made before the
      // repair arrives late and must not replace it.
      {"older build offered last", {{2, "paused"}, {1, "running"}}, {true, false}, "paused"},
      {"older build after the newer was taken", {{2, "b", true}, {1, "a"}}, {true, false}, ""},
      {"newer build after a take", {{1, "a", true}, {2, "b"}}, {true, true}, "b"},
  };
  for (const Case& c : cases) {
    OrderedSlot<const std::string> slot;
    std::vector<bool> stored;
    for (const Offer& o : c.offers) {
      stored.push_back(slot.Offer(o.seq, std::make_shared<const std::string>(o.value)));
      if (o.take_after) {
        EXPECT_EQ(*slot.Take(), o.value) << c.name;
      }
    }
    EXPECT_EQ(stored, c.stored) << c.name;
    std::shared_ptr<const std::string> left = slot.load();
    EXPECT_EQ(left ? *left : std::string(), c.left) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::agent::session

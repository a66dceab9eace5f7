#include "wendrel/concurrency/shared_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace wendrel::concurrency {
namespace {

// Readers copy the value while writers replace it; under the thread
// sanitizer (this program runs there too) any unordered pair is reported.
// Each reader sees a whole value, never a torn or freed one.
TEST(SharedSlot, ReadersAndWritersAtOnceSeeWholeValues) {
  struct Pair {
    int a, b;
  };
  SharedSlot<const Pair> slot(std::make_shared<const Pair>(Pair{0, 0}));
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&slot, w] {
      for (int i = 1; i <= 2000; ++i) slot.store(std::make_shared<const Pair>(Pair{i * (w + 1), i * (w + 1)}));
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&slot] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<const Pair> p = slot.load();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->a, p->b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::shared_ptr<const Pair> last = slot.exchange(nullptr);
  ASSERT_TRUE(last);
  EXPECT_FALSE(slot.load());
}

}  // namespace
}  // namespace wendrel::concurrency

#include "wendrel/concurrency/fence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wendrel::concurrency {
namespace {

// The store-then-load pattern the fence is for: each side writes its flag
// and reads the other's, both released at once. Without the fence both
// often read the other's flag as unset; with it, in every round at least
// one side sees the other.
TEST(FenceTest, EachSideOfAStoreThenLoadSeesTheOther) {
  constexpr int kRounds = 20000;
  std::atomic<int> arrived{0};
  std::atomic<int> frequent_flag{0}, seldom_flag{0};
  int frequent_saw[kRounds + 1] = {};
  int seldom_saw[kRounds + 1] = {};
  // Both sides wait here before each round, so that they act together.
  // The other side mostly arrives while this one spins; past that the
  // waiter yields, or on a machine with less than a free core for each
  // side it would spin away the time slice the other needs to arrive
  // (20000 rounds took over a minute on one core).
  auto meet = [&](int r) {
    arrived.fetch_add(1, std::memory_order_acq_rel);
    for (int spins = 0; arrived.load(std::memory_order_acquire) < 2 * r; ++spins) {
      if (spins >= 1000) std::this_thread::yield();
    }
  };
  std::thread seldom([&] {
    for (int r = 1; r <= kRounds; ++r) {
      meet(r);
      seldom_flag.store(r, std::memory_order_relaxed);
      FullFence();
      seldom_saw[r] = frequent_flag.load(std::memory_order_relaxed);
    }
  });
  for (int r = 1; r <= kRounds; ++r) {
    meet(r);
    frequent_flag.store(r, std::memory_order_relaxed);
    FullFence();
    frequent_saw[r] = seldom_flag.load(std::memory_order_relaxed);
  }
  seldom.join();
  int both_missed = 0;
  for (int r = 1; r <= kRounds; ++r) {
    if (frequent_saw[r] != r && seldom_saw[r] != r) ++both_missed;
  }
  EXPECT_EQ(both_missed, 0);
}

}  // namespace
}  // namespace wendrel::concurrency

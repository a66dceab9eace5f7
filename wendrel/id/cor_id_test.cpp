/*
 * Checks that the correlation counter starts at 1 and gives out no number twice and skips none,
 * also when eight threads draw from one shared generator.
 */
#include "wendrel/id/cor_id.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::id {
namespace {

TEST(CorIDGenerator, CountsFromOne) {
  auto gen = NewCorIDGenerator();
  EXPECT_EQ(gen->Next(), 1u);
  EXPECT_EQ(gen->Next(), 2u);
  EXPECT_EQ(gen->Next(), 3u);
}

TEST(CorIDGenerator, ConcurrentCallersGetDistinctIds) {
  auto gen = NewCorIDGenerator();
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<CorID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(gen->Next());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<CorID> all;
  for (const auto& v : got) all.insert(all.end(), v.begin(), v.end());
  // Threads interleave freely, so only the sorted union is predictable: a repeat or a gap shifts
  // some element away from i + 1.
  std::sort(all.begin(), all.end());
  // Exactly 1..N, each once.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

}  // namespace
}  // namespace wendrel::id

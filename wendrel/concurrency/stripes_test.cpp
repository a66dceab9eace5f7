#include "wendrel/concurrency/stripes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace wendrel::concurrency {
namespace {

// A key always finds the same part; keys that count up visit every part in
// turn; each part is on cache lines of its own.
TEST(Stripes, KeysMapToFixedPartsSpreadEvenly) {
  Stripes<int, 8> stripes;
  EXPECT_EQ(&stripes.Of(3), &stripes.Of(3 + 8));
  EXPECT_EQ(&stripes.Of(3), &stripes.At(3));
  std::set<const void*> seen;
  for (std::uint64_t key = 100; key < 108; ++key) seen.insert(&stripes.Of(key));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&stripes.At(1)) % 64, 0u);
  EXPECT_GE(reinterpret_cast<std::uintptr_t>(&stripes.At(1)) - reinterpret_cast<std::uintptr_t>(&stripes.At(0)), 64u);
}

// Threads on keys of their own and one that sums every part now and then
// meet without a race (this program runs under the thread sanitizer too),
// and no count is lost.
TEST(Stripes, PartsLockedApartKeepEveryCount) {
  Stripes<std::uint64_t, 4> stripes;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&stripes, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto& part = stripes.Of(t * kPerThread + static_cast<std::uint64_t>(i));
        std::lock_guard lk(part.mu);
        ++part.value;
      }
    });
  }
  threads.emplace_back([&stripes] {
    for (int i = 0; i < 200; ++i) {
      std::uint64_t sum = 0;
      for (const auto& part : stripes) {
        std::lock_guard lk(part.mu);
        sum += part.value;
      }
      EXPECT_LE(sum, 4u * kPerThread);
    }
  });
  for (std::thread& t : threads) t.join();
  std::uint64_t sum = 0;
  for (const auto& part : stripes) sum += part.value;
  EXPECT_EQ(sum, 4u * kPerThread);
}

// Before the first write the parts do not exist: a read sees an empty part
// and a walk visits none; threads writing first at once all land in one set
// of parts.
TEST(Stripes, PartsAreMadeOnFirstWriteOnce) {
  Stripes<int, 4> stripes;
  const auto& read_only = stripes;
  EXPECT_FALSE(stripes.HasParts());
  EXPECT_EQ(read_only.Of(2).value, 0);
  int walked = 0;
  for (const auto& part : read_only) walked += 1 + part.value;
  for (auto& part : stripes) walked += 1 + part.value;
  EXPECT_EQ(walked, 0);
  EXPECT_FALSE(stripes.HasParts());

  std::vector<std::thread> threads;
  std::vector<const void*> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&stripes, &seen, t] {
      auto& part = stripes.Of(t);
      std::lock_guard lk(part.mu);
      ++part.value;
      seen[t] = &stripes.At(0);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(stripes.HasParts());
  for (const void* at : seen) EXPECT_EQ(at, seen.front());
  int sum = 0;
  for (const auto& part : read_only) sum += part.value;
  EXPECT_EQ(sum, 8);
  EXPECT_EQ(read_only.Of(1).value, 2);
}

}  // namespace
}  // namespace wendrel::concurrency

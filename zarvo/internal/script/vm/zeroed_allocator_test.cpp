#include "zarvo/internal/script/vm/zeroed_allocator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo::internal::script::vm {
namespace {

using Words = std::vector<std::uint64_t, ZeroedAllocator<std::uint64_t>>;

// Memory the allocator hands out again after it was written is zero too:
// small sizes come from reused heap chunks, large ones from fresh mappings.
TEST(ZeroedAllocatorTest, ASizedVectorIsZeroAlsoOnReusedMemory) {
  for (const std::size_t words : {std::size_t{16}, std::size_t{4096}, std::size_t{1} << 22}) {
    SCOPED_TRACE(words);
    for (int round = 0; round < 3; ++round) {
      Words w;
      w.resize(words);
      ASSERT_EQ(w.size(), words);
      EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](std::uint64_t x) { return x == 0; })) << "round " << round;
      std::fill(w.begin(), w.end(), ~std::uint64_t{0});
    }
  }
}

TEST(ZeroedAllocatorTest, ConstructionWithAValueStoresIt) {
  Words w(8, 7);
  w.push_back(9);
  EXPECT_EQ(std::count(w.begin(), w.end(), 7u), 8);
  EXPECT_EQ(w.back(), 9u);
}

}  // namespace
}  // namespace zarvo::internal::script::vm

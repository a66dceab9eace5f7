#include "zarvo/base/list_ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

namespace zarvo::base {
namespace {

// A list in chunks as a chunked list lays them out.
struct Chunked {
  std::vector<std::shared_ptr<const std::vector<int>>> chunks;
  std::size_t n = 0;
  explicit Chunked(int count) : n(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      if (static_cast<std::size_t>(i) % kListChunk == 0) chunks.push_back(std::make_shared<std::vector<int>>());
      std::const_pointer_cast<std::vector<int>>(chunks.back())->push_back(i);
    }
  }
  const std::shared_ptr<const std::vector<int>>* ChunkData() const { return chunks.data(); }
  std::size_t size() const { return n; }
};

int Sum(ListRef<int> list) {
  int sum = 0;
  for (int v : list) sum += v;
  return sum;
}

TEST(ListRefTest, ReadsAListInOnePieceOrInChunksAlike) {
  const int k = static_cast<int>(kListChunk);
  for (int n : {0, 1, k - 1, k, k + 1, 3 * k + 5}) {
    std::vector<int> items(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = i;
    const Chunked chunked(n);
    const int want = n * (n - 1) / 2;
    EXPECT_EQ(Sum(items), want) << n;
    EXPECT_EQ(Sum(std::span<const int>(items)), want) << n;
    EXPECT_EQ(Sum(chunked), want) << n;
    const ListRef<int> ref(chunked);
    ASSERT_EQ(ref.size(), items.size());
    EXPECT_EQ(ref.ToVector(), items);
    EXPECT_TRUE(std::equal(ref.rbegin(), ref.rend(), items.rbegin(), items.rend())) << n;
    if (n == 0) continue;
    EXPECT_EQ(ref.back(), n - 1);
    EXPECT_EQ(ref.at(static_cast<std::size_t>(n - 1)), n - 1);
    EXPECT_EQ(*std::lower_bound(ref.begin(), ref.end(), n / 2), n / 2) << "random access";
    EXPECT_THROW((void)ref.at(static_cast<std::size_t>(n)), std::out_of_range);
  }
}

}  // namespace
}  // namespace zarvo::base

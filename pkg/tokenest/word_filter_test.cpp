// Tests of the filter in front of the short-token table.
#include "pkg/tokenest/word_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>

namespace quillnest::tokenest {
namespace {

TEST(WordFilter, HoldsEveryWordAddedAndFewOthers) {
  // As many words as cl100k_base has short tokens, some alike in all but
  // one byte, as tokens that share a prefix are.
  std::mt19937_64 rng(70478);
  WordFilter filter;
  std::unordered_set<std::uint64_t> added;
  while (added.size() < 70000) {
    const std::uint64_t word = added.size() % 2 == 0 ? rng() : *added.begin() ^ (rng() & 0xFF) << 48;
    filter.Add(word);
    added.insert(word);
  }
  for (const std::uint64_t word : added) ASSERT_TRUE(filter.MayHold(word)) << word;
  int through = 0;
  int others = 0;
  while (others < 200000) {
    const std::uint64_t word = rng();
    if (added.contains(word)) continue;
    ++others;
    through += filter.MayHold(word) ? 1 : 0;
  }
  EXPECT_LT(through, others / 25) << through << " of " << others;
  EXPECT_FALSE(WordFilter().MayHold(0));
  EXPECT_FALSE(WordFilter().MayHold(42));
}

}  // namespace
}  // namespace quillnest::tokenest

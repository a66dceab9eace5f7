/*
 * Pins down the edges of the bit set: numbers past 63, the cap on Values and the text of Print.
 * Set returns a new set, so calls are chained and the result assigned back.
 */
#include "pkg/timer/internal/bitset/bitset.h"

#include <gtest/gtest.h>

namespace quillnest::bitset {
namespace {

TEST(BitSetTest, SetGetAndBounds) {
  BitSet s;
  s = s.Set(0, true).Set(5, true).Set(63, true).Set(64, true).Set(200, true);
  EXPECT_TRUE(s.Get(0));
  EXPECT_TRUE(s.Get(5));
  EXPECT_TRUE(s.Get(63));
  EXPECT_FALSE(s.Get(64));
  EXPECT_FALSE(s.Get(1));
  // Members 0 and 5 give 1 + 32 = 33; 64 and 200 left no trace.
  EXPECT_EQ(s.Bits(), (std::uint64_t{1} << 63) | 33U);
  s = s.Set(5, false).Set(99, false);
  EXPECT_FALSE(s.Get(5));
  EXPECT_EQ(s.Bits(), (std::uint64_t{1} << 63) | 1U);
}

TEST(BitSetTest, ValuesAscendingBelowN) {
  const BitSet s = BitSet().Set(40, true).Set(3, true).Set(7, true).Set(63, true);
  EXPECT_EQ(s.Values(64), (std::vector<unsigned>{3, 7, 40, 63}));
  EXPECT_EQ(s.Values(1000), (std::vector<unsigned>{3, 7, 40, 63}));
  EXPECT_EQ(s.Values(8), (std::vector<unsigned>{3, 7}));
  // The bound is exclusive, so member 3 is left out.
  EXPECT_TRUE(s.Values(3).empty());
}

TEST(BitSetTest, PrintBase2WithoutLeadingZeros) {
  const struct {
    std::uint64_t bits;
    std::string text;
  } cases[] = {{0, "0"}, {1, "1"}, {6, "110"}, {127, "1111111"}, {std::uint64_t{1} << 63, "1" + std::string(63, '0')}};
  for (const auto& c : cases) EXPECT_EQ(BitSet(c.bits).Print(), c.text) << c.bits;
}

}  // namespace
}  // namespace quillnest::bitset

#include "zarvo/internal/script/vm/medium_area.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zarvo::internal::script::vm {
namespace {

// Releases every piece but those at the kept offsets; answers what was
// dropped, as offset and text.
std::vector<std::pair<std::uint32_t, std::string>> Keep(MediumArea& area, const std::set<std::uint32_t>& kept) {
  std::vector<std::pair<std::uint32_t, std::string>> dropped;
  area.Release([&](std::uint32_t offset) { return kept.contains(offset); },
               [&](std::uint32_t offset, std::string_view bytes) { dropped.emplace_back(offset, std::string(bytes)); });
  return dropped;
}

std::string At(const MediumArea& area, std::uint32_t offset, std::size_t n) {
  return std::string(area.Data() + offset, n);
}

TEST(MediumAreaTest, LivePiecesStayPutAndTheEndIsGivenBack) {
  MediumArea area;
  std::uint32_t a = area.Store("aaaaaaaa");    // 0..8
  std::uint32_t b = area.Store("bbbbbbbbb");   // 8..17
  std::uint32_t c = area.Store("cccccccccc");  // 17..27
  EXPECT_EQ(area.Size(), 27u);
  EXPECT_EQ(area.FreshBytes(), 27u);
  auto dropped = Keep(area, {a});
  EXPECT_EQ(dropped, (std::vector<std::pair<std::uint32_t, std::string>>{{b, "bbbbbbbbb"}, {c, "cccccccccc"}}));
  EXPECT_EQ(area.Size(), 8u);
  EXPECT_EQ(area.StoredBytes(), 8u);
  EXPECT_EQ(area.FreshBytes(), 0u);
  EXPECT_EQ(At(area, a, 8), "aaaaaaaa");
}

TEST(MediumAreaTest, AFreedRangeIsReusedByTheSmallestFit) {
  MediumArea area;
  std::uint32_t keep1 = area.Store("k1k1k1k1");
  std::uint32_t ten = area.Store(std::string(10, 't'));
  std::uint32_t keep2 = area.Store("k2k2k2k2");
  std::uint32_t fifty = area.Store(std::string(50, 'f'));
  std::uint32_t keep3 = area.Store("k3k3k3k3");
  Keep(area, {keep1, keep2, keep3});
  const std::size_t size = area.Size();
  // Nine bytes fit both free ranges: the ten-byte one is taken.
  EXPECT_EQ(area.GrowthFor(9), 0u);
  EXPECT_EQ(area.Store("ninebytes"), ten);
  // Forty fit only the fifty-byte range; its rest (10) holds another ten.
  EXPECT_EQ(area.Store(std::string(40, 'x')), fifty);
  EXPECT_EQ(area.Store(std::string(10, 'y')), fifty + 40);
  EXPECT_EQ(area.Size(), size);
  // Nothing free is left: the area grows.
  EXPECT_EQ(area.GrowthFor(7), 7u);
  EXPECT_EQ(area.Store("grown!!"), size);
  for (auto [offset, text] : {std::pair{keep1, "k1k1k1k1"}, {keep2, "k2k2k2k2"}, {keep3, "k3k3k3k3"}}) {
    EXPECT_EQ(At(area, offset, 8), text);
  }
}

TEST(MediumAreaTest, NeighbouringFreedPiecesMergeIntoOneRange) {
  MediumArea area;
  std::uint32_t first = area.Store(std::string(100, 'a'));
  area.Store(std::string(100, 'b'));
  area.Store(std::string(100, 'c'));
  std::uint32_t last = area.Store("the end");
  Keep(area, {last});
  // 300 free bytes in one range: a 256-byte piece fits without growth.
  EXPECT_EQ(area.GrowthFor(256), 0u);
  EXPECT_EQ(area.Store(std::string(256, 'z')), first);
  EXPECT_EQ(At(area, last, 7), "the end");
  // A rest shorter than the shortest piece is not filed.
  EXPECT_EQ(area.Store(std::string(40, 'w')), first + 256);
  EXPECT_EQ(area.GrowthFor(7), 7u);
}

}  // namespace
}  // namespace zarvo::internal::script::vm

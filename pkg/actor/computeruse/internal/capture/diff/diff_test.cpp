#include "pkg/actor/computeruse/internal/capture/diff/diff.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::computeruse::internal::capture::diff {
namespace {

Bytes Grey(std::int64_t w, std::int64_t h) { return Bytes(static_cast<std::size_t>(w * h * 4), 100); }

void Bump(Bytes& b, std::int64_t w, std::int64_t x, std::int64_t y, int channel, int by) {
  b[static_cast<std::size_t>((y * w + x) * 4 + channel)] += static_cast<std::uint8_t>(by);
}

TEST(CompareTest, EqualBuffersAreIdentical) {
  const Bytes a = Grey(100, 100);
  auto r = Detector{16, 30, 1}.Compare(a, a, 100, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsIdentical);
  EXPECT_EQ(r->ChangedBlocks, 0);
  EXPECT_EQ(r->TotalBlocks, 49);
  EXPECT_EQ(r->ChangePercent, 0);
  EXPECT_TRUE(r->ChangedBounds.Empty());
}

TEST(CompareTest, OneChangedPixelWidensByABlock) {
  struct Case {
    std::int64_t x, y;
    int channel, by;
    bool identical;
    Rectangle bounds;
  };
  for (const Case& c : std::vector<Case>{
           {40, 40, 0, 55, false, Rect(24, 24, 57, 57)},
           {40, 40, 0, 54, true, {}},
           {40, 40, 1, 40, false, Rect(24, 24, 57, 57)},
           {40, 40, 1, 39, true, {}},
           {40, 40, 2, 89, false, Rect(24, 24, 57, 57)},
           {40, 40, 3, 150, true, {}},  // the fourth byte is not compared
           {99, 99, 0, 100, false, Rect(83, 83, 100, 100)},
           {0, 0, 0, 100, false, Rect(0, 0, 17, 17)},
       }) {
    const Bytes a = Grey(100, 100);
    Bytes b = a;
    Bump(b, 100, c.x, c.y, c.channel, c.by);
    auto r = Detector{16, 30, 1}.Compare(a, b, 100, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IsIdentical, c.identical) << c.x << "," << c.y << " ch " << c.channel << " +" << c.by;
    EXPECT_EQ(r->ChangedBounds, c.bounds) << FormatRect(r->ChangedBounds);
    EXPECT_EQ(r->ChangedBlocks, c.identical ? 0 : 1);
    EXPECT_DOUBLE_EQ(r->ChangePercent, c.identical ? 0.0 : 1.0 / 49);
  }
}

TEST(CompareTest, MinimumOfChangedBlocksAndDefaultBlockSize) {
  const Bytes a = Grey(64, 64);
  Bytes b = a;
  Bump(b, 64, 5, 5, 0, 100);
  Bump(b, 64, 50, 50, 0, 100);
  auto two = Detector{0, 30, 3}.Compare(a, b, 64, 64);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->TotalBlocks, 16);  // block size 16
  EXPECT_EQ(two->ChangedBlocks, 2);
  EXPECT_TRUE(two->IsIdentical);
  EXPECT_TRUE(two->ChangedBounds.Empty());
  auto counted = Detector{0, 30, 2}.Compare(a, b, 64, 64);
  EXPECT_FALSE(counted->IsIdentical);
  EXPECT_EQ(counted->ChangedBounds, Rect(0, 0, 64, 64));
}

TEST(CompareTest, RefusesBuffersOfTheWrongSize) {
  auto mismatch = Detector{}.Compare(Bytes(40000), Bytes(40004), 100, 100);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "frame size mismatch: 40000 vs 40004");
  auto invalid = Detector{}.Compare(Bytes(400), Bytes(400), 100, 100);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid pixel data size: expected 40000, got 400");
}

TEST(TileCompareTest, FindsTheChangedEdgeTile) {
  const Bytes a = Grey(130, 70);
  Bytes b = a;
  Bump(b, 130, 129, 69, 2, 120);
  std::vector<TileChange> tiles = TileCompare(a, b, 130, 70, 64, 30);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].Rect, Rect(128, 64, 130, 70));
  // Tile size and threshold 0 mean 64 and 30: a change below 30 is none.
  EXPECT_EQ(TileCompare(a, b, 130, 70, 0, 0).size(), 1u);
  Bytes small = a;
  Bump(small, 130, 3, 3, 1, 39);
  EXPECT_TRUE(TileCompare(a, small, 130, 70, 0, 0).empty());
}

TEST(TileCompareTest, EveryTileWhenTheSizesDiffer) {
  const Bytes cur = Grey(130, 70);
  std::vector<TileChange> tiles = TileCompare(Bytes(16), cur, 130, 70, 64, 30);
  std::vector<Rectangle> rects;
  for (const TileChange& t : tiles) rects.push_back(t.Rect);
  EXPECT_EQ(rects, (std::vector<Rectangle>{Rect(0, 0, 64, 64), Rect(64, 0, 128, 64), Rect(128, 0, 130, 64),
                                           Rect(0, 64, 64, 70), Rect(64, 64, 128, 70), Rect(128, 64, 130, 70)}));
  EXPECT_EQ(TileCompare({}, cur, 130, 70, 64, 30).size(), 6u);
}

TEST(TileCompareTest, ListsChangedTilesInRowOrder) {
  const Bytes a = Grey(256, 128);
  Bytes b = a;
  Bump(b, 256, 200, 100, 0, 90);
  Bump(b, 256, 10, 100, 0, 90);
  Bump(b, 256, 70, 5, 0, 90);
  std::vector<TileChange> tiles = TileCompare(a, b, 256, 128, 64, 30);
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[0].Rect, Rect(64, 0, 128, 64));
  EXPECT_EQ(tiles[1].Rect, Rect(0, 64, 64, 128));
  EXPECT_EQ(tiles[2].Rect, Rect(192, 64, 256, 128));
}

TEST(ExtractRegionTest, CopiesTheRows) {
  Bytes pix;
  for (int i = 0; i < 4 * 3; ++i) pix.insert(pix.end(), {static_cast<std::uint8_t>(i), 0, 0, 255});
  auto out = ExtractRegion(pix, 4, 3, Rect(1, 1, 3, 3));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{5, 0, 0, 255, 6, 0, 0, 255, 9, 0, 0, 255, 10, 0, 0, 255}));
}

TEST(ExtractRegionTest, RefusesEmptyAndOutsideRegions) {
  const Bytes pix = Grey(100, 100);
  struct Case {
    Rectangle r;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {Rect(0, 0, 0, 5), "empty region"},
           {Rect(90, 90, 110, 100), "region (90,90)-(110,100) exceeds frame bounds 100x100"},
           {Rectangle{{-1, 0}, {5, 5}}, "region (-1,0)-(5,5) exceeds frame bounds 100x100"},
       }) {
    auto out = ExtractRegion(pix, 100, 100, c.r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
  // A buffer shorter than its size claims is refused, not overread.
  EXPECT_FALSE(ExtractRegion(Bytes(16), 100, 100, Rect(0, 0, 10, 10)));
}

}  // namespace
}  // namespace quillnest::computeruse::internal::capture::diff

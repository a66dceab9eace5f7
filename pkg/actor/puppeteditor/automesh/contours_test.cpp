// Contour search on small masks drawn as text ('#' opaque, '.' clear).
#include "pkg/actor/puppeteditor/automesh/contours.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::puppeteditor::automesh {
namespace {

struct Mask {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
};

// Needs at least one row, and rows of equal length: the width comes from the first row alone, and
// the bytes are simply appended.
Mask Draw(const std::vector<std::string>& rows) {
  Mask m;
  m.height = static_cast<int>(rows.size());
  m.width = static_cast<int>(rows[0].size());
  for (const std::string& row : rows) {
    for (char c : row) m.bytes.push_back(c == '#' ? 255 : 0);
  }
  return m;
}

ContourSet Find(const Mask& m, int mode, int method) { return FindContours(m.bytes, m.width, m.height, mode, method); }

// The ring is two pixels thick, so the outer trace labels just its outer layer and leaves the
// layer around the clear 2x2 centre free to start a hole border.
const std::vector<std::string> kThickRing = {
    "........", ".######.", ".######.", ".##..##.", ".##..##.", ".######.", ".######.", "........",
};

TEST(FindContours, SingleOpaquePixel) {
  const ContourSet set = Find(Draw({"#"}), 0, 1);
  ASSERT_EQ(set.contours.size(), 1u);
  // With no foreground neighbour the follower stops at once, so the start is not repeated as it is
  // in a closed contour.
  EXPECT_EQ(set.contours[0], (Contour{{0, 0}}));
}

TEST(FindContours, TransparentTextureGivesNothing) { EXPECT_TRUE(Find(Draw({"...", "..."}), 0, 1).contours.empty()); }

TEST(FindContours, SquareIsTracedClockwiseFromItsTopLeft) {
  const Mask m = Draw({".....", ".###.", ".###.", ".###.", "....."});
  const ContourSet raw = Find(m, 0, 0);
  ASSERT_EQ(raw.contours.size(), 1u);
  // The walk enters from the pixel above and looks clockwise, so it goes east first. The last
  // point repeats the start, which marks the contour as closed.
  EXPECT_EQ(raw.contours[0], (Contour{{1, 1}, {2, 1}, {3, 1}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {1, 2}, {1, 1}}));
  const ContourSet simple = Find(m, 0, 1);
  ASSERT_EQ(simple.contours.size(), 1u);
  EXPECT_EQ(simple.contours[0], (Contour{{1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}}));
}

TEST(FindContours, ThickRingHasAHoleOutsideModeZero) {
  struct Case {
    int mode;
    std::size_t contours;
    bool linked;
  };
  // Mode 1 separates the two features: it traces the hole but leaves its links at -1.
  for (const Case& c : {Case{0, 1, false}, Case{1, 2, false}, Case{2, 2, true}, Case{3, 2, true}}) {
    SCOPED_TRACE(c.mode);
    const ContourSet set = Find(Draw(kThickRing), c.mode, 0);
    ASSERT_EQ(set.contours.size(), c.contours);
    ASSERT_EQ(set.hierarchy.size(), c.contours);
    if (c.contours == 2) {
      // The hole starts at the first opaque pixel right of the clear centre.
      EXPECT_EQ(set.contours[1].front(), (Point{5, 3}));
    }
    if (c.linked) {
      EXPECT_EQ(set.hierarchy[1].parent, 0);
      EXPECT_EQ(set.hierarchy[0].child, 1);
      EXPECT_EQ(set.hierarchy[0].parent, -1);
    } else {
      for (const Hierarchy& h : set.hierarchy) EXPECT_EQ(h, Hierarchy{});
    }
  }
}

// The outer trace passes over all eight pixels of the ring, the one right of the hole included.
// That pixel already carries a border label when the scan reaches it, so no hole border can start
// there.
TEST(FindContours, ThinRingIsOneContourInEveryMode) {
  const Mask m = Draw({".....", ".###.", ".#.#.", ".###.", "....."});
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Find(m, mode, 1).contours.size(), 1u);
  }
}

TEST(FindContours, BlobsComeInScanOrder) {
  const ContourSet set = Find(Draw({"....##", "......", "##...."}), 0, 1);
  ASSERT_EQ(set.contours.size(), 2u);
  // The row decides before the column: the blob at the right of row 0 comes before the one at the
  // left of row 2.
  EXPECT_EQ(set.contours[0].front(), (Point{4, 0}));
  EXPECT_EQ(set.contours[1].front(), (Point{0, 2}));
}

TEST(FindContours, TwoPixelBlobGoesThereAndBack) {
  const Mask m = Draw({"##"});
  // The follower may step onto pixels of its own border again, which is what lets it return
  // through a one-pixel-wide shape.
  EXPECT_EQ(Find(m, 0, 0).contours.at(0), (Contour{{0, 0}, {1, 0}, {0, 0}}));
  // Turning straight back has a zero cross product too, so (1, 0) counts as collinear and just the
  // two end points remain.
  EXPECT_EQ(Find(m, 0, 1).contours.at(0), (Contour{{0, 0}, {0, 0}}));
}

// Filling the ring's interior labels the clear pixels left of the island. The island's first pixel
// is therefore taken for the start of a hole border, which mode 0 marks as inside without tracing.
TEST(FindContours, NestedIslandIsSkippedInModeZeroOnly) {
  const std::vector<std::string> rows = {
      ".........", ".#######.", ".#.....#.", ".#.###.#.", ".#.###.#.",
      ".#.###.#.", ".#.....#.", ".#######.", ".........",
  };
  EXPECT_EQ(Find(Draw(rows), 0, 1).contours.size(), 1u);
  const ContourSet linked = Find(Draw(rows), 2, 1);
  ASSERT_GE(linked.contours.size(), 2u);
  EXPECT_EQ(linked.hierarchy[0].parent, -1);
}

TEST(FindContours, BadSizesGiveNothing) {
  const std::vector<std::uint8_t> mask(4, 255);
  EXPECT_TRUE(FindContours(mask, 0, 4, 0, 1).contours.empty());
  // A 3x2 mask needs six bytes and this one has four, so it is refused before any pixel is read.
  EXPECT_TRUE(FindContours(mask, 3, 2, 0, 1).contours.empty());
}

TEST(ThresholdAlpha, ThresholdIsInclusiveAndClamped) {
  AlphaInput in;
  in.width = 4;
  in.height = 1;
  in.alpha = {0, 127, 128, 255};
  struct Case {
    int threshold;
    std::vector<std::uint8_t> mask;
  };
  // 1000 is clamped to 255, so a fully opaque pixel still passes; -5 is clamped to 0, which lets
  // even alpha 0 through.
  for (const Case& c : {Case{128, {0, 0, 255, 255}}, Case{1, {0, 255, 255, 255}}, Case{1000, {0, 0, 0, 255}},
                        Case{-5, {255, 255, 255, 255}}}) {
    SCOPED_TRACE(c.threshold);
    EXPECT_EQ(ThresholdAlpha(in, c.threshold), c.mask);
  }
  // Three bytes can't fill a 4x1 texture, so the input is no longer valid.
  in.alpha.pop_back();
  EXPECT_FALSE(ThresholdAlpha(in, 1).has_value());
}

TEST(ApproximateContour, MethodsTable) {
  // A square traced with a bump: collinear removal keeps every corner,
  // Douglas-Peucker at 2 pixels also drops the one-pixel bump.
  const Contour square{{0, 0}, {5, 0}, {10, 0}, {10, 5}, {11, 6}, {10, 7}, {10, 10}, {0, 10}, {0, 0}};
  EXPECT_EQ(ApproximateContour(square, 0), square);
  EXPECT_EQ(ApproximateContour(square, 9), square);
  EXPECT_EQ(ApproximateContour(square, 1),
            (Contour{{0, 0}, {10, 0}, {10, 5}, {11, 6}, {10, 7}, {10, 10}, {0, 10}, {0, 0}}));
  for (int method : {2, 3}) {
    SCOPED_TRACE(method);
    // The first and last points coincide, so the first split measures plain distance from (0, 0)
    // and picks (10, 10). The bump at (11, 6) is then 1 pixel from the edge x = 10, within the
    // tolerance of 2.
    EXPECT_EQ(ApproximateContour(square, method), (Contour{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}));
  }
  EXPECT_EQ(ApproximateContour(Contour{{0, 0}, {3, 3}}, 2), (Contour{{0, 0}, {3, 3}}));
}

TEST(Internal, PointInPolygonAndDistance) {
  const Contour tri{{0, 0}, {10, 0}, {0, 10}};
  EXPECT_TRUE(internal::PointInPolygon({2, 2}, tri));
  EXPECT_FALSE(internal::PointInPolygon({8, 8}, tri));
  EXPECT_FALSE(internal::PointInPolygon({1, 1}, Contour{{0, 0}, {5, 5}}));
  EXPECT_DOUBLE_EQ(internal::DistanceToSegment(5, 3, {0, 0}, {10, 0}), 3.0);
  // The projection falls before the segment's start, so the distance is taken to (0, 0): a 3-4-5
  // triangle. The next case gets the same result from a segment of zero length.
  EXPECT_DOUBLE_EQ(internal::DistanceToSegment(-3, 4, {0, 0}, {10, 0}), 5.0);
  EXPECT_DOUBLE_EQ(internal::DistanceToSegment(3, 4, {0, 0}, {0, 0}), 5.0);
  EXPECT_EQ(internal::DirMap(1, 0), 0);
  EXPECT_EQ(internal::DirMap(1, -1), 7);
  EXPECT_EQ(internal::DirMap(2, 0), -1);
}

}  // namespace
}  // namespace quillnest::puppeteditor::automesh

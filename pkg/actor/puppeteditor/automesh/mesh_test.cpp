// Sampling, triangulation and the whole pipeline on small textures.
#include "pkg/actor/puppeteditor/automesh/mesh.h"

#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::puppeteditor::automesh {
namespace {

// A transparent size × size texture with an opaque square [from, to].
AlphaInput Square(int size, int from, int to) {
  // Coordinates from and to are inclusive and must lie inside the texture, since the pixel index
  // isn't checked. With from greater than to the loops don't run and the texture stays
  // transparent.
  AlphaInput in;
  in.width = size;
  in.height = size;
  in.alpha.assign(static_cast<std::size_t>(size) * size, 0);
  for (int y = from; y <= to; ++y) {
    for (int x = from; x <= to; ++x) in.alpha[static_cast<std::size_t>(y) * size + x] = 255;
  }
  return in;
}

// Fields not set here keep their defaults: threshold 1, triangulation on and the identity target,
// so vertices and samples should agree.
PipelineInput Editor(AlphaInput alpha, ContourParams params) {
  PipelineInput in;
  in.alpha = std::move(alpha);
  in.contour = std::move(params);
  return in;
}

void ExpectNear(const std::vector<PointF>& got, const std::vector<PointF>& want) {
  // A size mismatch leaves this helper before the loop can index past the shorter list; the
  // calling test still goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].x, want[i].x, 1e-9) << i;
    EXPECT_NEAR(got[i].y, want[i].y, 1e-9) << i;
  }
}

// Twice the signed area of the triangle. With y growing downwards a positive value means clockwise
// on screen: (0,0), (1,0), (0,1) gives 1 * 1 - 0 * 0 = 1.
double Orientation(const std::vector<PointF>& v, const Triangle& t) {
  const PointF a = v[t[0]], b = v[t[1]], c = v[t[2]];
  return (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
}

TEST(Pipeline, DefaultPresetOnASquare) {
  const PipelineResult r = automesh::Run(Editor(Square(100, 20, 79), DefaultContourParams()));
  // Pixels 20 and 79 less the centre 50 give -30 and 29. The fifth point equals the first corner
  // shrunk by 0.52 about the centroid (-0.5, -0.5): -0.5 - 0.52 * 29.5 = -15.84.
  ExpectNear(r.samples, {{-30, -30}, {29, -30}, {29, 29}, {-30, 29}, {-15.84, -15.84}});
  EXPECT_EQ(r.vertices, r.samples);
  // One point inside the square joins to its four sides, which makes four triangles.
  ASSERT_EQ(r.triangles.size(), 4u);
  for (const Triangle& t : r.triangles) {
    for (int i : t) EXPECT_LT(i, 5);
    EXPECT_GT(Orientation(r.vertices, t), 0);
  }
}

TEST(Pipeline, ThinPresetKeepsTheCorners) {
  const PipelineResult r = automesh::Run(Editor(Square(100, 20, 79), ThinContourParams()));
  ExpectNear(r.samples, {{-30, -30}, {29, -30}, {29, 29}, {-30, 29}});
  // Four corners with no inner point split along one diagonal.
  EXPECT_EQ(r.triangles.size(), 2u);
}

TEST(Pipeline, NothingToMesh) {
  // Here from exceeds to, so the texture has a valid size but no opaque pixel. The next case has
  // no size at all.
  EXPECT_TRUE(automesh::Run(Editor(Square(10, 20, 19), DefaultContourParams())).vertices.empty());
  EXPECT_TRUE(automesh::Run(Editor(AlphaInput{}, DefaultContourParams())).vertices.empty());
}

TEST(Pipeline, OffsetTargetMovesVerticesNotSamples) {
  PipelineInput in = Editor(Square(100, 20, 79), ThinContourParams());
  in.target.offset = {5, 0};
  const PipelineResult r = automesh::Run(in);
  ASSERT_EQ(r.vertices.size(), r.samples.size());
  for (std::size_t i = 0; i < r.vertices.size(); ++i) {
    // Exact comparison, because the offset is expected to be one plain addition to the sample.
    EXPECT_EQ(r.vertices[i].x, r.samples[i].x + 5);
    EXPECT_EQ(r.vertices[i].y, r.samples[i].y);
  }
  EXPECT_EQ(r.samples[0], (PointF{-30, -30}));
}

TEST(MapToNodeLocal, AffineAppliesPreOffsetFirst) {
  NodeLocalTarget t;
  t.affine = true;
  t.matrix = {2, 0, 1, 0, 3, -1};
  t.pre_offset = {1, 1};
  t.offset = {100, 100};  // ignored by the affine form
  // The pre-offset turns (1, 2) into (2, 3); then x = 2 * 2 + 0 * 3 + 1 = 5 and y = 0 * 2 + 3 * 3
  // - 1 = 8.
  EXPECT_EQ(MapToNodeLocal({{1, 2}}, t), (std::vector<PointF>{{5, 8}}));
}

TEST(SamplingRateFor, Table) {
  struct Case {
    ContourParams params;
    double scale;
    double rate;
  };
  // The first row has no maximum, so 2 * 10 stands in: 10 / 0.25 and 20 / 0.5 are both 40. In the
  // third, 50 / 0.16 = 312.5 loses to 100 / 0.4 = 250.
  for (const Case& c :
       {Case{{10, 0, 0, {}}, 0.5, 40}, Case{{50, 16, 100, {}}, 1, 50}, Case{{50, 16, 100, {}}, 0.4, 250},
        Case{{50, 16, 100, {}}, 0, 1}, Case{{50, 16, 100, {}}, -2, 1}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_DOUBLE_EQ(internal::SamplingRateFor(c.params, c.scale), c.rate);
  }
}

TEST(GenerateLayeredPoints, MinDistanceBoundaryIsExclusive) {
  // Two far-apart single-point contours at scale 1: the second is kept only
  // when it lies strictly beyond MinDistance.
  ContourParams p{1, 16, 0, {1}};
  const PointF centre{0, 0};
  EXPECT_EQ(GenerateLayeredPoints({{{0, 0}}, {{16, 0}}}, centre, p).size(), 1u);
  EXPECT_EQ(GenerateLayeredPoints({{{0, 0}}, {{17, 0}}}, centre, p).size(), 2u);
  // Zero spacing gives no points even though a contour and a scale are present; the next case
  // shows the same for an empty scale list.
  EXPECT_TRUE(GenerateLayeredPoints({{{0, 0}}}, centre, ContourParams{0, 0, 0, {1}}).empty());
  EXPECT_TRUE(GenerateLayeredPoints({{{0, 0}}}, centre, ContourParams{1, 0, 0, {}}).empty());
}

TEST(ResampleContour, SpacingAndOneSide) {
  const std::vector<PointF> line{{0, 0}, {5, 0}, {10, 0}, {11, 0}, {30, 0}};
  // A point exactly one spacing away is skipped.
  EXPECT_EQ(ResampleContour(line, false, 10, 0), (std::vector<PointF>{{0, 0}, {11, 0}, {30, 0}}));
  // One side of the axis x = 5: the walk starts at the smallest x and keeps
  // the side its first kept point takes.
  const std::vector<PointF> ring{{8, 0}, {2, 5}, {0, 0}, {2, -5}, {9, 9}};
  // From (0, 0) the walk goes on to (2, -5), passes over (9, 9) and (8, 0) beyond the axis, and
  // wraps round to (2, 5).
  EXPECT_EQ(ResampleContour(ring, true, 1, 5), (std::vector<PointF>{{0, 0}, {2, -5}, {2, 5}}));
  EXPECT_TRUE(ResampleContour({}, false, 1, 0).empty());
}

TEST(Delaunay, DegenerateInputs) {
  EXPECT_TRUE(Delaunay({{0, 0}, {1, 1}, {2, 2}, {3, 3}}).triangles.empty());
  EXPECT_TRUE(Delaunay({{0, 0}, {1, 0}}).triangles.empty());
  // Duplicates collapse; indices refer to the distinct points.
  const Triangulation t = Delaunay({{0, 0}, {1, 0}, {0, 0}, {0, 1}, {1, 0}});
  EXPECT_EQ(t.points, (std::vector<PointF>{{0, 0}, {1, 0}, {0, 1}}));
  ASSERT_EQ(t.triangles.size(), 1u);
}

TEST(Delaunay, GridIsFullyTriangulatedAndEmptyCircled) {
  std::vector<PointF> pts;
  for (int y = 0; y < 6; ++y) {
    // Odd rows shift by 3 and columns slope by 0.5, so no cell of neighbouring points is a
    // rectangle. A rectangle's corners share one circle, which would leave its diagonal ambiguous.
    for (int x = 0; x < 7; ++x) pts.push_back({x * 10.0 + (y % 2) * 3.0, y * 9.0 + x * 0.5});
  }
  const Triangulation t = Delaunay(pts);
  std::set<int> used;
  double area = 0;
  for (const Triangle& tri : t.triangles) {
    const double o = Orientation(t.points, tri);
    EXPECT_GT(o, 0);
    area += o / 2;
    for (int i : tri) {
      ASSERT_LT(i, static_cast<int>(t.points.size()));
      used.insert(i);
    }
  }
  // The grid's points are distinct, so none may be dropped as a duplicate or left without a
  // triangle.
  EXPECT_EQ(used.size(), pts.size());
  // Delaunay property: no point lies strictly inside a triangle's circle.
  for (const Triangle& tri : t.triangles) {
    const PointF a = t.points[tri[0]], b = t.points[tri[1]], c = t.points[tri[2]];
    // The circumcentre's divisor is twice the orientation checked above, so it is nonzero for
    // triangles that passed.
    const double d = 2 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
    const double ux = ((a.x * a.x + a.y * a.y) * (b.y - c.y) + (b.x * b.x + b.y * b.y) * (c.y - a.y) +
                       (c.x * c.x + c.y * c.y) * (a.y - b.y)) /
                      d;
    const double uy = ((a.x * a.x + a.y * a.y) * (c.x - b.x) + (b.x * b.x + b.y * b.y) * (a.x - c.x) +
                       (c.x * c.x + c.y * c.y) * (b.x - a.x)) /
                      d;
    const double r2 = (a.x - ux) * (a.x - ux) + (a.y - uy) * (a.y - uy);
    for (const PointF& p : t.points) {
      // The triangle's own corners lie on the circle, so rounding needs the small slack.
      EXPECT_GE((p.x - ux) * (p.x - ux) + (p.y - uy) * (p.y - uy), r2 - 1e-6);
    }
  }
  EXPECT_GT(area, 0);
}

}  // namespace
}  // namespace quillnest::puppeteditor::automesh

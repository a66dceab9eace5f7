// The second half of automatic mesh generation: point rings sampled along
// the contours and shrunken or enlarged copies of them, Bowyer-Watson
// Delaunay triangulation, mapping into a node's local frame, and Run, which
// chains decoding's output through to a triangle mesh. Pure computation.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pkg/actor/puppeteditor/automesh/contours.h"
#include "pkg/actor/puppeteditor/automesh/png_alpha.h"

namespace quillnest::puppeteditor::automesh {

struct PointF {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

// Sampling parameters, in texture pixels.
struct ContourParams {
  double spacing = 0;           // base distance between sampled points
  double min_distance = 0;      // a new point must lie farther from every kept one; <= 0 turns it off
  double max_distance = 0;      // bound of a ring's spacing times its scale; <= 0 means 2 × spacing
  std::vector<double> scales;   // ring scales around each contour's centroid, in order
  bool one_side = false;        // resample one side of a vertical axis only
  double side_axis_offset = 0;  // that axis's distance right of the texture centre
};

ContourParams DefaultContourParams();
ContourParams DetailedContourParams();
ContourParams ThinContourParams();

// Where the vertices land: an affine map (after PreOffset) or a plain
// offset. Affine false with a zero Offset is the identity, whatever else it
// holds.
struct NodeLocalTarget {
  bool affine = false;
  std::array<double, 6> matrix{1, 0, 0, 0, 1, 0};  // a, b, c, d, e, f
  PointF offset;
  PointF pre_offset;
};

inline NodeLocalTarget TextureTarget() { return {}; }

struct PipelineInput {
  AlphaInput alpha;
  int alpha_threshold = 1;  // <= 0 uses the alpha bytes themselves as the mask
  int contour_mode = 0;
  int approx_method = 1;
  ContourParams contour;
  bool triangulate = true;
  NodeLocalTarget target;
};

using Triangle = std::array<int, 3>;

struct PipelineResult {
  std::vector<PointF> vertices;     // relative to the texture centre, mapped by the target
  std::vector<Triangle> triangles;  // indices into vertices
  std::vector<PointF> samples;      // the sampled points before any mapping
};

struct Triangulation {
  std::vector<PointF> points;  // the distinct input points the indices refer to
  std::vector<Triangle> triangles;
};

// The whole pipeline; empty when nothing can be produced. Never fails.
PipelineResult Run(const PipelineInput& input);

// Rings of points, relative to centre, grouped by contour then by scale.
std::vector<PointF> GenerateLayeredPoints(const std::vector<Contour>& contours, PointF centre,
                                          const ContourParams& params);

// Keeps existing contour points at least spacing apart (no interpolation);
// with one_side only those on the side of axis_x the first kept point takes.
std::vector<PointF> ResampleContour(const std::vector<PointF>& points, bool one_side, double spacing, double axis_x);

std::vector<PointF> MapToNodeLocal(const std::vector<PointF>& points, const NodeLocalTarget& target);

// Bowyer-Watson over the distinct points (duplicates within 1e-6 dropped,
// first occurrence kept). Every triangle is clockwise on screen. Fewer than
// three distinct points, or all of them on one line, give no triangles.
Triangulation Delaunay(const std::vector<PointF>& points);

namespace internal {
// The spacing of the ring at scale s: 1 for s <= 0, else the smaller of
// spacing / s² and max distance / s.
double SamplingRateFor(const ContourParams& params, double scale);
std::uint64_t PointKey(PointF p);
}  // namespace internal

}  // namespace quillnest::puppeteditor::automesh

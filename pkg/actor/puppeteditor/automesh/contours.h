// Border tracing of the opaque regions of a texture's alpha: a binary mask,
// a Suzuki-Abe style raster scan with a Moore-neighbourhood follower, an
// optional containment hierarchy and contour simplification. Pure
// computation: no state, no locks, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pkg/actor/puppeteditor/automesh/png_alpha.h"

namespace quillnest::puppeteditor::automesh {

// A pixel position: column X and row Y, Y growing downwards.
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

using Contour = std::vector<Point>;

// Containment links between contours: indices into the contour list, -1 for
// none.
struct Hierarchy {
  int next = -1;
  int prev = -1;
  int child = -1;
  int parent = -1;
  friend bool operator==(const Hierarchy&, const Hierarchy&) = default;
};

// Search modes: 0 traces outer borders only; 2 and 3 trace holes and link
// the hierarchy; any other value traces holes without a hierarchy.
// Simplification methods: 1 drops collinear points; 2 and 3 run
// Ramer-Douglas-Peucker at 2 pixels; any other value keeps every point.
inline constexpr int kModeOuterOnly = 0;
inline constexpr int kMethodCollinear = 1;
inline constexpr double kDouglasPeuckerTolerance = 2.0;

struct ContourSet {
  std::vector<Contour> contours;
  std::vector<Hierarchy> hierarchy;  // one record per contour
};

// Mask byte i is 255 where alpha i is at least the threshold (clamped to
// 0..255), else 0. Nothing when the input is not valid.
std::optional<std::vector<std::uint8_t>> ThresholdAlpha(const AlphaInput& input, int threshold);

// Traces the borders of the non-zero regions of mask in discovery order
// (row-major scan). Empty when a size is not positive or the mask is short.
ContourSet FindContours(std::span<const std::uint8_t> mask, int width, int height, int mode, int method);

// Simplifies a contour by method (see above); an unknown method copies it.
Contour ApproximateContour(const Contour& contour, int method);

namespace internal {
// Index of a unit offset in the clockwise direction table (east first), or
// -1 for any other offset.
int DirMap(int dx, int dy);
// Even-odd crossing test; false for fewer than 3 points.
bool PointInPolygon(Point p, const Contour& polygon);
double DistanceToSegment(double px, double py, Point a, Point b);
Contour RamerDouglasPeucker(const Contour& contour, double tolerance);
}  // namespace internal

}  // namespace quillnest::puppeteditor::automesh

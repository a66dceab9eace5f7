// Point sampling and Bowyer-Watson triangulation for generated meshes.
#include "pkg/actor/puppeteditor/automesh/mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

namespace quillnest::puppeteditor::automesh {

namespace {

// Taken off the squared radius in the circle test, so a point on a circle, or inside it by no more
// than this in squared terms, leaves the triangle standing.
constexpr double kInCircleEpsilon = 1e-12;
// Smallest divisor accepted when a circumcentre is computed; below it the triangle is reported as
// not valid.
constexpr double kDegenerateCircle = 1e-20;
constexpr double kKeyQuantum = 1e-6;

// A maximum of zero or less means unset and falls back to twice the spacing.
double ResolvedMaxDistance(const ContourParams& p) { return p.max_distance > 0 ? p.max_distance : 2 * p.spacing; }

// An affine target is never treated as identity, even if its matrix would change nothing.
bool IsIdentityTarget(const NodeLocalTarget& t) { return !t.affine && t.offset.x == 0 && t.offset.y == 0; }

// A triangle kept positively oriented (clockwise on screen) with its
// circumcentre and squared circumradius.
struct Tri {
  Triangle i{};
  double cx = 0, cy = 0, r2 = 0;
  bool valid = false;
};

// Twice the signed area, h, decides the order: a negative value swaps b and c. For (0,0), (0,1),
// (1,0), h is -1, so the last two change places, and the circle gets centre (0.5, 0.5) and squared
// radius 0.5. Points on one line give a result with valid unset, which callers must check.
Tri NewTri(const std::vector<PointF>& pts, int a, int b, int c) {
  Tri t;
  const PointF pa = pts[static_cast<std::size_t>(a)];
  PointF pb = pts[static_cast<std::size_t>(b)];
  PointF pc = pts[static_cast<std::size_t>(c)];
  const double h = (pb.x - pa.x) * (pc.y - pa.y) - (pc.x - pa.x) * (pb.y - pa.y);
  if (h == 0) return t;
  if (h < 0) {
    std::swap(b, c);
    std::swap(pb, pc);
  }
  const double delta = 2 * (pa.x * (pb.y - pc.y) + pb.x * (pc.y - pa.y) + pc.x * (pa.y - pb.y));
  if (std::abs(delta) < kDegenerateCircle) return t;
  const double a2 = pa.x * pa.x + pa.y * pa.y;
  const double b2 = pb.x * pb.x + pb.y * pb.y;
  const double c2 = pc.x * pc.x + pc.y * pc.y;
  t.cx = (a2 * (pb.y - pc.y) + b2 * (pc.y - pa.y) + c2 * (pa.y - pb.y)) / delta;
  t.cy = (a2 * (pc.x - pb.x) + b2 * (pa.x - pc.x) + c2 * (pb.x - pa.x)) / delta;
  t.r2 = (pa.x - t.cx) * (pa.x - t.cx) + (pa.y - t.cy) * (pa.y - t.cy);
  t.i = {a, b, c};
  t.valid = true;
  return t;
}

// Tests each point against the line through the first two, so those two must differ; Delaunay
// removes duplicates before calling this.
bool AllCollinear(const std::vector<PointF>& p) {
  for (std::size_t i = 2; i < p.size(); ++i) {
    if ((p[i].y - p[0].y) * (p[1].x - p[0].x) - (p[i].x - p[0].x) * (p[1].y - p[0].y) != 0) return false;
  }
  return true;
}

// Bowyer-Watson insertion. Needs at least one point, and takes the list by value because it
// appends three helper corners. They go at the end, so indices below base still match the caller's
// list.
std::vector<Triangle> DelaunayCore(std::vector<PointF> pts) {
  const int base = static_cast<int>(pts.size());
  double min_x = pts[0].x, max_x = pts[0].x, min_y = pts[0].y, max_y = pts[0].y;
  for (const PointF& p : pts) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  double dx = max_x - min_x;
  double dy = max_y - min_y;
  if (dx == 0) dx = 1;
  if (dy == 0) dy = 1;
  const double mid_x = (min_x + max_x) / 2;
  const double mid_y = (min_y + max_y) / 2;
  // The helper triangle must lie far outside the data. A 3x4 box has diagonal 5, so d is 100 and
  // the corners sit 100 to 200 units from the middle along each axis they are moved on.
  const double d = 20 * std::sqrt(dx * dx + dy * dy);
  pts.push_back({mid_x - 2 * d, mid_y - d});
  pts.push_back({mid_x + 2 * d, mid_y - d});
  pts.push_back({mid_x, mid_y + 2 * d});
  std::vector<Tri> tris;
  Tri super = NewTri(pts, base, base + 1, base + 2);
  if (!super.valid) return {};
  tris.push_back(super);

  std::vector<std::pair<int, int>> edges;
  std::vector<Tri> kept;
  for (int i = 0; i < base; ++i) {
    const PointF p = pts[static_cast<std::size_t>(i)];
    edges.clear();
    kept.clear();
    for (const Tri& t : tris) {
      const double ddx = p.x - t.cx;
      const double ddy = p.y - t.cy;
      if (t.r2 - kInCircleEpsilon > ddx * ddx + ddy * ddy) {
        for (int e = 0; e < 3; ++e) {
          const int a = t.i[static_cast<std::size_t>(e)];
          const int b = t.i[static_cast<std::size_t>((e + 1) % 3)];
          // Two neighbouring triangles run along their shared edge in opposite directions; putting
          // the smaller index first makes both copies compare equal.
          edges.emplace_back(std::min(a, b), std::max(a, b));
        }
      } else {
        kept.push_back(t);
      }
    }
    if (edges.empty()) continue;  // no triangle's circle holds the point: it is left out
    tris.swap(kept);
    // The cavity's boundary is the edges that only one bad triangle has.
    std::sort(edges.begin(), edges.end());
    for (std::size_t e = 0; e < edges.size();) {
      std::size_t run = e + 1;
      while (run < edges.size() && edges[run] == edges[e]) ++run;
      // An edge found twice lies inside the cavity and is dropped. Joining the remaining edges to
      // the new point fills the hole exactly once.
      if (run - e == 1) {
        // Sorting the indices lost the edge's direction, so the orientation is settled again in
        // NewTri.
        Tri t = NewTri(pts, edges[e].first, edges[e].second, i);
        if (t.valid) tris.push_back(t);
      }
      e = run;
    }
  }
  std::vector<Triangle> out;
  for (const Tri& t : tris) {
    // Triangles that touch a helper corner are scaffolding and must not reach the caller, whose
    // list has no such points.
    if (t.i[0] < base && t.i[1] < base && t.i[2] < base) out.push_back(t.i);
  }
  return out;
}

}  // namespace

namespace internal {

// Gives the step on the unscaled contour; the ring is shrunk or grown afterwards. With spacing 50
// and maximum 100, scale 0.4 offers 312.5 and 250; taking 250 leaves gaps of about 100 once
// scaled. Scale 0 collapses the ring to a point, so any step will do and the division is avoided.
double SamplingRateFor(const ContourParams& params, double scale) {
  if (scale <= 0) return 1;
  return std::min(params.spacing / (scale * scale), ResolvedMaxDistance(params) / scale);
}

// Coordinates are rounded to the quantum, so points that differ by mere rounding noise usually
// share a key. Multiplying y keeps (1, 2) and (2, 1) from cancelling to the same value.
std::uint64_t PointKey(PointF p) {
  const auto qx = static_cast<std::uint64_t>(std::llround(p.x / kKeyQuantum));
  const auto qy = static_cast<std::uint64_t>(std::llround(p.y / kKeyQuantum));
  return (qx ^ (qy * 0x9E3779B97F4A7C15ULL)) ^ (1ULL << 63);
}

}  // namespace internal

// The order of the scales matters, since earlier rings claim their space first: the outline at 1
// is placed before the wider and narrower rings, and the final 0 adds the contour's centroid.
ContourParams DefaultContourParams() { return {50, 16, 100, {1, 1.1, 0.9, 0.7, 0.4, 0.2, 0.1, 0}, false, 0}; }
ContourParams DetailedContourParams() { return {32, 16, 64, {1, 1.1, 0.9, 0.7, 0.4, 0.2, 0.1, 0}, false, 0}; }
ContourParams ThinContourParams() { return {12, 4, 24, {1}, false, 0}; }

// Keeps a point once it is farther than spacing from the last one kept, measured straight and not
// along the contour. With spacing 5, points at x = 0, 3, 6, 12 on a line leave 0, 6 and 12. The
// last point kept is not compared with the first.
std::vector<PointF> ResampleContour(const std::vector<PointF>& points, bool one_side, double spacing, double axis_x) {
  const std::size_t n = points.size();
  if (n <= 1) return points;
  std::size_t start = 0;
  if (one_side) {
    for (std::size_t i = 1; i < n; ++i) {
      if (points[i].x < points[start].x) start = i;
    }
  }
  std::vector<PointF> out{points[start]};
  const double spacing2 = spacing * spacing;
  int side = 0;
  for (std::size_t j = 1; j < n; ++j) {
    const PointF p = points[(start + j) % n];
    const double dx = p.x - out.back().x;
    const double dy = p.y - out.back().y;
    if (dx * dx + dy * dy <= spacing2) continue;
    if (one_side) {
      // The first kept point off the axis fixes the side. Until then points on the axis are kept;
      // afterwards they are skipped along with those on the other side.
      const int s = p.x > axis_x ? 1 : (p.x < axis_x ? -1 : 0);
      if (side == 0) {
        side = s;
      } else if (s != side) {
        continue;
      }
    }
    out.push_back(p);
  }
  return out;
}

// Scales each contour about its own centroid, then shifts the result so that centre becomes the
// origin. With both at (32, 32), the point (8, 8) at scale 0.9 becomes (-21.6, -21.6).
std::vector<PointF> GenerateLayeredPoints(const std::vector<Contour>& contours, PointF centre,
                                          const ContourParams& params) {
  std::vector<PointF> out;
  if (params.spacing <= 0 || params.scales.empty()) return out;
  const double min2 = params.min_distance * params.min_distance;
  // Compares with the points of all earlier rings and contours, not just the current ring, so the
  // work grows with the square of the points kept. A minimum of zero or less turns the check off.
  auto far_enough = [&](PointF q) {
    if (out.empty() || params.min_distance <= 0) return true;
    for (const PointF& k : out) {
      const double dx = q.x - k.x;
      const double dy = q.y - k.y;
      if (dx * dx + dy * dy <= min2) return false;
    }
    return true;
  };
  for (const Contour& contour : contours) {
    if (contour.empty()) continue;
    std::vector<PointF> pts;
    pts.reserve(contour.size());
    PointF centroid;
    // A plain mean: the repeated start that closes a traced contour counts
    // twice.
    for (const Point& p : contour) {
      pts.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
      centroid.x += p.x;
      centroid.y += p.y;
    }
    centroid.x /= static_cast<double>(pts.size());
    centroid.y /= static_cast<double>(pts.size());
    for (double s : params.scales) {
      const std::vector<PointF> ring = ResampleContour(pts, params.one_side, internal::SamplingRateFor(params, s),
                                                       centre.x + params.side_axis_offset);
      for (const PointF& p : ring) {
        const PointF q{(p.x - centroid.x) * s + centroid.x - centre.x, (p.y - centroid.y) * s + centroid.y - centre.y};
        if (far_enough(q)) out.push_back(q);
      }
    }
  }
  return out;
}

// Keeps count and order, so triangle indices stay usable. The affine case adds pre_offset before
// the matrix, whose rows are m[0..2] and m[3..5], and ignores offset.
std::vector<PointF> MapToNodeLocal(const std::vector<PointF>& points, const NodeLocalTarget& target) {
  std::vector<PointF> out;
  out.reserve(points.size());
  const auto& m = target.matrix;
  for (const PointF& p : points) {
    if (target.affine) {
      const double px = p.x + target.pre_offset.x;
      const double py = p.y + target.pre_offset.y;
      out.push_back({m[0] * px + m[1] * py + m[2], m[3] * px + m[4] * py + m[5]});
    } else {
      out.push_back({p.x + target.offset.x, p.y + target.offset.y});
    }
  }
  return out;
}

// The first of several equal points is kept and the order is preserved. Triangles index the
// returned points, not the argument. With fewer than three distinct points, or all on one line,
// the points come back without triangles.
Triangulation Delaunay(const std::vector<PointF>& points) {
  Triangulation out;
  std::unordered_set<std::uint64_t> seen;
  for (const PointF& p : points) {
    if (seen.insert(internal::PointKey(p)).second) out.points.push_back(p);
  }
  if (out.points.size() < 3 || AllCollinear(out.points)) return out;
  out.triangles = DelaunayCore(out.points);
  return out;
}

PipelineResult Run(const PipelineInput& input) {
  PipelineResult out;
  const AlphaInput& alpha = input.alpha;
  if (!alpha.Valid()) return out;
  std::vector<std::uint8_t> mask;
  if (input.alpha_threshold > 0) {
    mask = *ThresholdAlpha(alpha, input.alpha_threshold);
  } else {
    // Without a positive threshold the alpha itself is the mask, so any non-zero pixel is
    // foreground. ThresholdAlpha at 0 would instead make every pixel foreground.
    mask.assign(alpha.alpha.begin(), alpha.alpha.begin() + static_cast<std::ptrdiff_t>(alpha.width) * alpha.height);
  }
  const ContourSet set = FindContours(mask, alpha.width, alpha.height, input.contour_mode, input.approx_method);
  if (set.contours.empty()) return out;
  out.samples = GenerateLayeredPoints(set.contours, PointF{alpha.width * 0.5, alpha.height * 0.5}, input.contour);
  if (out.samples.empty()) return out;
  if (input.triangulate && out.samples.size() > 2) {
    // Indices refer to the distinct points, so those are the vertices.
    Triangulation t = Delaunay(out.samples);
    out.vertices = std::move(t.points);
    out.triangles = std::move(t.triangles);
  } else {
    // Copied, not moved, because the samples are part of the result too.
    out.vertices = out.samples;
  }
  // Runs after triangulation and changes the vertices alone; samples stay relative to the
  // texture's centre.
  if (!IsIdentityTarget(input.target)) out.vertices = MapToNodeLocal(out.vertices, input.target);
  return out;
}

}  // namespace quillnest::puppeteditor::automesh

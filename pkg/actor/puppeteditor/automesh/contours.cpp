// Contour search over a binary mask. The label grid records, per pixel, one
// byte: not visited; inside (foreground inside a run, or background
// enclosed by a traced outer border); on the border being traced; or on a
// border traced before. The follower only needs to tell its own border from
// the others, so the border being traced is relabelled once it closes, and
// a byte per pixel serves any number of contours.
#include "pkg/actor/puppeteditor/automesh/contours.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

namespace quillnest::puppeteditor::automesh {

namespace {

// Clockwise on screen (Y down): E, SE, S, SW, W, NW, N, NE.
constexpr int kDX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDY[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// Borders are the values from 2 up, and kBorder is odd, so marking a run
// "inside" unless it is a border is a plain OR with kInside.
constexpr std::uint8_t kUnvisited = 0, kInside = 1, kCurrent = 2, kBorder = 3;
static_assert((kUnvisited | kInside) == kInside && (kBorder | kInside) == kBorder);

// The grid the scan and the follower share.
struct Grid {
  std::span<const std::uint8_t> mask;
  int width;
  int height;
  std::vector<std::uint8_t> labels;

  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
  }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  bool Foreground(int x, int y) const { return mask[Index(x, y)] != 0; }
};

// Moore-neighbourhood follower from start s, labelling its border
// kCurrent and then, once closed, kBorder; outer borders enter from the
// pixel above, hole borders from the pixel to the left.
Contour FollowBorderOnce(Grid& g, Point s, bool outer) {
  constexpr std::uint8_t k = kCurrent;
  Contour contour;
  if (!g.Inside(s.x, s.y) || !g.Foreground(s.x, s.y)) return contour;
  Point prev = outer ? Point{s.x, s.y - 1} : Point{s.x - 1, s.y};
  Point cur = s;
  contour.push_back(s);
  g.labels[g.Index(s.x, s.y)] = k;
  // Each step enters a pixel from one of its eight neighbours, so a walk
  // longer than that over every pixel repeats itself and can never reach
  // the start again; the bound turns such a walk into an end, not a hang.
  const std::size_t max_steps = 8 * static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height) + 8;
  for (std::size_t step = 0; step < max_steps; ++step) {
    const int d = internal::DirMap(prev.x - cur.x, prev.y - cur.y);
    const int first = d < 0 ? 0 : (d + 1) % 8;
    int found = -1;
    for (int t = 0; t < 8; ++t) {
      const int i = (first + t) % 8;
      const int nx = cur.x + kDX[i];
      const int ny = cur.y + kDY[i];
      if (!g.Inside(nx, ny) || !g.Foreground(nx, ny)) continue;
      const std::uint8_t label = g.labels[g.Index(nx, ny)];
      if (label == kUnvisited || label == k) {
        found = i;
        break;
      }
    }
    if (found < 0) break;
    const Point next{cur.x + kDX[found], cur.y + kDY[found]};
    const int back = (found + 7) % 8;
    prev = Point{cur.x + kDX[back], cur.y + kDY[back]};
    if (next != s) g.labels[g.Index(next.x, next.y)] = k;
    contour.push_back(next);
    if (next == s) break;
    cur = next;
  }
  return contour;
}

Contour FollowBorder(Grid& g, Point s, bool outer) {
  Contour contour = FollowBorderOnce(g, s, outer);
  for (const Point& p : contour) g.labels[g.Index(p.x, p.y)] = kBorder;
  return contour;
}

// Marks the background pixels enclosed by an outer border with -1, so that
// a foreground pixel right of them starts a hole border. Even-odd scan
// lines: each edge of the contour adds its crossing to the rows it spans,
// so the cost follows the contour's length and the rows it covers, not
// their product.
void FillInterior(Grid& g, const Contour& contour) {
  if (contour.empty()) return;
  const std::size_t n = contour.size();
  std::vector<std::pair<int, double>> crossings;  // (row, x)
  crossings.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const Point a = contour[j];
    const Point b = contour[(j + 1) % n];
    if (a.y == b.y) continue;
    for (int y = std::min(a.y, b.y); y < std::max(a.y, b.y); ++y) {
      crossings.emplace_back(
          y, a.x + static_cast<double>(y - a.y) / static_cast<double>(b.y - a.y) * static_cast<double>(b.x - a.x));
    }
  }
  std::sort(crossings.begin(), crossings.end());
  for (std::size_t row = 0; row < crossings.size();) {
    const int y = crossings[row].first;
    std::size_t end = row;
    while (end < crossings.size() && crossings[end].first == y) ++end;
    if (end - row >= 2 && y >= 0 && y < g.height) {
      for (std::size_t c = row; c + 1 < end; c += 2) {
        const int from = std::max(0, static_cast<int>(std::ceil(crossings[c].second)));
        const int to = std::min(g.width - 1, static_cast<int>(std::floor(crossings[c + 1].second)));
        // Only background is marked, and an interior is mostly foreground:
        // jump from one background run to the next.
        const std::uint8_t* row = g.mask.data() + g.Index(0, y);
        std::uint8_t* labels = g.labels.data() + g.Index(0, y);
        int x = from;
        while (x <= to) {
          const void* zero = std::memchr(row + x, 0, static_cast<std::size_t>(to - x + 1));
          if (zero == nullptr) break;
          x = static_cast<int>(static_cast<const std::uint8_t*>(zero) - row);
          for (; x <= to && row[x] == 0; ++x) {
            if (labels[x] == kUnvisited) labels[x] = kInside;
          }
        }
      }
    }
    row = end;
  }
}

struct Box {
  int min_x, min_y, max_x, max_y;
  bool Contains(Point p) const { return p.x >= min_x && p.x <= max_x && p.y >= min_y && p.y <= max_y; }
};

// Parent = the smallest (fewest points, then lowest index) other contour
// containing the first point; children are linked through Next and Prev.
void BuildHierarchy(const std::vector<Contour>& contours, std::vector<Hierarchy>& records) {
  std::vector<Box> boxes;
  boxes.reserve(contours.size());
  for (const Contour& c : contours) {
    Box b{0, 0, -1, -1};
    if (!c.empty()) b = Box{c[0].x, c[0].y, c[0].x, c[0].y};
    for (const Point& p : c) {
      b.min_x = std::min(b.min_x, p.x);
      b.min_y = std::min(b.min_y, p.y);
      b.max_x = std::max(b.max_x, p.x);
      b.max_y = std::max(b.max_y, p.y);
    }
    boxes.push_back(b);
  }
  const int count = static_cast<int>(contours.size());
  for (int i = 0; i < count; ++i) {
    if (contours[i].empty()) continue;
    const Point p = contours[i][0];
    int parent = -1;
    for (int j = 0; j < count; ++j) {
      if (j == i || !boxes[j].Contains(p) || !internal::PointInPolygon(p, contours[j])) continue;
      if (parent < 0 || contours[j].size() < contours[parent].size()) parent = j;
    }
    records[i].parent = parent;
    if (parent < 0) continue;
    if (records[parent].child < 0) {
      records[parent].child = i;
      continue;
    }
    int last = records[parent].child;
    while (records[last].next >= 0) last = records[last].next;
    records[last].next = i;
    records[i].prev = last;
  }
}

Contour RemoveCollinear(const Contour& contour) {
  if (contour.size() <= 2) return contour;
  Contour out;
  out.push_back(contour.front());
  // Each inner point is judged against its traced neighbours, not against
  // the last point kept.
  for (std::size_t i = 1; i + 1 < contour.size(); ++i) {
    const Point a = contour[i - 1];
    const Point b = contour[i];
    const Point c = contour[i + 1];
    const long long lhs = static_cast<long long>(b.x - a.x) * (c.y - b.y);
    const long long rhs = static_cast<long long>(c.x - b.x) * (b.y - a.y);
    if (lhs != rhs) out.push_back(b);
  }
  out.push_back(contour.back());
  return out;
}

}  // namespace

namespace internal {

int DirMap(int dx, int dy) {
  for (int i = 0; i < 8; ++i) {
    if (kDX[i] == dx && kDY[i] == dy) return i;
  }
  return -1;
}

bool PointInPolygon(Point p, const Contour& polygon) {
  const std::size_t n = polygon.size();
  if (n < 3) return false;
  bool inside = false;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point a = polygon[i];
    const Point b = polygon[j];
    if ((p.y < a.y) != (p.y < b.y) && b.y != a.y &&
        p.x < a.x + static_cast<double>(p.y - a.y) / static_cast<double>(b.y - a.y) * static_cast<double>(b.x - a.x)) {
      inside = !inside;
    }
  }
  return inside;
}

double DistanceToSegment(double px, double py, Point a, Point b) {
  const double bx = b.x - a.x;
  const double by = b.y - a.y;
  const double len2 = bx * bx + by * by;
  const double t = len2 == 0 ? -1 : ((px - a.x) * bx + (py - a.y) * by) / len2;
  double nx = a.x;
  double ny = a.y;
  if (t > 1) {
    nx = b.x;
    ny = b.y;
  } else if (t >= 0) {
    nx = a.x + t * bx;
    ny = a.y + t * by;
  }
  return std::hypot(px - nx, py - ny);
}

Contour RamerDouglasPeucker(const Contour& contour, double tolerance) {
  if (contour.size() < 3) return contour;
  // The recursive split, run with an explicit stack so that a contour of
  // millions of points cannot exhaust the thread's stack: a point is kept
  // when some split picks it, which joins the halves at the shared point.
  std::vector<bool> keep(contour.size(), false);
  keep.front() = true;
  keep.back() = true;
  std::vector<std::pair<std::size_t, std::size_t>> spans{{0, contour.size() - 1}};
  while (!spans.empty()) {
    const auto [first, last] = spans.back();
    spans.pop_back();
    if (last < first + 2) continue;
    std::size_t far = first;
    double far_dist = -1;
    for (std::size_t i = first + 1; i < last; ++i) {
      const double d = DistanceToSegment(contour[i].x, contour[i].y, contour[first], contour[last]);
      if (d > far_dist) {
        far_dist = d;
        far = i;
      }
    }
    if (far_dist > tolerance) {
      keep[far] = true;
      spans.emplace_back(far, last);
      spans.emplace_back(first, far);
    }
  }
  Contour out;
  for (std::size_t i = 0; i < contour.size(); ++i) {
    if (keep[i]) out.push_back(contour[i]);
  }
  return out;
}

}  // namespace internal

std::optional<std::vector<std::uint8_t>> ThresholdAlpha(const AlphaInput& input, int threshold) {
  if (!input.Valid()) return std::nullopt;
  const int t = std::clamp(threshold, 0, 255);
  const std::size_t count = static_cast<std::size_t>(input.width) * static_cast<std::size_t>(input.height);
  std::vector<std::uint8_t> mask(count);
  for (std::size_t i = 0; i < count; ++i) mask[i] = input.alpha[i] >= t ? 255 : 0;
  return mask;
}

Contour ApproximateContour(const Contour& contour, int method) {
  switch (method) {
    case kMethodCollinear: return RemoveCollinear(contour);
    case 2:
    case 3: return internal::RamerDouglasPeucker(contour, kDouglasPeuckerTolerance);
    default: return contour;
  }
}

ContourSet FindContours(std::span<const std::uint8_t> mask, int width, int height, int mode, int method) {
  ContourSet out;
  if (width <= 0 || height <= 0 || mask.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return out;
  }
  Grid g{mask, width, height,
         std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), kUnvisited)};
  // Row by row, run by run: background is skipped eight bytes at a time and
  // a run's end found with memchr, since only a run's first pixel can start
  // a border.
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    int x = 0;
    while (x < width) {
      while (x + 8 <= width) {
        std::uint64_t word = 0;
        std::memcpy(&word, row + x, sizeof word);
        if (word != 0) break;
        x += 8;
      }
      while (x < width && row[x] == 0) ++x;
      if (x >= width) break;
      const void* zero = std::memchr(row + x, 0, static_cast<std::size_t>(width - x));
      const int end = zero ? static_cast<int>(static_cast<const std::uint8_t*>(zero) - row) : width;
      const std::size_t i = g.Index(x, y);
      std::uint8_t& label = g.labels[i];
      if (label < kCurrent) {
        const std::uint8_t left_label = x > 0 ? g.labels[i - 1] : kUnvisited;
        if (left_label != kUnvisited) {
          // Enclosed background on the left: a hole border starts here.
          if (mode == kModeOuterOnly) {
            label = kInside;
          } else {
            out.contours.push_back(FollowBorder(g, Point{x, y}, false));
          }
        } else {
          out.contours.push_back(FollowBorder(g, Point{x, y}, true));
          FillInterior(g, out.contours.back());
        }
      }
      std::uint8_t* inner = g.labels.data() + i;
      for (int j = 1; j < end - x; ++j) inner[j] |= kInside;
      x = end;
    }
  }
  out.hierarchy.assign(out.contours.size(), Hierarchy{});
  if (mode == 2 || mode == 3) BuildHierarchy(out.contours, out.hierarchy);
  // Mode 0 keeps only top-level contours; it builds no hierarchy, so every
  // contour traced is top-level.
  for (Contour& c : out.contours) c = ApproximateContour(c, method);
  return out;
}

}  // namespace quillnest::puppeteditor::automesh

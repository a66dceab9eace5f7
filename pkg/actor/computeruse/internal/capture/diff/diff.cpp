// Block and tile comparisons. The scans use integers only and stop at a
// block's or tile's first changed pixel; a tile's rows are first compared
// whole with memcmp, and only a row that differs is looked at pixel by
// pixel, since identical rows are by far the common case of a screen
// stream.
#include "pkg/actor/computeruse/internal/capture/diff/diff.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quillnest::computeruse::internal::capture::diff {

namespace zb = zarvo::base;

namespace {

// Whether two pixels differ beyond `limit` (the threshold squared).
inline bool PixelChanged(const std::uint8_t* a, const std::uint8_t* b, std::int64_t limit) {
  const std::int64_t dr = static_cast<std::int64_t>(a[0]) - b[0];
  const std::int64_t dg = static_cast<std::int64_t>(a[1]) - b[1];
  const std::int64_t db = static_cast<std::int64_t>(a[2]) - b[2];
  return (dr * dr * 299 + dg * dg * 587 + db * db * 114) / 1000 > limit;
}

// The first changed pixel of row y between x0 and x1, or -1.
inline std::int64_t FirstChangedInRow(const std::uint8_t* prev, const std::uint8_t* cur, std::int64_t width,
                                      std::int64_t y, std::int64_t x0, std::int64_t x1, std::int64_t limit) {
  const std::size_t start = static_cast<std::size_t>((y * width + x0) * 4);
  const std::size_t len = static_cast<std::size_t>((x1 - x0) * 4);
  if (std::memcmp(prev + start, cur + start, len) == 0) return -1;
  for (std::int64_t x = x0; x < x1; ++x) {
    const std::size_t o = static_cast<std::size_t>((y * width + x) * 4);
    if (PixelChanged(prev + o, cur + o, limit)) return x;
  }
  return -1;
}

bool TileChanged(const std::uint8_t* prev, const std::uint8_t* cur, std::int64_t width, const Rectangle& tile,
                 std::int64_t limit) {
  for (std::int64_t y = tile.Min.Y; y < tile.Max.Y; ++y) {
    if (FirstChangedInRow(prev, cur, width, y, tile.Min.X, tile.Max.X, limit) >= 0) return true;
  }
  return false;
}

}  // namespace

capture::Result<diff::Result> Detector::Compare(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur,
                                                std::int64_t width, std::int64_t height) const {
  if (prev.size() != cur.size()) return zb::Fail(fmt::format("frame size mismatch: {} vs {}", prev.size(), cur.size()));
  const std::int64_t expected = 4 * width * height;
  if (static_cast<std::int64_t>(cur.size()) != expected) {
    return zb::Fail(fmt::format("invalid pixel data size: expected {}, got {}", expected, cur.size()));
  }
  const std::int64_t b = BlockSize <= 0 ? 16 : BlockSize;
  const std::int64_t limit = Threshold * Threshold;
  const std::int64_t cols = (width + b - 1) / b;
  const std::int64_t rows = (height + b - 1) / b;
  diff::Result out;
  out.TotalBlocks = cols * rows;
  std::int64_t min_x = width, min_y = height, max_x = 0, max_y = 0;
  for (std::int64_t by = 0; by < rows; ++by) {
    for (std::int64_t bx = 0; bx < cols; ++bx) {
      const std::int64_t x0 = bx * b, x1 = std::min(width, x0 + b);
      const std::int64_t y0 = by * b, y1 = std::min(height, y0 + b);
      for (std::int64_t y = y0; y < y1; ++y) {
        const std::int64_t x = FirstChangedInRow(prev.data(), cur.data(), width, y, x0, x1, limit);
        if (x < 0) continue;
        ++out.ChangedBlocks;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
        break;
      }
    }
  }
  out.ChangePercent =
      out.TotalBlocks > 0 ? static_cast<double>(out.ChangedBlocks) / static_cast<double>(out.TotalBlocks) : 0;
  if (out.ChangedBlocks < MinChangedBlocks) {
    out.IsIdentical = true;
    return out;
  }
  out.ChangedBounds = Rect(std::max<std::int64_t>(min_x - b, 0), std::max<std::int64_t>(min_y - b, 0),
                           std::min(max_x + b, width - 1) + 1, std::min(max_y + b, height - 1) + 1);
  return out;
}

std::vector<TileChange> TileCompare(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur,
                                    std::int64_t width, std::int64_t height, std::int64_t tile_size,
                                    std::int64_t threshold) {
  const std::int64_t t = tile_size <= 0 ? 64 : tile_size;
  const std::int64_t th = threshold <= 0 ? 30 : threshold;
  const std::int64_t cols = width > 0 ? (width + t - 1) / t : 0;
  const std::int64_t rows = height > 0 ? (height + t - 1) / t : 0;
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(0, 4 * width * height));
  const bool compare = prev.size() == expected && cur.size() == expected;
  std::vector<TileChange> out;
  out.reserve(compare ? 16 : static_cast<std::size_t>(cols * rows));
  for (std::int64_t j = 0; j < rows; ++j) {
    for (std::int64_t i = 0; i < cols; ++i) {
      const Rectangle tile{{t * i, t * j}, {std::min(width, t * i + t), std::min(height, t * j + t)}};
      if (!compare || TileChanged(prev.data(), cur.data(), width, tile, th * th)) out.push_back({tile});
    }
  }
  return out;
}

capture::Result<Bytes> ExtractRegion(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height,
                                     const Rectangle& r) {
  if (r.Empty()) return zb::Fail("empty region");
  if (r.Min.X < 0 || r.Min.Y < 0 || r.Max.X > width || r.Max.Y > height) {
    return zb::Fail(fmt::format("region {} exceeds frame bounds {}x{}", FormatRect(r), width, height));
  }
  const std::size_t row_bytes = static_cast<std::size_t>(r.Dx() * 4);
  Bytes out(row_bytes * static_cast<std::size_t>(r.Dy()));
  for (std::int64_t i = 0; i < r.Dy(); ++i) {
    const std::size_t from = static_cast<std::size_t>(4 * (width * (r.Min.Y + i) + r.Min.X));
    if (from + row_bytes > pixels.size()) return zb::Fail("region exceeds the pixel buffer");
    std::memcpy(out.data() + static_cast<std::size_t>(i) * row_bytes, pixels.data() + from, row_bytes);
  }
  return out;
}

}  // namespace quillnest::computeruse::internal::capture::diff

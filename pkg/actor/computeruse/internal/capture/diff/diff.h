// What changed between two captures of the same rectangle: a block
// comparison with a change summary (delta screenshots), a tile comparison
// (the screen stream) and a rectangle cut-out. All work on RGBA buffers of
// equal size, keep no state and only read their inputs, so any number may
// run at once.
//
// Two pixels differ when (dR^2 x 299 + dG^2 x 587 + dB^2 x 114) / 1000 >
// threshold^2, in integers; the fourth byte is not compared.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse::internal::capture::diff {

struct Result {
  bool IsIdentical = false;
  Rectangle ChangedBounds;  // buffer coordinates; empty when identical
  std::int64_t ChangedBlocks = 0;
  std::int64_t TotalBlocks = 0;
  double ChangePercent = 0;  // a fraction from 0 to 1
};

struct Detector {
  std::int64_t BlockSize = 16;  // <= 0 means 16
  std::int64_t Threshold = 30;
  std::int64_t MinChangedBlocks = 1;  // fewer changed blocks means identical

  // Each block counts as changed at its first changed pixel; the changed
  // bounds cover every changed block (those pixels widened by one block).
  capture::Result<diff::Result> Compare(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur,
                                        std::int64_t width, std::int64_t height) const;
};

struct TileChange {
  Rectangle Rect;
};

// The changed tiles, row by row and left to right; every tile when either
// buffer is not 4 x width x height bytes. Tile size <= 0 means 64,
// threshold <= 0 means 30. Never fails.
std::vector<TileChange> TileCompare(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur,
                                    std::int64_t width, std::int64_t height, std::int64_t tile_size,
                                    std::int64_t threshold);

// A copy of the rectangle's pixels.
capture::Result<Bytes> ExtractRegion(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height,
                                     const Rectangle& rect);

}  // namespace quillnest::computeruse::internal::capture::diff

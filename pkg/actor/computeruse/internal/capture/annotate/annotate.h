// Drawing on captured images: a labelled grid whose cells agents name
// ("A1" top left; columns A, B, ... Z, AA, rows from 1), the point at the
// centre of a named cell, and a marker where the pointer is. The drawers
// change the image's pixels in place and never fail: what falls outside the
// image is skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse::internal::capture::annotate {

struct Color {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 0;
};

// An RGBA buffer seen as the image of `bounds` (stride 4 x width); pixel
// (0, 0) of `pix` is bounds.Min.
struct ImageRef {
  std::span<std::uint8_t> pix;
  Rectangle bounds;
};

struct GridDrawer {
  std::int64_t CellSize = 100;  // below 1 means 100
  Color LineColor;

  // Lines every CellSize pixels from the image's corner (set, not blended)
  // and a label in each cell, partial cells included.
  void Draw(ImageRef image) const;
};

struct CursorDrawer {
  Color FillColor;
  std::int64_t Radius = 0;

  // A translucent disc with a solid black centre dot at (x, y).
  void DrawCursor(ImageRef image, std::int64_t x, std::int64_t y) const;
};

// The column letters of a 0-based column index: 0 "A", 25 "Z", 26 "AA".
std::string ColumnLabel(std::int64_t index);

struct GridPoint {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};
// The centre of the named cell, relative to the annotated image's corner;
// not checked against any image size. A cell size <= 0 means 100.
Result<GridPoint> GridCoordToPoint(std::string_view name, std::int64_t cell_size);

// A filled disc blended over the image; nothing for a radius below 1.
void DrawCircle(ImageRef image, std::int64_t cx, std::int64_t cy, std::int64_t radius, Color color);
// Blends one pixel: alpha 0 keeps it, 255 replaces it, otherwise each colour
// is (c x a + old x (255 - a)) / 255 and the fourth byte becomes 255.
void BlendPixel(ImageRef image, std::int64_t x, std::int64_t y, Color color);
// Text whose first glyph cell has its top-left corner at (x, y).
void DrawText(ImageRef image, std::int64_t x, std::int64_t y, std::string_view text, Color color);
// The text drawn in `outline` at the eight neighbouring offsets, then in
// `color` on top.
void DrawOutlinedText(ImageRef image, std::int64_t x, std::int64_t y, std::string_view text, Color color,
                      Color outline);

}  // namespace quillnest::computeruse::internal::capture::annotate

// The grid, the pointer marker and the label text.
#include "pkg/actor/computeruse/internal/capture/annotate/annotate.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/annotate/font.h"
#include "zarvo/base/text.h"

namespace quillnest::computeruse::internal::capture::annotate {

namespace zb = zarvo::base;

namespace {

constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kBlack{0, 0, 0, 255};

bool Inside(const ImageRef& image, std::int64_t x, std::int64_t y) {
  return x >= image.bounds.Min.X && x < image.bounds.Max.X && y >= image.bounds.Min.Y && y < image.bounds.Max.Y;
}

// REQUIRES: Inside(image, x, y).
std::uint8_t* PixelAt(const ImageRef& image, std::int64_t x, std::int64_t y) {
  const std::int64_t offset = ((y - image.bounds.Min.Y) * image.bounds.Dx() + (x - image.bounds.Min.X)) * 4;
  if (offset < 0 || static_cast<std::size_t>(offset) + 4 > image.pix.size()) return nullptr;
  return image.pix.data() + offset;
}

void SetPixel(const ImageRef& image, std::int64_t x, std::int64_t y, Color c) {
  if (!Inside(image, x, y)) return;
  if (std::uint8_t* p = PixelAt(image, x, y)) {
    p[0] = c.R;
    p[1] = c.G;
    p[2] = c.B;
    p[3] = c.A;
  }
}

}  // namespace

void GridDrawer::Draw(ImageRef image) const {
  const std::int64_t s = CellSize < 1 ? 100 : CellSize;
  const Rectangle& b = image.bounds;
  for (std::int64_t x = b.Min.X; x <= b.Max.X; x += s) {
    for (std::int64_t y = b.Min.Y; y < b.Max.Y; ++y) SetPixel(image, x, y, LineColor);
  }
  for (std::int64_t y = b.Min.Y; y <= b.Max.Y; y += s) {
    for (std::int64_t x = b.Min.X; x < b.Max.X; ++x) SetPixel(image, x, y, LineColor);
  }
  for (std::int64_t r = 0; r * s < b.Dy(); ++r) {
    for (std::int64_t c = 0; c * s < b.Dx(); ++c) {
      const std::string label = ColumnLabel(c) + std::to_string(r + 1);
      DrawOutlinedText(image, b.Min.X + c * s + 2, b.Min.Y + r * s + 2, label, kWhite, kBlack);
    }
  }
}

void CursorDrawer::DrawCursor(ImageRef image, std::int64_t x, std::int64_t y) const {
  DrawCircle(image, x, y, Radius, FillColor);
  DrawCircle(image, x, y, 2, kBlack);
}

std::string ColumnLabel(std::int64_t index) {
  std::string letters;
  for (;;) {
    letters.insert(letters.begin(), static_cast<char>('A' + index % 26));
    if (index / 26 == 0) break;
    index = index / 26 - 1;
  }
  return letters;
}

Result<GridPoint> GridCoordToPoint(std::string_view name, std::int64_t cell_size) {
  const std::string quoted = zb::Quote(name);
  const std::string upper = [&] {
    std::string s(zb::TrimSpace(name));
    std::transform(s.begin(), s.end(), s.begin(), [](char ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; });
    return s;
  }();
  if (upper.empty()) return zb::Fail("empty grid coordinate");
  std::size_t i = 0;
  std::int64_t col = 0;
  while (i < upper.size() && upper[i] >= 'A' && upper[i] <= 'Z') {
    col = col * 26 + (upper[i] - 'A' + 1);
    ++i;
  }
  if (i == 0) return zb::Fail(fmt::format("missing column letters in {}", quoted));
  if (i == upper.size()) return zb::Fail(fmt::format("missing row digits in {}", quoted));
  std::int64_t row = 0;
  for (; i < upper.size(); ++i) {
    const char ch = upper[i];
    if (ch < '0' || ch > '9') {
      return zb::Fail(fmt::format("invalid character {} in {}", zb::Quote(std::string_view(&ch, 1)), quoted));
    }
    row = row * 10 + (ch - '0');
  }
  if (row == 0) return zb::Fail(fmt::format("row must be >= 1 in {}", quoted));
  const std::int64_t s = cell_size <= 0 ? 100 : cell_size;
  return GridPoint{s / 2 + s * (col - 1), s / 2 + s * (row - 1)};
}

void DrawCircle(ImageRef image, std::int64_t cx, std::int64_t cy, std::int64_t radius, Color color) {
  if (radius < 1) return;
  for (std::int64_t dy = -radius; dy <= radius; ++dy) {
    for (std::int64_t dx = -radius; dx <= radius; ++dx) {
      if (dx * dx + dy * dy <= radius * radius && Inside(image, cx + dx, cy + dy)) {
        BlendPixel(image, cx + dx, cy + dy, color);
      }
    }
  }
}

void BlendPixel(ImageRef image, std::int64_t x, std::int64_t y, Color c) {
  if (c.A == 0 || !Inside(image, x, y)) return;
  std::uint8_t* p = PixelAt(image, x, y);
  if (p == nullptr) return;
  if (c.A == 255) {
    p[0] = c.R;
    p[1] = c.G;
    p[2] = c.B;
    p[3] = 255;
    return;
  }
  const unsigned a = c.A;
  p[0] = static_cast<std::uint8_t>((c.R * a + p[0] * (255 - a)) / 255);
  p[1] = static_cast<std::uint8_t>((c.G * a + p[1] * (255 - a)) / 255);
  p[2] = static_cast<std::uint8_t>((c.B * a + p[2] * (255 - a)) / 255);
  p[3] = 255;
}

void DrawText(ImageRef image, std::int64_t x, std::int64_t y, std::string_view text, Color color) {
  if (image.pix.empty() || text.empty()) return;
  for (std::size_t n = 0; n < text.size(); ++n) {
    const auto* glyph = Glyph(text[n]);
    if (glyph == nullptr) continue;
    const std::int64_t left = x + static_cast<std::int64_t>(n) * kGlyphAdvance;
    for (int row = 0; row < kGlyphHeight; ++row) {
      const std::uint8_t bits = (*glyph)[row];
      for (int col = 0; col < kGlyphAdvance; ++col) {
        if ((bits >> (6 - col)) & 1) BlendPixel(image, left + col, y + row, color);
      }
    }
  }
}

void DrawOutlinedText(ImageRef image, std::int64_t x, std::int64_t y, std::string_view text, Color color,
                      Color outline) {
  static constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  for (const auto& o : kOffsets) DrawText(image, x + o[0], y + o[1], text, outline);
  DrawText(image, x, y, text, color);
}

}  // namespace quillnest::computeruse::internal::capture::annotate

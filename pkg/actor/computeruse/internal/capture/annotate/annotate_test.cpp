#include "pkg/actor/computeruse/internal/capture/annotate/annotate.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::computeruse::internal::capture::annotate {
namespace {

constexpr Color kGridRed{255, 0, 0, 120};
constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kBlack{0, 0, 0, 255};

// A w x h image filled with one opaque colour.
struct Canvas {
  Canvas(std::int64_t w, std::int64_t h, Color fill = {10, 20, 30, 255}) : w(w), h(h) {
    for (std::int64_t i = 0; i < w * h; ++i) pix.insert(pix.end(), {fill.R, fill.G, fill.B, fill.A});
  }
  ImageRef Ref() { return {pix, Rectangle{{0, 0}, {w, h}}}; }
  Color At(std::int64_t x, std::int64_t y) const {
    const std::size_t o = static_cast<std::size_t>((y * w + x) * 4);
    return {pix[o], pix[o + 1], pix[o + 2], pix[o + 3]};
  }
  bool Is(std::int64_t x, std::int64_t y, Color c) const {
    const Color p = At(x, y);
    return p.R == c.R && p.G == c.G && p.B == c.B && p.A == c.A;
  }
  std::int64_t w, h;
  Bytes pix;
};

// The bounding box of the pixels of colour `c` inside `area`.
Rectangle BoxOf(const Canvas& canvas, Color c, Rectangle area) {
  std::int64_t x0 = area.Max.X, y0 = area.Max.Y, x1 = area.Min.X, y1 = area.Min.Y;
  for (std::int64_t y = area.Min.Y; y < area.Max.Y; ++y) {
    for (std::int64_t x = area.Min.X; x < area.Max.X; ++x) {
      if (!canvas.Is(x, y, c)) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  return Rectangle{{x0, y0}, {x1, y1}};
}

bool Inside(const Rectangle& inner, const Rectangle& outer) {
  return inner.Min.X >= outer.Min.X && inner.Min.Y >= outer.Min.Y && inner.Max.X <= outer.Max.X &&
         inner.Max.Y <= outer.Max.Y;
}

TEST(GridTest, LinesAreSetExactlyEveryCell) {
  Canvas c(250, 120);
  GridDrawer{100, kGridRed}.Draw(c.Ref());
  for (std::int64_t y = 0; y < 120; y += 7) {
    for (std::int64_t x : {0, 100, 200}) EXPECT_TRUE(c.Is(x, y, kGridRed)) << x << "," << y;
    EXPECT_FALSE(c.Is(50, y, kGridRed) && y != 0 && y != 100);
  }
  for (std::int64_t x = 0; x < 250; x += 9) {
    for (std::int64_t y : {0, 100}) EXPECT_TRUE(c.Is(x, y, kGridRed)) << x << "," << y;
  }
  // No other column or row is a line.
  for (std::int64_t x = 1; x < 250; ++x) {
    if (x == 100 || x == 200) continue;
    EXPECT_FALSE(c.Is(x, 60, kGridRed)) << x;
  }
}

TEST(GridTest, LabelsEveryCellFromItsCorner) {
  Canvas c(250, 120);
  GridDrawer{100, kGridRed}.Draw(c.Ref());
  struct Label {
    std::string text;
    std::int64_t x, y;
  };
  for (const Label& l : std::vector<Label>{
           {"A1", 2, 2}, {"B1", 102, 2}, {"C1", 202, 2}, {"A2", 2, 102}, {"B2", 102, 102}, {"C2", 202, 102}}) {
    const Rectangle cell{{l.x - 2, l.y - 2},
                         {std::min<std::int64_t>(l.x + 98, 250), std::min<std::int64_t>(l.y + 98, 120)}};
    const Rectangle text_box{{l.x, l.y}, {l.x + 7 * static_cast<std::int64_t>(l.text.size()), l.y + 13}};
    const Rectangle white = BoxOf(c, kWhite, cell);
    ASSERT_FALSE(white.Empty()) << l.text;
    EXPECT_TRUE(Inside(white, text_box)) << l.text << " " << FormatRect(white);
    // The same text drawn alone at the same place gives the same pixels.
    Canvas alone(250, 120);
    DrawOutlinedText(alone.Ref(), l.x, l.y, l.text, kWhite, kBlack);
    for (std::int64_t y = text_box.Min.Y; y < text_box.Max.Y; ++y) {
      for (std::int64_t x = text_box.Min.X; x < text_box.Max.X; ++x) {
        EXPECT_EQ(c.Is(x, y, kWhite), alone.Is(x, y, kWhite)) << l.text << " " << x << "," << y;
      }
    }
  }
}

TEST(GridTest, LastLineAtTheEdgeIsSkippedAndSmallCellsDefault) {
  Canvas c(200, 50);
  GridDrawer{0, kGridRed}.Draw(c.Ref());  // cell size 100
  EXPECT_TRUE(c.Is(100, 30, kGridRed));
  EXPECT_TRUE(c.Is(199, 0, kGridRed));
  EXPECT_FALSE(c.Is(199, 30, kGridRed));
}

TEST(GridTest, ColumnsBeyondZTakeTwoLetters) {
  struct Case {
    std::int64_t index;
    const char* label;
  };
  for (const Case& c : std::vector<Case>{
           {0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}}) {
    EXPECT_EQ(ColumnLabel(c.index), c.label);
  }
  // Column 27 of a wide image is labelled AA.
  Canvas wide(2720, 20);
  GridDrawer{100, kGridRed}.Draw(wide.Ref());
  Canvas alone(2720, 20);
  DrawOutlinedText(alone.Ref(), 2602, 2, "AA1", kWhite, kBlack);
  const Rectangle column27{{2600, 0}, {2700, 20}};
  EXPECT_EQ(BoxOf(wide, kWhite, column27), BoxOf(alone, kWhite, column27));
}

TEST(GridCoordToPointTest, CentresAndErrors) {
  struct Case {
    std::string name;
    std::int64_t size;
    std::int64_t x, y;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"B3", 100, 150, 250, ""},
           {" aa1 ", 100, 2650, 50, ""},
           {"A1", 0, 50, 50, ""},
           {"A1", 15, 7, 7, ""},
           {"", 100, 0, 0, "empty grid coordinate"},
           {"   ", 100, 0, 0, "empty grid coordinate"},
           {"1A", 100, 0, 0, R"(missing column letters in "1A")"},
           {"A", 100, 0, 0, R"(missing row digits in "A")"},
           {"A1B", 100, 0, 0, R"(invalid character "B" in "A1B")"},
           {"A 1", 100, 0, 0, R"(invalid character " " in "A 1")"},
           {"a0", 100, 0, 0, R"(row must be >= 1 in "a0")"},
       }) {
    auto p = GridCoordToPoint(c.name, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
      EXPECT_EQ(p->X, c.x) << c.name;
      EXPECT_EQ(p->Y, c.y) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Text(), c.error);
    }
  }
}

TEST(BlendTest, MixesByAlpha) {
  Canvas c(3, 1, {255, 255, 255, 255});
  BlendPixel(c.Ref(), 0, 0, {0, 255, 0, 200});
  EXPECT_TRUE(c.Is(0, 0, {55, 255, 55, 255}));
  BlendPixel(c.Ref(), 1, 0, {0, 0, 0, 0});
  EXPECT_TRUE(c.Is(1, 0, {255, 255, 255, 255}));
  Canvas clear(1, 1, {1, 2, 3, 0});
  BlendPixel(clear.Ref(), 0, 0, {9, 8, 7, 255});
  EXPECT_TRUE(clear.Is(0, 0, {9, 8, 7, 255}));
}

TEST(CursorTest, DrawsOnlyWhatFallsInside) {
  Canvas c(40, 40, {255, 255, 255, 255});
  CursorDrawer{{0, 255, 0, 200}, 8}.DrawCursor(c.Ref(), 0, 0);
  EXPECT_TRUE(c.Is(0, 0, kBlack));  // the centre dot
  EXPECT_TRUE(c.Is(2, 0, kBlack));
  EXPECT_TRUE(c.Is(5, 5, {55, 255, 55, 255}));  // the disc
  EXPECT_TRUE(c.Is(8, 0, {55, 255, 55, 255}));
  EXPECT_TRUE(c.Is(6, 6, {255, 255, 255, 255}));  // 72 > 64: outside the disc
  EXPECT_EQ(BoxOf(c, {55, 255, 55, 255}, Rectangle{{0, 0}, {40, 40}}), (Rectangle{{0, 0}, {9, 9}}));
}

TEST(CursorTest, RadiusZeroDrawsNothing) {
  Canvas c(10, 10);
  const Bytes before = c.pix;
  DrawCircle(c.Ref(), 5, 5, 0, {0, 255, 0, 255});
  EXPECT_EQ(c.pix, before);
}

}  // namespace
}  // namespace quillnest::computeruse::internal::capture::annotate

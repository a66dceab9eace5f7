// The labels' built-in bitmap font: 7 x 13 pixel cells, ascent 11, descent
// 2, for the capital letters and the digits. Internal to this folder.
#pragma once

#include <array>
#include <cstdint>

namespace quillnest::computeruse::internal::capture::annotate {

inline constexpr int kGlyphAdvance = 7;
inline constexpr int kGlyphHeight = 13;
inline constexpr int kGlyphAscent = 11;

// Row r of a glyph (0 at the top of the cell, kGlyphHeight rows) as a bit
// mask, bit 6 the leftmost column; nullptr for a character the font lacks.
const std::array<std::uint8_t, kGlyphHeight>* Glyph(char c);

}  // namespace quillnest::computeruse::internal::capture::annotate

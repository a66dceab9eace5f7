// Decoding a texture into the alpha input the contour search reads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quillnest::puppeteditor::automesh {

// Fixed error texts of decoding.
inline constexpr const char kErrEmptyPNG[] = "automesh: empty PNG payload";
inline constexpr const char kErrDecodePNGPrefix[] = "automesh: decode PNG: ";
// After the prefix: the width, the height, and the limit or nothing more.
inline constexpr const char kFmtPNGTooLarge[] = "image {}x{} exceeds the limit of {} pixels";
inline constexpr const char kFmtPNGDataShort[] = "image data too short for {}x{}";

// The most pixels a texture may have (8192 x 8192): the decoded pixels and
// the contour search's label grid take some 13 bytes each.
inline constexpr std::uint64_t kMaxTexturePixels = std::uint64_t{8192} * 8192;

// A decoded texture. Alpha holds one byte per pixel and RGBA four
// (non-premultiplied), both row-major with the top row first. RGBA is
// carried along for callers; the mesh pipeline reads only Alpha.
struct AlphaInput {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> alpha;
  std::vector<std::uint8_t> rgba;

  // True when both sizes are positive and Alpha covers every pixel.
  bool Valid() const;
};

// Decodes PNG bytes (no other format is tried). Fails with kErrEmptyPNG on
// no bytes and with kErrDecodePNGPrefix followed by the decoder's text. The
// size the header declares is checked before any pixel is allocated: over
// kMaxTexturePixels, or an image that, stored or decoded, takes more than
// the compressed image data could ever inflate to, the texture is refused.
std::expected<AlphaInput, std::string> DecodeAlphaPNGStrict(std::span<const std::uint8_t> bytes);

// Builds the input from already decoded non-premultiplied 8-bit RGBA pixels;
// a buffer shorter than width × height pixels gives an empty input.
AlphaInput AlphaFromRGBA(int width, int height, std::span<const std::uint8_t> rgba);

}  // namespace quillnest::puppeteditor::automesh

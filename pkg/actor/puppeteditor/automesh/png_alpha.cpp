// PNG through libpng's simplified interface, which reports failures in the
// image record's message instead of jumping.
#include "pkg/actor/puppeteditor/automesh/png_alpha.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <png.h>

namespace quillnest::puppeteditor::automesh {

bool AlphaInput::Valid() const {
  return width > 0 && height > 0 && alpha.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

namespace {

// Deflate gives at most 1032 bytes per input byte (a longest match in two
// bits), plus a few literals and block heads.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kInflateSlack = 1024;
// A decoded pixel: 8-bit RGBA.
constexpr std::uint64_t kDecodedBitsPerPixel = 32;

std::uint32_t BigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The bytes of all IDAT chunks: the compressed image data the file holds.
std::uint64_t CompressedImageBytes(std::span<const std::uint8_t> bytes) {
  std::uint64_t total = 0;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint64_t length = BigEndian32(bytes, at);
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (type == "IDAT") total += std::min<std::uint64_t>(length, bytes.size() - at - 12);
    if (type == "IEND" || length > bytes.size() - at - 12) break;
    at += 12 + static_cast<std::size_t>(length);
  }
  return total;
}

// The bits of one pixel as stored, from the header's bit depth and colour
// type; 0 when they are not known (libpng then refuses the file anyway).
std::uint64_t StoredBitsPerPixel(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 26) return 0;
  const std::uint64_t depth = bytes[24];
  switch (bytes[25]) {
    case 0: return depth;      // grey
    case 2: return 3 * depth;  // RGB
    case 3: return depth;      // palette index
    case 4: return 2 * depth;  // grey and alpha
    case 6: return 4 * depth;  // RGBA
    default: return 0;
  }
}

AlphaInput FromPixels(int width, int height, std::vector<std::uint8_t> rgba) {
  AlphaInput in;
  if (width <= 0 || height <= 0) return in;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (rgba.size() < count * 4) return in;
  rgba.resize(count * 4);
  in.width = width;
  in.height = height;
  in.rgba = std::move(rgba);
  in.alpha.resize(count);
  for (std::size_t i = 0; i < count; ++i) in.alpha[i] = in.rgba[4 * i + 3];
  return in;
}

}  // namespace

AlphaInput AlphaFromRGBA(int width, int height, std::span<const std::uint8_t> rgba) {
  if (width <= 0 || height <= 0) return {};
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (rgba.size() < count * 4) return {};
  return FromPixels(width, height,
                    std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(count * 4)));
}

std::expected<AlphaInput, std::string> DecodeAlphaPNGStrict(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string(kErrEmptyPNG));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string text = std::string(kErrDecodePNGPrefix) + image.message;
    png_image_free(&image);
    return std::unexpected(std::move(text));
  }
  // The header's size is only a claim: refuse it before allocating for it
  // when it passes the limit or when the file's compressed image data could
  // never inflate to what the decoded image takes. That is the larger of
  // the data as stored and the 8-bit RGBA it decodes to: a 1-bit image
  // stores a pixel in a bit but takes four bytes once decoded.
  const std::uint64_t pixel_count = std::uint64_t{image.width} * image.height;
  const std::uint64_t bits_per_pixel = std::max<std::uint64_t>(StoredBitsPerPixel(bytes), kDecodedBitsPerPixel);
  std::string refusal;
  if (pixel_count > kMaxTexturePixels) {
    refusal = fmt::format(kFmtPNGTooLarge, image.width, image.height, kMaxTexturePixels);
  } else if (pixel_count * bits_per_pixel / 8 > CompressedImageBytes(bytes) * kMaxDeflateRatio + kInflateSlack) {
    refusal = fmt::format(kFmtPNGDataShort, image.width, image.height);
  }
  if (!refusal.empty()) {
    png_image_free(&image);
    return std::unexpected(std::string(kErrDecodePNGPrefix) + refusal);
  }
  // Every colour type, bit depth and palette comes out as 8-bit RGBA with
  // straight (not premultiplied) alpha.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string text = std::string(kErrDecodePNGPrefix) + image.message;
    png_image_free(&image);
    return std::unexpected(std::move(text));
  }
  return FromPixels(static_cast<int>(image.width), static_cast<int>(image.height), std::move(pixels));
}

}  // namespace quillnest::puppeteditor::automesh

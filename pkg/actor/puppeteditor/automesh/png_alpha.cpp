// PNG through libpng's simplified interface, which reports failures in the
// image record's message instead of jumping.
#include "pkg/actor/puppeteditor/automesh/png_alpha.h"

#include <cstring>

#include <png.h>

namespace quillnest::puppeteditor::automesh {

bool AlphaInput::Valid() const {
  return width > 0 && height > 0 &&
         alpha.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

AlphaInput AlphaFromRGBA(int width, int height, std::span<const std::uint8_t> rgba) {
  AlphaInput in;
  if (width <= 0 || height <= 0) return in;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (rgba.size() < count * 4) return in;
  in.width = width;
  in.height = height;
  in.rgba.assign(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(count * 4));
  in.alpha.resize(count);
  for (std::size_t i = 0; i < count; ++i) in.alpha[i] = in.rgba[4 * i + 3];
  return in;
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
  // Every colour type, bit depth and palette comes out as 8-bit RGBA with
  // straight (not premultiplied) alpha.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string text = std::string(kErrDecodePNGPrefix) + image.message;
    png_image_free(&image);
    return std::unexpected(std::move(text));
  }
  return AlphaFromRGBA(static_cast<int>(image.width), static_cast<int>(image.height), pixels);
}

}  // namespace quillnest::puppeteditor::automesh

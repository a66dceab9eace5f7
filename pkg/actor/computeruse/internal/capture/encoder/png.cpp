// PNG through libpng's simplified interface, which reports failures in the
// image record's message instead of jumping.
#include <algorithm>
#include <cstring>
#include <string>

#include <png.h>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/encoder/codecs.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"

namespace quillnest::computeruse::internal::capture::encoder {

namespace zb = zarvo::base;

// Converts RGBA pixels to a PNG file in memory and back. Encoding first settles whether every
// pixel is opaque, because that fixes both the row layout and the format given to libpng, then
// repacks the pixels and writes. Decoding has libpng expand the file to RGBA. On failure both copy
// libpng's message before png_image_free and return it as the error.
Result<Bytes> EncodePng(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height) {
  if (Status ok = CheckBuffer(pixels, width, height); !ok) return zb::Fail(ok.error());
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  bool opaque = true;
  for (std::size_t i = 0; i < count && opaque; ++i) opaque = pixels[4 * i + 3] == 255;

  // Opaque pixels go out as RGB; otherwise the premultiplied colours are
  // divided by their alpha (a transparent pixel is transparent black).
  Bytes rows(count * (opaque ? 3 : 4));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &pixels[4 * i];
    if (opaque) {
      std::memcpy(&rows[3 * i], p, 3);
      continue;
    }
    const std::uint32_t a = p[3];
    std::uint8_t* q = &rows[4 * i];
    if (a == 255) {
      std::memcpy(q, p, 4);
    } else if (a == 0) {
      std::memset(q, 0, 4);
    } else {
      // The product is taken before the division to keep precision: colour 64 at alpha 128 gives
      // 64 * 255 / 128 = 127. A colour larger than its alpha would pass 255, as 200 at alpha 100
      // gives 510, so it is capped before the narrowing cast.
      for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, p[c] * 255u / a));
      q[3] = static_cast<std::uint8_t>(a);
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the needed size. The row stride of 0 means tightly
  // packed rows, which is how `rows` was filled.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rows.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return zb::Fail(message);
  }
  Bytes file(size);
  if (!png_image_write_to_memory(&image, file.data(), &size, 0, rows.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return zb::Fail(message);
  }
  // The second call stores the bytes really written in `size`.
  file.resize(size);
  return file;
}

Result<RGBAImage> DecodePNG(std::span<const std::uint8_t> file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return zb::Fail("png: " + message);
  }
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  // PNG_IMAGE_SIZE depends on the format, so RGBA has to be set first: 10x5 pixels need 200 bytes.
  out.Pix.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.Pix.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return zb::Fail("png: " + message);
  }
  out.Bounds = Rectangle{{0, 0}, {static_cast<std::int64_t>(image.width), static_cast<std::int64_t>(image.height)}};
  return out;
}

}  // namespace quillnest::computeruse::internal::capture::encoder

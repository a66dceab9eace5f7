/*
 * Makes PNG textures in memory through libpng's simplified API and puts bytes on disk for tests.
 * OpaqueRect paints a pixel buffer and hands it to EncodeRGBA, which throws if libpng fails.
 */
#include "pkg/actor/puppeteditor/testing/png_fixture.h"

#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillnest::puppeteditor::testing {

// `rgba` must hold width × height × 4 bytes, top row first, as libpng is given the pointer without
// a length.
std::string EncodeRGBA(int width, int height, const std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed. The row stride of 0 means tightly
  // packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("png write");
  out.resize(size);
  return out;
}

std::string OpaqueRect(int width, int height, int x0, int y0, int x1, int y1) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // Four bytes a pixel: at width 4, pixel (1, 2) starts at (2 * 4 + 1) * 4 = 36.
      std::uint8_t* p =
          &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
      p[0] = 200;
      p[1] = 120;
      p[2] = 80;
      p[3] = 255;
    }
  }
  return EncodeRGBA(width, height, rgba);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the file is written out on return.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace quillnest::puppeteditor::testing

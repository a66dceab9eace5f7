// Media fixtures for the provider tests.
#include "pkg/actor/media/testing/fixtures.h"

#include <png.h>

#include <vector>

namespace quillnest::media::testing {

namespace {

// libpng calls this with each run of encoded bytes. The pointer it gets back is the `&out` that
// PNG handed to png_set_write_fn, so that string must outlive the write struct.
void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// The string holds each byte as soon as it is appended, so there is nothing to flush. Passing null
// instead would select libpng's default flush, which takes the I/O pointer for a FILE.
void Flush(png_structp) {}

}  // namespace

std::string PNG(int width, int height, std::size_t min_bytes) {
  std::string out;
  std::vector<png_byte> filler(min_bytes, 0x5a);
  std::vector<png_byte> row(static_cast<std::size_t>(width), 0x80);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here. The string and both vectors are built above this
  // point, so the jump skips none of their destructors, and the caller gets an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, Append, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (min_bytes > 0) {
    // A private ancillary chunk that decoders skip: the size of a real
    // photograph without its cost to encode.
    png_unknown_chunk chunk{};
    std::copy_n("fiLl", 5, reinterpret_cast<char*>(chunk.name));
    chunk.data = filler.data();
    // The filler alone is `min_bytes` long, so the finished file is larger than that.
    chunk.size = filler.size();
    chunk.location = PNG_HAVE_IHDR;
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_set_unknown_chunks(png, info, &chunk, 1);
  }
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string MP4() {
  static const unsigned char kBoxes[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                                         0, 0, 2, 0,  'i', 's', 'o', 'm', 'm', 'p', '4', '1',
                                         0, 0, 0, 12, 'm', 'd', 'a', 't', 1,   2,   3,   4};
  // The length comes from sizeof because the table starts with a zero byte, at which a C string
  // would end.
  return std::string(reinterpret_cast<const char*>(kBoxes), sizeof(kBoxes));
}

}  // namespace quillnest::media::testing

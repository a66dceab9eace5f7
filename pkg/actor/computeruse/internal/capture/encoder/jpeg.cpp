// JPEG through libjpeg-turbo. libjpeg reports errors by calling error_exit,
// which here jumps back to Compress; nothing between the setjmp and the
// library calls has a destructor, so the jump skips none.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/encoder/codecs.h"

namespace quillnest::computeruse::internal::capture::encoder {

namespace zb = zarvo::base;

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// The C part: fills `out` and `out_size` (malloc'ed by libjpeg) or sets
// `message`. Returns false on failure.
bool Compress(const std::uint8_t* pixels, JDIMENSION width, JDIMENSION height, int quality, unsigned char** out,
              unsigned long* out_size, char* message) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  if (setjmp(err.jump) != 0) {
    std::memcpy(message, err.message, sizeof err.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  // libjpeg-turbo reads the RGBA rows directly and ignores the fourth byte.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);  // YCbCr with 2x2 luma sampling: 4:2:0
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// The C part of decoding: fills `out` with RGBA rows or sets `message`.
// The size is read before any pixel is allocated, so a hostile header
// cannot make it allocate more than the caps allow.
bool Decompress(const std::uint8_t* file, unsigned long size, Bytes* out, JDIMENSION* width, JDIMENSION* height,
                char* message) {
  jpeg_decompress_struct dinfo;
  ErrorManager err;
  dinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  if (setjmp(err.jump) != 0) {
    std::memcpy(message, err.message, sizeof err.message);
    jpeg_destroy_decompress(&dinfo);
    return false;
  }
  jpeg_create_decompress(&dinfo);
  jpeg_mem_src(&dinfo, file, size);
  jpeg_read_header(&dinfo, TRUE);
  dinfo.out_color_space = JCS_EXT_RGBA;
  constexpr JDIMENSION kMaxSide = 16384;
  if (dinfo.image_width == 0 || dinfo.image_height == 0 || dinfo.image_width > kMaxSide ||
      dinfo.image_height > kMaxSide) {
    std::snprintf(message, JMSG_LENGTH_MAX, "jpeg: unsupported size %ux%u", dinfo.image_width, dinfo.image_height);
    jpeg_destroy_decompress(&dinfo);
    return false;
  }
  jpeg_start_decompress(&dinfo);
  *width = dinfo.output_width;
  *height = dinfo.output_height;
  const std::size_t stride = static_cast<std::size_t>(*width) * 4;
  out->assign(stride * *height, 0);
  while (dinfo.output_scanline < dinfo.output_height) {
    JSAMPROW row = out->data() + static_cast<std::size_t>(dinfo.output_scanline) * stride;
    jpeg_read_scanlines(&dinfo, &row, 1);
  }
  jpeg_finish_decompress(&dinfo);
  jpeg_destroy_decompress(&dinfo);
  return true;
}

}  // namespace

Result<RGBAImage> DecodeJPEG(std::span<const std::uint8_t> file) {
  RGBAImage img;
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  char message[JMSG_LENGTH_MAX] = {};
  if (!Decompress(file.data(), static_cast<unsigned long>(file.size()), &img.Pix, &width, &height, message)) {
    return zb::Fail(std::string(message));
  }
  img.Bounds = Rect(0, 0, width, height);
  return img;
}

Status CheckBuffer(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return zb::Fail(fmt::format("invalid image size {}x{}", width, height));
  const auto need = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (pixels.size() < need) return zb::Fail(fmt::format("pixel buffer holds {} bytes, {} needed", pixels.size(), need));
  return {};
}

Result<Bytes> EncodeJpeg(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height, int quality) {
  if (Status ok = CheckBuffer(pixels, width, height); !ok) return zb::Fail(ok.error());
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  const bool done = Compress(pixels.data(), static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height), quality,
                             &out, &out_size, message);
  Bytes file;
  if (done && out != nullptr) file.assign(out, out + out_size);
  std::free(out);
  if (!done) return zb::Fail(std::string(message));
  return file;
}

}  // namespace quillnest::computeruse::internal::capture::encoder

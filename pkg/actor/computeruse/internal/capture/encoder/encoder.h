// Image encoders: captured RGBA pixels leave the backend as JPEG, PNG or
// the raw bytes, chosen by format name. The encoders hold no state, so one
// serves any number of concurrent calls. The image codecs' headers stay in
// this folder's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse::internal::capture::encoder {

class Encoder {
 public:
  virtual ~Encoder();
  // Encodes the image of `rect`'s size that starts at pixel (0, 0) of
  // `pixels` (stride 4 x width); the rectangle's position does not matter.
  virtual Result<Bytes> Encode(std::span<const std::uint8_t> pixels, const Rectangle& rect,
                               std::int64_t quality) const = 0;
  // "jpeg", "png" or "raw".
  virtual std::string Format() const = 0;
};

// The encoder for "jpeg", "jpg", "" (JPEG), "png" or "raw", compared
// exactly; any other name fails with "unsupported encode format: <name>".
Result<std::shared_ptr<const Encoder>> New(const std::string& format);

// Reads a PNG file into an RGBA image with straight (not premultiplied)
// alpha, whose rectangle starts at (0, 0). The clipboard reads images with
// it.
Result<RGBAImage> DecodePNG(std::span<const std::uint8_t> file);
// Reads a JPEG file into an opaque RGBA image whose rectangle starts at
// (0, 0).
Result<RGBAImage> DecodeJPEG(std::span<const std::uint8_t> file);

}  // namespace quillnest::computeruse::internal::capture::encoder

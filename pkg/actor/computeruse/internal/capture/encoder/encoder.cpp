// Selection of an encoder by name, and the raw encoder.
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/encoder/codecs.h"

namespace quillnest::computeruse::internal::capture::encoder {

namespace zb = zarvo::base;

Encoder::~Encoder() = default;

namespace {

// The RGBA bytes as they are, the whole buffer.
class RawEncoder final : public Encoder {
 public:
  Result<Bytes> Encode(std::span<const std::uint8_t> pixels, const Rectangle&, std::int64_t) const override {
    return Bytes(pixels.begin(), pixels.end());
  }
  std::string Format() const override { return "raw"; }
};

class JpegEncoder final : public Encoder {
 public:
  Result<Bytes> Encode(std::span<const std::uint8_t> pixels, const Rectangle& rect,
                       std::int64_t quality) const override {
    if (quality <= 0) quality = 85;
    if (quality > 100) quality = 100;
    return EncodeJpeg(pixels, rect.Dx(), rect.Dy(), static_cast<int>(quality));
  }
  std::string Format() const override { return "jpeg"; }
};

class PngEncoder final : public Encoder {
 public:
  Result<Bytes> Encode(std::span<const std::uint8_t> pixels, const Rectangle& rect, std::int64_t) const override {
    return EncodePng(pixels, rect.Dx(), rect.Dy());
  }
  std::string Format() const override { return "png"; }
};

}  // namespace

Result<std::shared_ptr<const Encoder>> New(const std::string& format) {
  if (format.empty() || format == "jpeg" || format == "jpg") return std::make_shared<const JpegEncoder>();
  if (format == "png") return std::make_shared<const PngEncoder>();
  if (format == "raw") return std::make_shared<const RawEncoder>();
  return zb::Fail(fmt::format("unsupported encode format: {}", format));
}

}  // namespace quillnest::computeruse::internal::capture::encoder

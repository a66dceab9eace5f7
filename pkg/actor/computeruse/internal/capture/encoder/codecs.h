// The codec calls behind the encoders, one source per library so that
// libjpeg's and libpng's headers are parsed only there. Internal to this
// folder.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse::internal::capture::encoder {

// Baseline JPEG, 4:2:0, of a width x height RGBA buffer; `quality` 1..100.
Result<Bytes> EncodeJpeg(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height, int quality);
// 8-bit PNG: truecolour when every fourth byte is 255, else truecolour with
// alpha, the colours taken as premultiplied and stored straight.
Result<Bytes> EncodePng(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height);

// Refuses a buffer too short for its size, which no caller passes.
Status CheckBuffer(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height);

}  // namespace quillnest::computeruse::internal::capture::encoder

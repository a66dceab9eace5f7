// The backend's records, its base state, its selection and the pixel
// helpers.
#include "pkg/actor/computeruse/internal/capture/capture.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "zarvo/base/no_destructor.h"

namespace quillnest::computeruse::internal::capture {

namespace zb = zarvo::base;

Rectangle Rect(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  return Rectangle{{x0, y0}, {x1, y1}};
}

std::string FormatRect(const Rectangle& r) {
  return fmt::format("({},{})-({},{})", r.Min.X, r.Min.Y, r.Max.X, r.Max.Y);
}

void Validate(CaptureOptions& options) {
  if (options.Quality <= 0) options.Quality = 85;
  if (options.Quality > 100) options.Quality = 100;
  if (options.EncodeFormat.empty()) options.EncodeFormat = "jpeg";
  if (options.DiffThreshold <= 0) options.DiffThreshold = 0.01;
  if (options.Mode == kCaptureDelta && options.PreviousFrame == nullptr) options.Mode = kCaptureDisplay;
  if (options.Annotate.GridSize == 0) options.Annotate.GridSize = 100;
}

Capturer::~Capturer() = default;

std::uint64_t BaseCapturer::NextFrameIndex() {
  std::unique_lock lock(mu_);
  return ++frame_index_;
}

std::shared_ptr<const Frame> BaseCapturer::GetLastFrame() const {
  std::shared_lock lock(mu_);
  return last_frame_;
}

void BaseCapturer::SetLastFrame(std::shared_ptr<const Frame> frame) {
  std::unique_lock lock(mu_);
  last_frame_ = std::move(frame);
}

void BaseCapturer::TrackCursor(Point p) {
  std::unique_lock lock(mu_);
  cursor_trail_.push_back(p);
  if (cursor_trail_.size() > kCursorTrailLength) {
    cursor_trail_.erase(cursor_trail_.begin(),
                        cursor_trail_.begin() + static_cast<std::ptrdiff_t>(cursor_trail_.size() - kCursorTrailLength));
  }
}

std::vector<Point> BaseCapturer::GetCursorTrail(std::int64_t n) const {
  std::shared_lock lock(mu_);
  if (n <= 0 || cursor_trail_.empty()) return {};
  const std::size_t take = std::min(static_cast<std::size_t>(n), cursor_trail_.size());
  return {cursor_trail_.end() - static_cast<std::ptrdiff_t>(take), cursor_trail_.end()};
}

namespace {

// The registered constructor, guarded by RegistryMutex; written at
// start-up, read by every New. Both outlive static destruction, since a
// backend may be made from a job that outlives main.
std::mutex& RegistryMutex() {
  static zb::NoDestructor<std::mutex> mu;
  return *mu;
}
BackendFactory& Registered() {
  static zb::NoDestructor<BackendFactory> factory;
  return *factory;
}

}  // namespace

void RegisterBackend(BackendFactory factory) {
  std::lock_guard lock(RegistryMutex());
  Registered() = std::move(factory);
}

Result<std::unique_ptr<Capturer>> New() {
  BackendFactory factory;
  {
    std::lock_guard lock(RegistryMutex());
    factory = Registered();
  }
  if (!factory) return zb::Fail("windows capturer not registered");
  return factory();
}

Result<Bytes> Resize(std::span<const std::uint8_t> src, std::int64_t src_width, std::int64_t src_height,
                     std::int64_t dst_width, std::int64_t dst_height) {
  if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) {
    return zb::Fail(fmt::format("invalid dimensions: {}x{} -> {}x{}", src_width, src_height, dst_width, dst_height));
  }
  const std::int64_t expected = 4 * src_width * src_height;
  if (static_cast<std::int64_t>(src.size()) != expected) {
    return zb::Fail(fmt::format("src size mismatch: expected {}, got {}", expected, src.size()));
  }
  const double step_x = static_cast<double>(src_width) / static_cast<double>(dst_width);
  const double step_y = static_cast<double>(src_height) / static_cast<double>(dst_height);
  Bytes out(static_cast<std::size_t>(4 * dst_width * dst_height));
  for (std::int64_t y = 0; y < dst_height; ++y) {
    std::int64_t sy = static_cast<std::int64_t>(static_cast<double>(y) * step_y);
    if (sy >= src_height) sy = src_height - 1;
    for (std::int64_t x = 0; x < dst_width; ++x) {
      std::int64_t sx = static_cast<std::int64_t>(static_cast<double>(x) * step_x);
      if (sx >= src_width) sx = src_width - 1;
      const std::size_t from = static_cast<std::size_t>(4 * (sy * src_width + sx));
      const std::size_t to = static_cast<std::size_t>(4 * (y * dst_width + x));
      std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(from), 4, out.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

Result<Scaled> Scale(std::span<const std::uint8_t> src, std::int64_t width, std::int64_t height, double factor) {
  if (factor <= 0) return zb::Fail(fmt::format("invalid scale factor: {:.6f}", factor));
  Scaled out;
  out.Width = static_cast<std::int64_t>(static_cast<double>(width) * factor);
  out.Height = static_cast<std::int64_t>(static_cast<double>(height) * factor);
  if (out.Width <= 0) out.Width = 1;
  if (out.Height <= 0) out.Height = 1;
  Result<Bytes> pix = Resize(src, width, height, out.Width, out.Height);
  if (!pix) return zb::Fail(pix.error());
  out.Pix = std::move(*pix);
  return out;
}

Bytes ToGrayscale(std::span<const std::uint8_t> src) {
  Bytes out(src.size());
  for (std::size_t o = 0; o + 3 < src.size(); o += 4) {
    const double luma = 0.299 * src[o] + 0.587 * src[o + 1] + 0.114 * src[o + 2];
    const auto g = static_cast<std::uint8_t>(luma);
    out[o] = g;
    out[o + 1] = g;
    out[o + 2] = g;
    out[o + 3] = src[o + 3];
  }
  return out;
}

}  // namespace quillnest::computeruse::internal::capture

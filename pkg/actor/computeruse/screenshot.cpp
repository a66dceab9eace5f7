// The screenshot call: the target resolved to a capture of the display, a
// region, a window or a part of a window, then optional grey, scaling and
// re-encoding of the captured pixels.
#include "pkg/actor/computeruse/screenshot.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/text.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace cap = internal::capture;
using zb::Result;

namespace {

constexpr std::string_view kDefaultFormat = "jpeg";
constexpr std::int64_t kDefaultQuality = 85;
constexpr std::string_view kUnchangedMessage = "No significant changes detected since last screenshot.";
constexpr std::string_view kAnnotatedMessage =
    "Annotation enabled. Use grid coordinates (e.g. 'A1', 'B3') to refer to screen locations.";

// The region's rectangle moved by (dx, dy); a negative width or height
// reaches left or up from the corner.
cap::Rectangle RegionRect(const domain::ComputerUseRegion& r, std::int64_t dx, std::int64_t dy) {
  const std::int64_t x = std::int64_t{r.X} + dx;
  const std::int64_t y = std::int64_t{r.Y} + dy;
  return cap::Rect(x, y, x + r.Width, y + r.Height);
}

}  // namespace

ScreenshotTarget MergeScreenshotTarget(const domain::ComputerUseWindowTarget* target, const std::string& mode,
                                       std::int32_t display, const domain::ComputerUseRegion* region,
                                       const std::string& window_title) {
  ScreenshotTarget t;
  t.Mode = LowerTrimmed(mode);
  t.Display = display;
  if (region != nullptr) t.Region = *region;
  t.WindowTitle = window_title;
  if (target != nullptr) {
    if (std::string m = LowerTrimmed(target->Mode); !m.empty()) t.Mode = std::move(m);
    t.Display = target->Display;
    if (target->Region) t.Region = *target->Region;
    t.WindowID = target->WindowID;
    if (!target->WindowTitle.empty()) t.WindowTitle = target->WindowTitle;
  }
  if (t.Mode.empty()) {
    if (t.Region) {
      t.Mode = "region";
    } else if (t.WindowID != 0 || !t.WindowTitle.empty()) {
      t.Mode = "window";
    }
  }
  return t;
}

Result<std::int64_t> FindScreenshotWindow(cap::Capturer& backend, std::int64_t window_id, const std::string& title) {
  if (window_id != 0) return window_id;
  if (title.empty()) return zb::Fail("windowID or windowTitle is required for window mode");
  Result<std::vector<cap::WindowInfo>> windows = backend.Windows();
  if (!windows) return zb::Fail(zb::Wrapf(windows.error(), "list windows: {}", windows.error().Text()));
  const std::string want = Lower(title);
  for (const cap::WindowInfo& w : *windows) {
    if (Lower(w.Title).find(want) != std::string::npos) return w.ID;
  }
  return zb::Fail(fmt::format("window not found: {}", title));
}

Result<domain::ComputerUseScreenshotResp> Actor::HandleScreenshot(const domain::ComputerUseScreenshotReq& req) {
  Result<std::shared_ptr<cap::Capturer>> got = Capturer();
  if (!got) return zb::Fail(got.error());
  cap::Capturer& backend = **got;

  const ScreenshotTarget target =
      MergeScreenshotTarget(req.Target ? &*req.Target : nullptr, req.Mode, req.Display,
                            req.Region ? &*req.Region : nullptr, req.WindowTitle);
  std::string format = LowerTrimmed(req.Format);
  if (format.empty()) format = std::string(kDefaultFormat);
  const double scale = (req.Scale <= 0 || req.Scale > 1) ? 1.0 : static_cast<double>(req.Scale);
  const std::int64_t quality = (req.Quality >= 1 && req.Quality <= 100) ? req.Quality : kDefaultQuality;

  cap::CaptureOptions options;
  options.DisplayID = target.Display;
  options.IncludeCursor = req.IncludeCursor;
  options.Quality = quality;
  options.EncodeFormat = format;
  options.Annotate.DrawGrid = req.Annotate;
  options.Annotate.MarkElements = req.Annotate;

  Result<cap::Frame> frame = zb::Fail("capture: no capture made");
  const std::string& mode = target.Mode;
  if (mode.empty() || mode == "full" || mode == "display") {
    options.Mode = cap::kCaptureDisplay;
    frame = backend.Capture(options);
  } else if (mode == "delta") {
    if (std::shared_ptr<const cap::Frame> last = backend.GetLastFrame()) {
      options.Mode = cap::kCaptureDelta;
      options.PreviousFrame = std::move(last);
    } else {
      options.Mode = cap::kCaptureDisplay;
    }
    frame = backend.Capture(options);
  } else if (mode == "region") {
    if (!target.Region) return zb::Fail("region is required when mode='region'");
    options.Mode = cap::kCaptureRegion;
    options.Region = RegionRect(*target.Region, 0, 0);
    frame = backend.Capture(options);
  } else if (mode == "window") {
    Result<std::int64_t> id = FindScreenshotWindow(backend, target.WindowID, target.WindowTitle);
    if (!id) return zb::Fail(id.error());
    options.Mode = cap::kCaptureDisplay;
    frame = backend.CaptureWindow(*id, options);
  } else if (mode == "window_region") {
    if (!target.Region) return zb::Fail("region is required when mode='window_region'");
    Result<std::int64_t> id = FindScreenshotWindow(backend, target.WindowID, target.WindowTitle);
    if (!id) return zb::Fail(id.error());
    Result<cap::DetailedWindowInfo> info = backend.WindowInfo(*id);
    if (!info) return zb::Fail(zb::Wrapf(info.error(), "window info: {}", info.error().Text()));
    options.Mode = cap::kCaptureRegion;
    options.Region = RegionRect(*target.Region, info->Bounds.Min.X, info->Bounds.Min.Y);
    frame = backend.Capture(options);
  } else {
    return zb::Fail(fmt::format("unknown mode: {}", mode));
  }
  if (!frame) return zb::Fail(zb::Wrapf(frame.error(), "capture: {}", frame.error().Text()));

  domain::ComputerUseScreenshotResp resp;
  resp.Format = format;
  if (frame->IsIdentical) {
    resp.Unchanged = true;
    resp.Message = std::string(kUnchangedMessage);
    return resp;
  }
  std::int64_t width = frame->Bounds.Dx();
  std::int64_t height = frame->Bounds.Dy();
  cap::Bytes pixels = std::move(frame->RawPixels);
  if (req.Grayscale && !pixels.empty()) pixels = cap::ToGrayscale(pixels);
  if (scale < 1 && !pixels.empty()) {
    // A failed scale keeps the full-size pixels: the caller still gets an image.
    if (Result<cap::Scaled> scaled = cap::Scale(pixels, width, height, scale)) {
      pixels = std::move(scaled->Pix);
      width = scaled->Width;
      height = scaled->Height;
    }
  }
  if (req.Grayscale || scale < 1) {
    Result<std::shared_ptr<const cap::encoder::Encoder>> enc = cap::encoder::New(format);
    if (!enc) return zb::Fail(zb::Wrapf(enc.error(), "encoder: {}", enc.error().Text()));
    Result<cap::Bytes> encoded = (*enc)->Encode(pixels, cap::Rect(0, 0, width, height), quality);
    if (!encoded) return zb::Fail(zb::Wrapf(encoded.error(), "re-encode: {}", encoded.error().Text()));
    resp.ImageBytes = zarvo::schema::Bytes(encoded->data(), encoded->size());
  } else {
    resp.ImageBytes = zarvo::schema::Bytes(frame->Data.data(), frame->Data.size());
  }
  resp.Width = static_cast<std::int32_t>(width);
  resp.Height = static_cast<std::int32_t>(height);
  if (frame->CursorValid) {
    resp.CursorX = static_cast<std::int32_t>(frame->CursorPos.X);
    resp.CursorY = static_cast<std::int32_t>(frame->CursorPos.Y);
  }
  if (Result<std::vector<cap::DisplayInfo>> displays = backend.Displays();
      displays && target.Display >= 0 && static_cast<std::size_t>(target.Display) < displays->size()) {
    resp.DisplayName = (*displays)[static_cast<std::size_t>(target.Display)].Name;
  }
  if (req.Annotate) resp.Message = std::string(kAnnotatedMessage);
  return resp;
}

}  // namespace quillnest::computeruse

// The screenshot call: the target resolved to a capture of the display, a
// region, a window or a part of a window, then optional grey, scaling and
// re-encoding of the captured pixels.
#include "pkg/actor/computeruse/screenshot/screenshot_wing.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/computeruse/api.h"
#include "pkg/actor/computeruse/core/computeruse_core.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/core/text.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "pkg/actor/computeruse/screenshot/target.h"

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

}  // namespace

wendrel::actor::Handler ScreenshotWing::HandlerFor(std::string_view call_id) {
  using domain::ComputerUseScreenshotReq;
  using domain::ComputerUseScreenshotResp;
  if (call_id == kCallScreenshot) {
    return OwnerCall<ComputerUseScreenshotReq, ComputerUseScreenshotResp>(
        kCallScreenshot,
        [this](const wendrel::actor::ContextPtr&, const ComputerUseScreenshotReq& r) { return HandleScreenshot(r); });
  }
  return {};
}

Result<domain::ComputerUseScreenshotResp> ScreenshotWing::HandleScreenshot(
    const domain::ComputerUseScreenshotReq& req) {
  Result<std::shared_ptr<cap::Capturer>> got = core_.Capturer();
  if (!got) return zb::Fail(got.error());
  cap::Capturer& backend = **got;

  const ScreenshotTarget target = MergeScreenshotTarget(req.Target ? &*req.Target : nullptr, req.Mode, req.Display,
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
  if (target.Mode == "delta") {
    // Against the last frame, or the whole display when there is none.
    if (std::shared_ptr<const cap::Frame> last = backend.GetLastFrame()) {
      options.Mode = cap::kCaptureDelta;
      options.PreviousFrame = std::move(last);
    } else {
      options.Mode = cap::kCaptureDisplay;
    }
    frame = backend.Capture(options);
    if (!frame) return zb::Fail(zb::Wrapf(frame.error(), "capture: {}", frame.error().Text()));
  } else {
    frame = CaptureTarget(backend, target, std::move(options));
    if (!frame) return zb::Fail(frame.error());
  }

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

// The target rules the screenshot and recognition calls share.
#include "pkg/actor/computeruse/screenshot/target.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/computeruse/core/text.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace cap = internal::capture;
using zb::Result;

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

namespace {

// The region's rectangle moved by (dx, dy); a negative width or height
// reaches left or up from the corner.
cap::Rectangle RegionRect(const domain::ComputerUseRegion& r, std::int64_t dx, std::int64_t dy) {
  const std::int64_t x = std::int64_t{r.X} + dx;
  const std::int64_t y = std::int64_t{r.Y} + dy;
  return cap::Rect(x, y, x + r.Width, y + r.Height);
}

}  // namespace

zb::Result<cap::Frame> CaptureTarget(cap::Capturer& backend, const ScreenshotTarget& target,
                                     cap::CaptureOptions options) {
  zb::Result<cap::Frame> frame = zb::Fail("capture: no capture made");
  const std::string& mode = target.Mode;
  if (mode.empty() || mode == "full" || mode == "display") {
    options.Mode = cap::kCaptureDisplay;
    frame = backend.Capture(options);
  } else if (mode == "region") {
    if (!target.Region) return zb::Fail("region is required when mode='region'");
    options.Mode = cap::kCaptureRegion;
    options.Region = RegionRect(*target.Region, 0, 0);
    frame = backend.Capture(options);
  } else if (mode == "window") {
    zb::Result<std::int64_t> id = FindScreenshotWindow(backend, target.WindowID, target.WindowTitle);
    if (!id) return zb::Fail(id.error());
    options.Mode = cap::kCaptureDisplay;
    frame = backend.CaptureWindow(*id, options);
  } else if (mode == "window_region") {
    if (!target.Region) return zb::Fail("region is required when mode='window_region'");
    zb::Result<std::int64_t> id = FindScreenshotWindow(backend, target.WindowID, target.WindowTitle);
    if (!id) return zb::Fail(id.error());
    zb::Result<cap::DetailedWindowInfo> info = backend.WindowInfo(*id);
    if (!info) return zb::Fail(zb::Wrapf(info.error(), "window info: {}", info.error().Text()));
    options.Mode = cap::kCaptureRegion;
    options.Region = RegionRect(*target.Region, info->Bounds.Min.X, info->Bounds.Min.Y);
    frame = backend.Capture(options);
  } else {
    return zb::Fail(fmt::format("unknown mode: {}", mode));
  }
  if (!frame) return zb::Fail(zb::Wrapf(frame.error(), "capture: {}", frame.error().Text()));
  return frame;
}

}  // namespace quillnest::computeruse

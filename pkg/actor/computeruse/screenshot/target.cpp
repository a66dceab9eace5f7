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

}  // namespace quillnest::computeruse

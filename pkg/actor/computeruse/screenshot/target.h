// The target rules of the screenshot call, which text recognition shares:
// the nested target merged over the flat fields, a window found by id or
// by a part of its title, and the capture of what the target names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/domain/gen/computeruse_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

// The effective target: mode (lower-case; empty means the whole display),
// display index, region, window id (0: none) and window title.
struct ScreenshotTarget {
  std::string Mode;
  std::int32_t Display = 0;
  std::optional<domain::ComputerUseRegion> Region;
  std::int32_t WindowID = 0;
  std::string WindowTitle;
};

// The flat fields, overridden by the nested target where it sets them (its
// display always); without a mode, "region" when a region is given, else
// "window" when a window is named.
ScreenshotTarget MergeScreenshotTarget(const domain::ComputerUseWindowTarget* target, const std::string& mode,
                                       std::int32_t display, const domain::ComputerUseRegion* region,
                                       const std::string& window_title);

// The window id as given, or the first window (in the backend's order)
// whose title holds `title` in any letter case.
zarvo::base::Result<std::int64_t> FindScreenshotWindow(internal::capture::Capturer& backend, std::int64_t window_id,
                                                       const std::string& title);

// Captures what `target` names with `options` (display, encoding and the
// like set by the caller): the whole display (no mode, "full" or
// "display"), a region of it, a window, or a region of a window. A wrong
// mode or a missing region fails with its own text; a failed capture as
// "capture: <why>".
zarvo::base::Result<internal::capture::Frame> CaptureTarget(internal::capture::Capturer& backend,
                                                            const ScreenshotTarget& target,
                                                            internal::capture::CaptureOptions options);

}  // namespace quillnest::computeruse

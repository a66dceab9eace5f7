// The target rules of the screenshot call, which text recognition shares:
// the nested target merged over the flat fields, and a window found by id
// or by a part of its title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/domain/gen/computeruse_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

namespace internal::capture {
class Capturer;
}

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

}  // namespace quillnest::computeruse

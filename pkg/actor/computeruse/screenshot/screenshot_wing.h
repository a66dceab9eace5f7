// The screenshot call as one wing: the target resolved to a capture of the
// display, a region, a window or a part of a window, then optional grey,
// scaling and re-encoding of the captured pixels. Runs on the owner lane;
// the wing keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/computeruse_part1.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

class ComputerUseCore;  // pkg/actor/computeruse/core/computeruse_core.h

class ScreenshotWing {
 public:
  explicit ScreenshotWing(ComputerUseCore& core) : core_(core) {}

  // The handler of "computeruse.screenshot"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  zarvo::base::Result<domain::ComputerUseScreenshotResp> HandleScreenshot(const domain::ComputerUseScreenshotReq& req);

  ComputerUseCore& core_;
};

}  // namespace quillnest::computeruse

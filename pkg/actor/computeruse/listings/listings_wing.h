// The listing calls as one wing: windows, displays, processes, one
// window's details, the pointer's position and the accessibility elements
// under a window, converted from the backend's records in its order. All
// run beside the owner lane; the wing keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/computeruse_part1.h"
#include "pkg/domain/gen/computeruse_part2.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

class ComputerUseCore;  // pkg/actor/computeruse/core/computeruse_core.h

class ListingsWing {
 public:
  explicit ListingsWing(ComputerUseCore& core) : core_(core) {}

  // The handlers of the six listing calls; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  zarvo::base::Result<domain::ComputerUseWindowsResp> HandleListWindows(const domain::ComputerUseListWindowsReq& req);
  zarvo::base::Result<domain::ComputerUseDisplaysResp> HandleListDisplays();
  zarvo::base::Result<domain::ComputerUseProcessesResp> HandleListProcesses(
      const domain::ComputerUseListProcessesReq& req);
  zarvo::base::Result<domain::ComputerUseWindowInfoDetailed> HandleGetWindowInfo(
      const domain::ComputerUseGetWindowInfoReq& req);
  zarvo::base::Result<domain::ComputerUseCursorPosResp> HandleCursorPosition();
  zarvo::base::Result<domain::ComputerUseListElementsResp> HandleListElements(
      const domain::ComputerUseListElementsReq& req);

  ComputerUseCore& core_;
};

}  // namespace quillnest::computeruse

// The interact call as one wing: one mouse, keyboard, clipboard, pause,
// window or element action on the real desktop. Runs on the owner lane;
// the wing keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/computeruse_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

class ComputerUseCore;  // pkg/actor/computeruse/core/computeruse_core.h

class InteractWing {
 public:
  explicit InteractWing(ComputerUseCore& core) : core_(core) {}

  // The handler of "computeruse.interact"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  // Apart from a missing backend every problem is answered as Success
  // false with a message.
  zarvo::base::Result<domain::ComputerUseInteractResp> HandleInteract(const wendrel::actor::ContextPtr& ctx,
                                                                      const domain::ComputerUseInteractReq& req);

  ComputerUseCore& core_;
};

}  // namespace quillnest::computeruse

// The stream call as one wing: a display, region or window watched at a
// fixed rate, a JPEG keyframe first and after each interval, size change
// or hidden spell, and between keyframes only the tiles whose pixels
// changed. Streams run beside the owner lane, each on its own task; the
// wing keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/computeruse_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

class ComputerUseCore;  // pkg/actor/computeruse/core/computeruse_core.h

class StreamWing {
 public:
  explicit StreamWing(ComputerUseCore& core) : core_(core) {}

  // The handler of "computeruse.stream"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  // Ends when the consumer goes or the actor stops.
  zarvo::base::Status HandleStream(const wendrel::actor::PureContextPtr& ctx, const domain::ComputerUseStreamReq& req,
                                   const wendrel::actor::EmitterPtr& out);

  ComputerUseCore& core_;
};

}  // namespace quillnest::computeruse

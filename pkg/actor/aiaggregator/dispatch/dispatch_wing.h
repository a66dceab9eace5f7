// The dispatch wing of the pool actor: "aiaggregator.dispatch", one model
// conversation streamed through the pool: a unit chosen, its stream (or a
// child pool's) relayed chunk by chunk, failover to the next unit while
// nothing has been relayed, and the reports of each attempt. No state of
// its own: each call's run keeps the pool alive until it ends.
#pragma once

#include <string_view>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/shared_messages.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::aiaggregator {

class Core;
class ImagesWing;
class NestedWing;
class StatusWing;

class DispatchWing {
 public:
  DispatchWing(Core& core, StatusWing& status, ImagesWing& images, NestedWing& nested)
      : core_(core), status_(status), images_(images), nested_(nested) {}
  DispatchWing(const DispatchWing&) = delete;
  DispatchWing& operator=(const DispatchWing&) = delete;

  // The handler of the call table's row for "aiaggregator.dispatch"; empty for
  // other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // `messages` are the request's, handed beside it (the request carries
  // none).
  zarvo::base::Status HandleDispatch(const wendrel::actor::PureContextPtr& ctx, domain::SendSessionMessageReq req,
                                     domain::SharedMessages messages, const wendrel::actor::EmitterPtr& emitter);

 private:
  Core& core_;
  StatusWing& status_;
  ImagesWing& images_;
  NestedWing& nested_;
};

}  // namespace quillnest::aiaggregator

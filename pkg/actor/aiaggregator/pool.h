// The pool behind the pool actor (actor.h): the core every part shares
// (core/core.h) and one wing per concern of its calls. Its call table lists
// the calls in registration order and asks the wings for each row's
// handler. The actor forwards its start and stop here; the handlers hold
// the pool, and so its wings.
//
// Guarantees and concurrency: see the actor's header for what a caller of
// the pool's calls may assume and the core's for its state and locks. Each
// wing guards what it owns (the recognition cache and the vision binding,
// the activity table, the child references). No lock that guards state is
// held across a call to another actor.
#pragma once

#include <string_view>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/dispatch/dispatch_wing.h"
#include "pkg/actor/aiaggregator/images/images_wing.h"
#include "pkg/actor/aiaggregator/intent/intent_wing.h"
#include "pkg/actor/aiaggregator/media/media_wing.h"
#include "pkg/actor/aiaggregator/nested/nested_wing.h"
#include "pkg/actor/aiaggregator/oneshot/oneshot_wing.h"
#include "pkg/actor/aiaggregator/status/status_wing.h"
#include "pkg/llmclient/client_stack.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::aiaggregator {

class Pool final : public Core {
 public:
  // A pool that reaches its provider units through `protocols`.
  explicit Pool(llmclient::Registry protocols);
  ~Pool() override;

  // Starts the core, registers the 13 calls and the usage event kind and
  // schedules the first poll. Reads no configuration.
  Status Start(const wendrel::actor::ContextPtr& ctx);
  // Leaves the shared refresher; the last pool to leave waits for a refresh
  // in progress.
  Status Stop(const wendrel::actor::ContextPtr& ctx);

  // Wings the pool's own tests reach directly.
  OneShotWing& OneShot() { return oneshot_; }
  NestedWing& Nested() { return nested_; }

 private:
  // The handler of a row of the call table, from the wing that answers it.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);
  wendrel::actor::Handler OwnHandlerFor(std::string_view call_id);

  // Built from the bottom up, each over the wings below it; the core is
  // built before them.
  NestedWing nested_{*this};
  MediaWing media_{*this};
  OneShotWing oneshot_{*this};
  ImagesWing images_{*this, oneshot_, nested_};
  StatusWing status_{*this, nested_};
  IntentWing intent_{*this, nested_};
  DispatchWing dispatch_{*this, status_, images_, nested_};
};

}  // namespace quillnest::aiaggregator

// The actor context a turn's phases work on: the agent's own context, except
// that its lifecycle is the turn's, so that everything a phase derives from
// it (time limits, calls, streams) ends when the turn is cancelled or done
// while the agent itself lives on. Done still reports the actor's end.
#pragma once

#include "wendrel/actor/forwarding_context.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent::turn {

class TurnActorContext final : public wendrel::actor::ForwardingContext {
 public:
  TurnActorContext(wendrel::actor::ContextPtr agent, wendrel::concurrency::ContextPtr lifecycle)
      : ForwardingContext(std::move(agent)), lifecycle_(std::move(lifecycle)) {}

  wendrel::concurrency::ContextPtr Lifecycle() override { return lifecycle_; }

 private:
  wendrel::concurrency::ContextPtr lifecycle_;
};

}  // namespace quillnest::agent::turn

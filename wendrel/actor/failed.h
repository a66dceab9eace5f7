// Actors kept up in a failed state: what a container lists of one, and the
// resource through which it offers that list to its actors.
//
// An actor that cannot take up its work (its stored state cannot be read)
// marks itself failed (Context::MarkFailed) instead of ending its start: it
// stays registered, every call it has a handler for is answered with the
// cause, and its container lists it until it ends or restarts, so that
// callers, health checks and the problems list learn why rather than
// finding nothing there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "wendrel/id/actor_id.h"
#include "wendrel/resource/registry.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace wendrel::actor {

struct FailedActor {
  id::ActorID ID;
  std::string Type;  // the actor's type name (Actor::Type)
  zarvo::base::Error Cause;
  zarvo::base::Time Since;  // when it was marked
};

// The container's failed actors as they are when it is called, oldest mark
// first. Safe from any thread; takes no lock an actor may hold.
using FailedActorsSource = std::function<std::vector<FailedActor>()>;

// The key under which a container offers its FailedActorsSource to its
// actors ("wendrel.failed_actors").
resource::Key<FailedActorsSource> FailedActorsResource();

}  // namespace wendrel::actor

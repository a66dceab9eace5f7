// Actors kept up in a failed state: what a container lists of one, and the
// resource through which it offers that list to its actors.
//
// An actor that cannot take up its work (its stored state cannot be read)
// marks itself failed (Context::MarkFailed) instead of ending its start: it
// stays registered, every call it has a handler for is answered with the
// cause, and its container lists it until it ends or restarts, so that
// callers, health checks and the problems list learn why rather than
// finding nothing there.
//
// The actors a failed actor would have started do not exist either. It may
// say which of them it owns (OwnedTargets), so that a call to one of them
// that cannot be found is answered with the owner's cause too, rather than
// with a bare "not found".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/id/actor_id.h"
#include "wendrel/resource/registry.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace wendrel::actor {

// The targets a failed actor would have started, named by the calls made
// to them: a call whose id's first segment (the text before its first dot;
// the empty text for an id without a dot) is one of Namespaces. A target
// that cannot be found is told apart no other way: it names no type.
struct OwnedTargets {
  std::vector<std::string> Namespaces;
};

struct FailedActor {
  id::ActorID ID;
  std::string Type;  // the actor's type name (Actor::Type)
  zarvo::base::Error Cause;
  zarvo::base::Time Since;  // when it was marked
  OwnedTargets Owns;
};

// The failed actor a call `call_id` to a target that cannot be found
// belongs to: the first of `failed` (oldest mark first, as a container
// lists them) that owns the call's targets; null when none does.
const FailedActor* OwnerOfMissingTarget(std::span<const FailedActor> failed, std::string_view call_id);

// The container's failed actors as they are when it is called, oldest mark
// first. Safe from any thread; takes no lock an actor may hold.
using FailedActorsSource = std::function<std::vector<FailedActor>()>;

// The key under which a container offers its FailedActorsSource to its
// actors ("wendrel.failed_actors").
resource::Key<FailedActorsSource> FailedActorsResource();

}  // namespace wendrel::actor

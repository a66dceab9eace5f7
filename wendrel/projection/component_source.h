// How an actor offers its projected components to the runtime.
//
// An actor that wants watchers to see parts of its state also derives from
// ComponentSource. After each successful start the runtime asks it once for
// its components (DeclareValue, or a DeclaredComponent with a snapshot
// function of its own, each best with a change counter); after every call
// the actor handled, and whenever a watcher asks, it reads them again while
// someone watches the actor, and publishes the components that changed.
//
// Those reads happen on the runtime's tasks (the lane that ran a call, a
// stateless call's task, the lane of lifecycle messages), beside the actor's
// own handlers. The runtime therefore reads only inside ReadComponents, which
// must hold the lock the actor's handlers hold while they change what the
// components read, so that no snapshot ever races with a write.
#pragma once

#include <functional>
#include <vector>

#include "wendrel/projection/component_set.h"

namespace wendrel::projection {

class ComponentSource {
 public:
  virtual ~ComponentSource() = default;

  // The actor's components. Called once after each successful start, before
  // any read; the functions may refer to the actor, which the runtime keeps
  // alive for as long as it uses them.
  virtual std::vector<DeclaredComponent> Components() = 0;

  // Runs `read` (which calls the snapshot and counter functions) under the
  // actor's state lock. `read` never calls back into the actor otherwise and
  // may throw, which must pass through.
  virtual void ReadComponents(const std::function<void()>& read) = 0;
};

}  // namespace wendrel::projection

// Spawn properties: how an actor is made and what the runtime gives it.
#pragma once

#include <string>
#include <utility>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/kinds.h"
#include "wendrel/id/actor_id.h"

namespace wendrel::actor {

// A value: every builder returns a modified copy and leaves the value it was
// called on unchanged. All properties other than the factory start at zero
// (no async start, internal event visibility, no role, no planner, a zero
// identifier).
class Props {
 public:
  Props() = default;
  explicit Props(ActorFactory factory) : factory_(std::move(factory)) {}

  // Makes the actor value at spawn and again at every restart.
  const ActorFactory& Factory() const { return factory_; }
  // The container's spawn returns without waiting for the actor's start.
  bool AsyncStart() const { return async_start_; }
  // A spawn from an actor's context waits for the child's start and fails
  // with its OnStart error (the child is then gone, so its id may be spawned
  // again). For children whose start does not call back into the spawner.
  bool AwaitStart() const { return await_start_; }
  Visibility EventVisibility() const { return event_visibility_; }
  // Caller role under which the actor's own calls run; empty: the parent's.
  const std::string& Role() const { return role_; }
  // The actor's contexts carry a planner.
  bool PlanEnabled() const { return plan_enabled_; }
  // A fixed identifier; the zero identifier lets the container mint one.
  const id::ActorID& ID() const { return actor_id_; }

  [[nodiscard]] Props WithAsyncStart() const;
  [[nodiscard]] Props WithAwaitStart() const;
  [[nodiscard]] Props WithEventVisibility(Visibility visibility) const;
  [[nodiscard]] Props WithRole(std::string role) const;
  [[nodiscard]] Props WithPlanner() const;
  [[nodiscard]] Props WithID(const id::ActorID& id) const;

 private:
  ActorFactory factory_;
  bool async_start_ = false;
  bool await_start_ = false;
  Visibility event_visibility_ = kVisibilityInternal;
  std::string role_;
  bool plan_enabled_ = false;
  id::ActorID actor_id_;
};

}  // namespace wendrel::actor

/*
 * Implements the builders by copy and change: each copies the whole value, sets one field on the
 * copy and returns it. Calls can thus be chained in any order, and one Props can serve as the base
 * of several variants.
 */
#include "wendrel/actor/props.h"

#include <utility>

namespace wendrel::actor {

Props Props::WithAsyncStart() const {
  Props p = *this;
  p.async_start_ = true;
  return p;
}

Props Props::WithAwaitStart() const {
  Props p = *this;
  p.await_start_ = true;
  return p;
}

Props Props::WithEventVisibility(Visibility visibility) const {
  Props p = *this;
  p.event_visibility_ = visibility;
  return p;
}

Props Props::WithRole(std::string role) const {
  Props p = *this;
  p.role_ = std::move(role);
  return p;
}

Props Props::WithPlanner() const {
  Props p = *this;
  p.plan_enabled_ = true;
  return p;
}

Props Props::WithID(const id::ActorID& id) const {
  Props p = *this;
  p.actor_id_ = id;
  return p;
}

}  // namespace wendrel::actor

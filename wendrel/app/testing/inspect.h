// What tests outside the runtime may read of a running container's
// internals, without including them: whether an actor's cell has started,
// and the text of a handler's error without the prefix the run operation
// gives it.
#pragma once

#include <memory>
#include <string>

#include "wendrel/app/app.h"
#include "wendrel/id/actor_id.h"

namespace wendrel::app::testing {

// True once the actor `id` of `app` has started (its OnStart has returned
// and its calls are registered); false when it is unknown or not there yet.
bool ActorStarted(const std::shared_ptr<App>& app, const id::ActorID& id);

// `text` without the leading "wendrel.handler.error: " a handler's failure
// carries to its caller; unchanged when it has none.
std::string WithoutHandlerErrorPrefix(std::string text);

}  // namespace wendrel::app::testing

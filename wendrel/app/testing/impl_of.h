// The container's implementation behind an App, for the tests that drive
// its internals (cells, deliveries, the root's handlers, the event bus).
// Apart from test_actors.h because the implementation's header costs every
// translation unit that includes it about a second and a half to compile,
// and most tests that boot a container never name it.
#pragma once

#include <memory>

#include "wendrel/app/app.h"
#include "wendrel/app/app_impl.h"

namespace wendrel::app::testing {

inline std::shared_ptr<AppImpl> Impl(const std::shared_ptr<App>& app) {
  return std::dynamic_pointer_cast<AppImpl>(app);
}

}  // namespace wendrel::app::testing

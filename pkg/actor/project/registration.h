// One handler of the project actor's call table, with the options it adds
// to its row's; each source that supplies handlers builds these.
#pragma once

#include <string_view>

#include "pkg/actor/project/project.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"

namespace quillnest::project {

struct Actor::Registration {
  std::string_view id;
  wendrel::actor::Handler handler;
  wendrel::actor::RegisterOptions options;
};

}  // namespace quillnest::project

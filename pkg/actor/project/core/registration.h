// One handler of the project actor's call table, with the options it adds
// to its row's; the shell and each wing build these for the rows they
// answer, and the shell registers them in the table's order.
#pragma once

#include <string_view>

#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"

namespace quillnest::project {

struct Registration {
  std::string_view id;
  wendrel::actor::Handler handler;
  wendrel::actor::RegisterOptions options;
};

}  // namespace quillnest::project

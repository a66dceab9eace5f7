// The table every area of the workspace adds its call handlers to, by call
// id; the shell registers the rows of the call table from it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "wendrel/actor/handler.h"

namespace quillnest::workspace {

using HandlerMap = std::map<std::string, wendrel::actor::Handler, std::less<>>;

}  // namespace quillnest::workspace

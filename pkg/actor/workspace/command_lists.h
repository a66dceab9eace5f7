// The catalogue calls over tables the workspace does not own: the agents'
// slash commands, the debug console's commands (and running one) and the
// built-in agent modes. Each list is in its table's own order, by name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "wendrel/actor/handler.h"

namespace quillnest::workspace {

using HandlerMap = std::map<std::string, wendrel::actor::Handler, std::less<>>;

void AddSlashCommandHandlers(HandlerMap& h);    // slashcommands.cpp
void AddDebugCommandHandlers(HandlerMap& h);    // debugcommands.cpp
void AddBuiltinModeHandlers(HandlerMap& h);     // builtinmodes.cpp

}  // namespace quillnest::workspace

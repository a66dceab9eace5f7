// The catalogue calls over tables the workspace does not own: the agents'
// slash commands, the debug console's commands (and running one) and the
// built-in agent modes. Each list is in its table's own order, by name.
#pragma once

#include "pkg/actor/workspace/core/handler_map.h"

namespace quillnest::workspace {

void AddSlashCommandHandlers(HandlerMap& h);  // slashcommands.cpp
void AddDebugCommandHandlers(HandlerMap& h);  // debugcommands.cpp
void AddBuiltinModeHandlers(HandlerMap& h);   // builtinmodes.cpp

}  // namespace quillnest::workspace

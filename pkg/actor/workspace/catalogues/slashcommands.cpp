// "workspace.slash_commands_list": the slash commands agents understand.
#include "pkg/actor/workspace/catalogues/command_lists.h"

#include "pkg/domain/gen/workspace_slashcommand.h"
#include "pkg/slashcmd/slashcmd.h"
#include "wendrel/actor/context.h"

namespace quillnest::workspace {

// Registers one handler that builds a fresh reply on each call, copying the name and short help of
// every entry in the slash command table, in the table's order.
void AddSlashCommandHandlers(HandlerMap& h) {
  // emplace keeps a handler already stored under this id.
  h.emplace("workspace.slash_commands_list",
            [](const wendrel::actor::PureContextPtr&) -> domain::WorkspaceSlashCommandsListResp {
              domain::WorkspaceSlashCommandsListResp out;
              for (const slashcmd::Command* c : slashcmd::All()) {
                out.Commands.push_back({std::string(c->Name()), std::string(c->ShortHelp())});
              }
              return out;
            });
}

}  // namespace quillnest::workspace

// "workspace.builtin_modes_list": the agent kit's built-in modes.
#include "pkg/actor/workspace/catalogues/command_lists.h"

#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/workspace_builtin_modes.h"
#include "wendrel/actor/context.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;

// Registers one handler that copies the kit's mode cards into the response in the order the kit
// returns them, with the same answer for each caller since the context is not used.
void AddBuiltinModeHandlers(HandlerMap& h) {
  h.emplace("workspace.builtin_modes_list",
            [](const wendrel::actor::PureContextPtr&) -> zb::Result<domain::WorkspaceBuiltinModesListResp> {
              zb::Result<std::vector<agentkit::BuiltinModeCard>> modes = agentkit::BuiltinModeCards();
              // A failed read becomes the call's error, so a caller can tell it from an empty
              // list.
              if (!modes) return zb::Fail(modes.error());
              domain::WorkspaceBuiltinModesListResp out;
              for (const agentkit::BuiltinModeCard& m : *modes)
                out.Modes.push_back({m.CardID, m.Name, m.Title, m.Icon});
              return out;
            });
}

}  // namespace quillnest::workspace

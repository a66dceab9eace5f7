// The debug console's commands: the list, and running one by name. A
// command runs on the workspace's lifetime, not the caller's call, so that
// it is not cut short when the caller stops waiting; that is why only an
// administrator may run one, as on the debug routes.
#include "pkg/actor/workspace/catalogues/command_lists.h"

#include "pkg/debugcmd/debugcmd.h"
#include "pkg/domain/gen/workspace_debug.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

void AddDebugCommandHandlers(HandlerMap& h) {
  h.emplace("workspace.debug_commands_list", [](const wa::PureContextPtr&) -> domain::DebugCommandsListResp {
    domain::DebugCommandsListResp out;
    for (const debugcmd::CommandPtr& c : debugcmd::All()) out.Commands.push_back({c->Name(), c->ShortHelp()});
    return out;
  });
  h.emplace(
      "workspace.debug_command_exec",
      [](const wa::PureContextPtr& c, domain::DebugCommandExecReq req) -> zb::Result<domain::DebugCommandExecResp> {
        if (zb::Status st = policy::RequireAdmin(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
        zb::Result<std::string> output = debugcmd::Dispatch(c->Lifecycle(), req.Name, req.Args);
        if (!output) return zb::Fail(output.error());
        domain::DebugCommandExecResp out;
        out.Output = std::move(*output);
        return out;
      });
}

}  // namespace quillnest::workspace

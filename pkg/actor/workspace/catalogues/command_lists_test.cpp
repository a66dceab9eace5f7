// The catalogue calls through the running workspace: each list in its
// table's order, and only an administrator runs a debug command.
#include "pkg/actor/workspace/catalogues/command_lists.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/domain/gen/workspace_builtin_modes.h"
#include "pkg/domain/gen/workspace_debug.h"
#include "pkg/domain/gen/workspace_slashcommand.h"

namespace quillnest::workspace {
namespace {

using LifecycleTest = WorkspaceTest;

// Boots one workspace and sends it the catalogue calls by name, first the three lists and then the
// debug command call under different roles. The slash and debug lists are compared with exact
// names, while the modes are checked only for their order and the first card's id prefix.
TEST_F(LifecycleTest, TheCommandListsComeInNameOrderAndOnlyAnAdministratorRunsACommand) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  auto names = [](const std::vector<domain::SlashCommand>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
      // EXPECT rather than ASSERT, because a fatal assertion returns void and this lambda returns
      // a vector.
      EXPECT_FALSE(c.ShortHelp.empty()) << c.Name;
      out.push_back(c.Name);
    }
    return out;
  };
  auto slash = w.Call<domain::WorkspaceSlashCommandsListResp>("workspace.slash_commands_list", {});
  ASSERT_TRUE(slash) << slash.error().Text();
  EXPECT_EQ(names(slash->Commands), (std::vector<std::string>{"clear", "compact", "dream", "help", "recompact"}));
  auto debug = w.Call<domain::DebugCommandsListResp>("workspace.debug_commands_list", {});
  ASSERT_TRUE(debug) << debug.error().Text();
  EXPECT_EQ(names(debug->Commands), (std::vector<std::string>{"help", "loglevel", "uptime", "version"}));
  auto modes = w.Call<domain::WorkspaceBuiltinModesListResp>("workspace.builtin_modes_list", {});
  ASSERT_TRUE(modes) << modes.error().Text();
  ASSERT_FALSE(modes->Modes.empty());
  // Strictly less, so two modes of the same name fail as well as a wrong order.
  for (std::size_t i = 1; i < modes->Modes.size(); ++i) EXPECT_LT(modes->Modes[i - 1].Name, modes->Modes[i].Name);
  EXPECT_TRUE(modes->Modes[0].CardID.starts_with("builtin:mode:"));

  domain::DebugCommandExecReq run;
  // Sent as admin, so the role check passes and the error comes from the lookup of the name.
  run.Name = "x";
  auto unknown = w.Call<domain::DebugCommandExecResp>("workspace.debug_command_exec", run, "admin");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(debugcmd: unknown command: "x")");
  run.Name = "uptime";
  auto uptime = w.Call<domain::DebugCommandExecResp>("workspace.debug_command_exec", run, "admin");
  ASSERT_TRUE(uptime) << uptime.error().Text();
  EXPECT_FALSE(uptime->Output.empty());
  // The request still names "uptime", which has just succeeded for admin, so the role alone
  // explains each refusal; the empty role is refused too.
  for (std::string_view role : {"", "agent", "developer"}) {
    auto refused = w.Call<domain::DebugCommandExecResp>("workspace.debug_command_exec", run, role);
    ASSERT_FALSE(refused) << role;
    EXPECT_NE(refused.error().Text().find("forbidden: requires admin role"), std::string::npos)
        << refused.error().Text();
  }
}

}  // namespace
}  // namespace quillnest::workspace

// Tests of the tool index: which tool a model's name stands for, the
// effect it is classed by, and the tools a key collision leaves out.
#include "pkg/actor/agent/tools/tool_index.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::agent::tools {
namespace {

domain::ToolSpec IndexSpec(std::string name, std::string callable_id, std::string effect) {
  domain::ToolSpec s;
  s.Name = std::move(name);
  s.CallableID = std::move(callable_id);
  s.EffectKind = std::move(effect);
  return s;
}

TEST(ToolIndexTest, NamesResolveToOneToolOrNone) {
  struct Case {
    std::string name;
    std::vector<domain::ToolSpec> tools;
    std::map<std::string, std::string> found;  // the model's name -> "callable effect", "" for none
    std::vector<std::string> offered;          // callable ids, in order
    std::vector<std::string> conflicts;
  };
  const Case cases[] = {
      {"the keys of one tool, effect undeclared",
       {IndexSpec("Read", "project.fs.read", "")},
       {{"read", "project.fs.read mutating"},
        {"PROJECT_FS_READ", "project.fs.read mutating"},
        {"project.fs.read", "project.fs.read mutating"},
        {"fs", ""}},
       {"project.fs.read"},
       {}},
      {"an app tool named like a callable",
       {IndexSpec("project_write", "project.write", "mutating"),
        IndexSpec("project_write", "app.notes.project_write", "none"),
        IndexSpec("project_read", "project.read", "none")},
       {{"project_write", ""},
        {"project.write", ""},
        {"app.notes.project_write", ""},
        {"project_read", "project.read none"}},
       {"project.read"},
       {R"(tool alias key "project_write" is claimed by "project.write" and "app.notes.project_write": both tools )"
        R"(are left out)"}},
      {"names that differ only in letter case",
       {IndexSpec("Read", "a.x", "none"), IndexSpec("read", "b.y", "irreversible")},
       {{"read", ""}, {"a.x", ""}, {"b_y", ""}},
       {},
       {R"(tool alias key "read" is claimed by "a.x" and "b.y": both tools are left out)"}},
      {"a bare name two tools share is no key",
       {IndexSpec("x", "a.read", "none"), IndexSpec("y", "b.read", "none")},
       {{"read", ""}, {"x", "a.read none"}, {"b_read", "b.read none"}},
       {"a.read", "b.read"},
       {}},
      {"a bare name another tool is named is that tool's",
       {IndexSpec("pw", "project.write", "mutating"), IndexSpec("write", "other.put", "none")},
       {{"write", "other.put none"}, {"pw", "project.write mutating"}, {"put", "other.put none"}},
       {"project.write", "other.put"},
       {}},
      {"tools that reach one callable under names of their own",
       {IndexSpec("fork_explore", "workspace.agent_spawn_by_type", "none"),
        IndexSpec("fork_review", "workspace.agent_spawn_by_type", "none")},
       {{"fork_explore", "workspace.agent_spawn_by_type none"},
        {"FORK_REVIEW", "workspace.agent_spawn_by_type none"},
        {"workspace.agent_spawn_by_type", ""},
        {"workspace_agent_spawn_by_type", ""},
        {"agent_spawn_by_type", ""}},
       {"workspace.agent_spawn_by_type", "workspace.agent_spawn_by_type"},
       {}},
      {"a repeated entry is one tool",
       {IndexSpec("grep", "project.grep", "none"), IndexSpec("grep", "project.grep", "none")},
       {{"grep", "project.grep none"}},
       {"project.grep"},
       {}},
  };
  for (const Case& c : cases) {
    const ToolIndex index = BuildToolIndex(c.tools);
    for (const auto& [name, want] : c.found) {
      const domain::ToolSpec* t = index.Find(name);
      EXPECT_EQ(t ? t->CallableID + " " + t->EffectKind : std::string(), want) << c.name << ": " << name;
    }
    std::vector<std::string> offered;
    for (const domain::ToolSpec& t : index.tools) offered.push_back(t.CallableID);
    EXPECT_EQ(offered, c.offered) << c.name;
    EXPECT_EQ(index.conflicts, c.conflicts) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::agent::tools

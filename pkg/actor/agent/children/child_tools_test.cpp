// A child's tools within its parent's, over the built-in kinds' real
// surfaces (every callable their bundles name, the kind tools, the fork,
// debug and media tools, the read-only kinds' filter), parent kinds
// against the child kinds they fork.
#include "pkg/actor/agent/children/child_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/actor/agent/tools/local_callables.h"
#include "pkg/agentkit/bundle_tools.h"
#include "pkg/agentkit/kinds.h"

namespace quillnest::agent::children {
namespace {

using Tool = std::pair<std::string, std::string>;  // name, callable id

// The tests build the tool surfaces of built-in kinds and pass them through the grant functions.
// KindOf finds a kind in the Kinds list, AllCallables makes a registry from the bundles of that
// same list, and SurfaceOf joins the two into what a kind would be offered. A parent's surface
// becomes a grant through GrantOf, the child's surface is cut by it in WithinGrant, and the
// outcome is mostly compared as a set, where order and repeats do not count. The tests of modes
// and of the auto-allow list call their functions directly on small inputs.
const std::vector<domain::AgentKindConfig>& Kinds() {
  static const std::vector<domain::AgentKindConfig> kinds = agentkit::BaseKindConfigs(true);
  return kinds;
}

const domain::AgentKindConfig& KindOf(std::string_view kind) {
  for (const domain::AgentKindConfig& k : Kinds()) {
    if (k.Kind == kind) return k;
  }
  // ADD_FAILURE marks the test failed but lets it go on, so the caller still needs a config to
  // refer to; a static one outlives this call.
  static const domain::AgentKindConfig none;
  ADD_FAILURE() << "no built-in kind " << kind;
  return none;
}

// Every callable a built-in kind's bundles name, as the topology would
// offer it; a read changes nothing, anything else does.
std::shared_ptr<const tools::CallableRegistry> AllCallables() {
  auto registry = std::make_shared<tools::CallableRegistry>();
  std::vector<std::string> bundles;
  for (const domain::AgentKindConfig& k : Kinds())
    bundles.insert(bundles.end(), k.DefaultBundleIDs.begin(), k.DefaultBundleIDs.end());
  for (const std::string& id : agentkit::CallableIDsForBundles(bundles)) {
    domain::CallableInterface c;
    c.Name = id;
    // The service is the part before the first dot: "project.git_commit" gives "project". An id
    // without a dot, such as "task_create", is kept whole, since find then returns npos.
    c.ServiceName = id.substr(0, id.find('.'));
    static constexpr std::string_view kReads[] = {"read", "grep", "glob",   "list",  "status", "log",
                                                  "diff", "get",  "search", "fetch", "account"};
    // The words are looked for anywhere in the id, the service part included: "project.git_diff"
    // and "websearch.search" become "none", "project.write" and "project.shell_exec" become
    // "mutating".
    const bool reads = std::any_of(std::begin(kReads), std::end(kReads),
                                   [&](std::string_view word) { return id.find(word) != std::string::npos; });
    c.EffectKind = reads ? "none" : "mutating";
    (*registry)[id] = std::move(c);
  }
  return registry;
}

std::vector<domain::ToolSpec> SurfaceOf(std::string_view kind) {
  // Every callable, and the bundles' own.
  class AllPort final : public request::SurfacePort {
   public:
    std::shared_ptr<const tools::CallableRegistry> Callables() override { return callables_; }
    std::vector<std::string> BundleCallables(const wendrel::actor::PureContextPtr&,
                                             const std::vector<std::string>& ids) override {
      return agentkit::CallableIDsForBundles(ids);
    }

   private:
    // The registry is built once for each port, so once for each SurfaceOf call, and is shared by
    // pointer from there.
    const std::shared_ptr<const tools::CallableRegistry> callables_ = AllCallables();
  } port;
  request::SurfaceHost host;
  // The host keeps a plain pointer to the local port, so both must live until the surface is
  // computed. The port ignores the context it is handed, and null is passed for it here.
  host.port = &port;
  return request::RecomputeTurnToolSurface(nullptr, host, "", KindOf(kind));
}

std::set<Tool> ToolsOf(const std::vector<domain::ToolSpec>& specs) {
  std::set<Tool> out;
  for (const domain::ToolSpec& t : specs) out.emplace(t.Name, t.CallableID);
  return out;
}

// Drops the names, so tools that share one callable become one entry; use ToolsOf where the name
// matters too.
std::set<std::string> CallablesOf(const std::vector<domain::ToolSpec>& specs) {
  std::set<std::string> out;
  for (const domain::ToolSpec& t : specs) out.insert(t.CallableID);
  return out;
}

TEST(ChildToolsTest, WhatAParentLacksIsTakenFromItsChildAndWhatItHasIsKept) {
  struct Case {
    std::string parent, child;
    std::vector<std::string> taken;  // the child's kind grants them, the parent's does not
    std::vector<std::string> kept;
  } cases[] = {
      {"coder",
       "general",
       {"websearch.fetch", "websearch.download", "websearch.search", "workspace.list_agents", "project.worktree_enter"},
       {"project.shell_exec", "project.write", "project.git_commit", "project.read"}},
      {"coder", "explorer", {"workspace.list_agents", "workspace.account"}, {"project.read", "project.grep"}},
      {"coder", "reviewer", {"workspace.list_project"}, {"project.git_diff", "project.read"}},
      {"worker",
       "general",
       {"workspace.list_agents", "project.worktree_enter"},
       {"websearch.fetch", "project.shell_exec"}},
      {"scout",
       "general",
       {"project.write", "project.shell_exec", "workspace.list_agents"},
       {"websearch.fetch", "project.read"}},
  };
  for (const Case& c : cases) {
    // The child's uncut surface is checked first: without it a callable the child was never
    // offered would pass as taken.
    const std::set<std::string> own = CallablesOf(SurfaceOf(c.child));
    // The list being cut is the child's, so a tool only the parent has cannot turn up in kept.
    const std::set<std::string> kept = CallablesOf(WithinGrant(SurfaceOf(c.child), GrantOf(SurfaceOf(c.parent))));
    for (const std::string& id : c.taken) {
      EXPECT_TRUE(own.contains(id)) << c.child << " is not offered " << id << " to begin with";
      EXPECT_FALSE(kept.contains(id)) << c.parent << " > " << c.child << ": " << id;
    }
    for (const std::string& id : c.kept) EXPECT_TRUE(kept.contains(id)) << c.parent << " > " << c.child << ": " << id;
  }
}

TEST(ChildToolsTest, WithoutAGrantAChildIsOfferedNothing) {
  EXPECT_TRUE(WithinGrant(SurfaceOf("general"), std::nullopt).empty());
  // An empty grant does not take the early return that nullopt does; it compares every tool
  // against an empty set and ends with the same empty list.
  EXPECT_TRUE(WithinGrant(SurfaceOf("general"), ChildToolGrant{}).empty());
}

// A child's mode is the stricter of its own and its parent's; a text that
// is no mode asks as "permission" does.
TEST(ChildToolsTest, TheStricterModeOfTwoIsTaken) {
  struct Case {
    std::string a, b, want;
  };
  // The lower rank of the two wins: "yolo" (4) with "auto" (1) gives "auto". Names match exactly,
  // so "Yolo" and the empty text rank 0 and give "permission".
  const Case cases[] = {
      {"yolo", "permission", "permission"},
      {"permission", "yolo", "permission"},
      {"yolo", "auto", "auto"},
      {"allow-all", "autopilot", "autopilot"},
      {"autopilot", "auto", "auto"},
      {"yolo", "allow-all", "allow-all"},
      {"yolo", "yolo", "yolo"},
      {"", "yolo", "permission"},
      {"yolo", "Yolo", "permission"},
  };
  for (const Case& c : cases) EXPECT_EQ(StricterPermissionMode(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// A child runs without asking only what both its kind and its parent
// list; nothing before or without its parent's answer.
TEST(ChildToolsTest, AChildsAutoAllowedToolsStayWithinItsParents) {
  const std::vector<std::string> general = KindOf("general").AutoAllowTools;
  // The kind must list a tool the parent below does not, or the cut would have nothing to remove.
  // The parent's "task_create" tests the other side: the grant's list adds nothing to the child's
  // own.
  ASSERT_NE(std::find(general.begin(), general.end(), "project.write"), general.end());
  ChildToolGrant parent;
  parent.AutoAllowTools = {"project.edit", "project.git_commit", "task_create"};
  EXPECT_EQ(AutoAllowWithinGrant(general, parent), (std::vector<std::string>{"project.edit", "project.git_commit"}));
  EXPECT_TRUE(AutoAllowWithinGrant(general, ChildToolGrant{}).empty());
  EXPECT_TRUE(AutoAllowWithinGrant(general, std::nullopt).empty());
}

TEST(ChildToolsTest, AToolIsGrantedByItsNameAndCallableTogether) {
  const auto spec = [](std::string name, std::string callable) {
    domain::ToolSpec t;
    t.Name = std::move(name);
    t.CallableID = std::move(callable);
    // Set so that the checks can tell a grant's bare entry from a child's full specification.
    t.Description = "described";
    return t;
  };
  const ChildToolGrant grant =
      GrantOf(std::vector{spec("fork_explore", std::string(agentkit::kForkCallableID)), spec("read", "project.read")});
  // The grant keeps what names a tool and nothing of its specification.
  ASSERT_EQ(grant.Tools.size(), 2u);
  EXPECT_EQ(grant.Tools[0].Description, "");
  // The first candidate has a granted callable under another name and the third a granted name
  // with another callable, so both go; the second and fourth match in full and stay.
  const std::vector<domain::ToolSpec> kept =
      WithinGrant({spec("fork_general", std::string(agentkit::kForkCallableID)), spec("read", "project.read"),
                   spec("read", "mcp.other.read"), spec("fork_explore", std::string(agentkit::kForkCallableID))},
                  grant);
  EXPECT_EQ(ToolsOf(kept),
            (std::set<Tool>{{"read", "project.read"}, {"fork_explore", std::string(agentkit::kForkCallableID)}}));
  // With fork_general gone, the first one kept is the child's own "read", still with the
  // description that the grant does not hold.
  EXPECT_EQ(kept[0].Description, "described");
}

}  // namespace
}  // namespace quillnest::agent::children

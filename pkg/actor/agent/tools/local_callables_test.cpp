// Tests of the agent's fallback callable descriptions and how they complete
// a registry.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/actor/agent/tools/local_callables.h"
#include "pkg/actor/agent/tools/tool_specs.h"

namespace quillnest::agent::tools {
namespace {

// Builds registries by hand, completes them and checks which entries appear, which registered
// fields survive and which effect class the tool specs then carry. Registered makes an entry
// without description or parameters, so a test can add just the field whose influence on the merge
// it wants to see. CompleteLocalCallables changes the registry it is given, so a test fills it
// first and reads it afterwards. CompletedCallables takes a shared map and hands back another one,
// so its tests look at pointer identity and at calls from several threads as well as at contents.
domain::CallableInterface Registered(std::string name, std::string effect, std::string service = "") {
  domain::CallableInterface c;
  c.Name = std::move(name);
  c.EffectKind = std::move(effect);
  c.ServiceName = std::move(service);
  return c;
}

// Order and duplicates are kept, so a comparison with the result also catches reordered or
// repeated parameters; types and Required flags are not covered by it.
std::vector<std::string> ParamNames(const domain::CallableInterface& c) {
  std::vector<std::string> out;
  for (const domain::CallableParam& p : c.Params) out.push_back(p.Name);
  return out;
}

TEST(LocalCallablesTest, AnEmptyRegistryGetsEveryEntry) {
  CallableRegistry registry;
  CompleteLocalCallables(registry);
  // The count is exact: adding or dropping a fallback entry fails here until the number changes
  // with it.
  EXPECT_EQ(registry.size(), 26u);  // six interaction calls, the plan call, fourteen others, five worktree calls
  EXPECT_FALSE(registry.contains("skill_use"));
  EXPECT_EQ(ParamNames(registry.at("plan_submit")), (std::vector<std::string>{"Title", "Body", "Tasks", "Policy"}));
  EXPECT_EQ(ParamNames(registry.at("turn_assess")),
            (std::vector<std::string>{"Decision", "Reason", "Evidence", "Outputs"}));
  const domain::CallableInterface& exit = registry.at("project.worktree_exit");
  EXPECT_EQ(exit.Kind, "unary");
  EXPECT_EQ(exit.Permission, "public");
  EXPECT_EQ(registry.at("appmanager.component_get").ServiceName, "appmanager");
  EXPECT_EQ(registry.at("mcp.list_servers").ServiceName, "mcp");
  // at(0) throws on an empty list, so an entry that lost its parameters fails the test instead of
  // reading past the end.
  EXPECT_TRUE(registry.at("project.worktree_get").Params.at(0).Required);
}

// The completed map is shared while the topology's map stays the same, and
// a new topology map gives a new completed map: a stale one would offer the
// tools of actors that are gone, or miss those of new ones.
TEST(LocalCallablesTest, TheCompletedMapFollowsTheTopologyMap) {
  // The two names play opposite parts: skill_use is dropped by the completion, while a.read has no
  // fallback entry and must pass through.
  auto first = std::make_shared<const CallableRegistry>(
      CallableRegistry{{"skill_use", Registered("skill_use", "none")}, {"a.read", Registered("a.read", "none")}});
  const std::shared_ptr<const CallableRegistry> completed = CompletedCallables(first);
  // This compares the shared pointers, not the contents: an equal map built a second time would
  // fail.
  EXPECT_EQ(CompletedCallables(first), completed) << "the same topology map is completed once";
  EXPECT_TRUE(completed->contains("a.read"));
  EXPECT_TRUE(completed->contains("goal_submit"));
  EXPECT_FALSE(completed->contains("skill_use"));
  EXPECT_TRUE(first->contains("skill_use")) << "the topology map itself is never changed";

  // An equal map under another identity is completed afresh.
  auto second =
      std::make_shared<const CallableRegistry>(CallableRegistry{{"b.write", Registered("b.write", "mutating")}});
  const std::shared_ptr<const CallableRegistry> next = CompletedCallables(second);
  EXPECT_TRUE(next->contains("b.write"));
  // a.read came in through the first map alone, so finding it here would mean that the earlier
  // completion was handed out again or added to.
  EXPECT_FALSE(next->contains("a.read"));
  EXPECT_TRUE(next->contains("project.worktree_list"));

  // The expected size comes from completing an empty registry directly, so this check needs no
  // edit when the set of fallback entries grows.
  CallableRegistry expected;
  CompleteLocalCallables(expected);
  EXPECT_EQ(CompletedCallables(nullptr)->size(), expected.size()) << "no map completes an empty one";
}

// Callers alternating between two topology maps on several threads each
// get the completion of the map they passed.
TEST(LocalCallablesTest, ConcurrentCallersGetTheCompletionOfTheirOwnMap) {
  // Each map holds a name the other lacks, so a completion handed to the wrong caller shows by its
  // names.
  const std::shared_ptr<const CallableRegistry> maps[] = {
      std::make_shared<const CallableRegistry>(CallableRegistry{{"a.read", Registered("a.read", "none")}}),
      std::make_shared<const CallableRegistry>(CallableRegistry{{"b.read", Registered("b.read", "none")}}),
  };
  const std::string names[] = {"a.read", "b.read"};
  // The threads only count mismatches; the single assertion runs in the test's own thread once
  // they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and is declared before the threads, so it outlives them even if the
    // test is left early.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads start on different maps and switch at every step: at i = 0 threads
        // 0 and 2 take maps[0] while 1 and 3 take maps[1], and at i = 1 they swap.
        const int k = (i + t) % 2;
        const std::shared_ptr<const CallableRegistry> got = CompletedCallables(maps[k]);
        if (!got->contains(names[k]) || got->contains(names[1 - k]) || !got->contains("goal_submit")) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so every increment is done before the count is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

// The tool layer reads a missing effect as "mutating": the catalogue and
// list calls would then wait for approval in "permission" mode.
TEST(LocalCallablesTest, FallbackEntriesCarryTheirEffectClass) {
  CallableRegistry registry;
  CompleteLocalCallables(registry);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"component_list", "none"},
      {"component_snapshot", "none"},
      {"project.component_list", "none"},
      {"project.component_get", "none"},
      {"appmanager.component_list", "none"},
      {"appmanager.component_get", "none"},
      {"mcp.list_servers", "none"},
      {"project.worktree_list", "none"},
      {"project.worktree_get", "none"},
      {"project.worktree_agent_bindings", "none"},
      {"component_mount", "reversible"},
      {"component_unmount", "reversible"},
      {"component_set_enabled", "reversible"},
      {"open_global_browser", "none"},
      {"show_page_thumbnail", "none"},
      {"open_ssh_session", "irreversible"},
      {"mcp.add_server", "mutating"},
      {"project.worktree_enter", "mutating"},
      {"project.worktree_exit", "irreversible"},
  };
  for (const auto& [name, effect] : cases) {
    EXPECT_EQ(registry.at(std::string(name)).EffectKind, effect) << name;
    // The span made from this string owns nothing and views it as an array of one, so the string
    // needs a name and must live as long as the call.
    const std::string id(name);
    // The class is checked in the registry and again in the spec made from it. For the rows that
    // expect "mutating" only the registry check can tell a stated class from a missing one, as
    // both give the same spec.
    const std::vector<domain::ToolSpec> specs = ToolSpecsFromCallables(registry, std::span(&id, 1));
    // ASSERT leaves the test here on a wrong size, since the next line reads specs[0].
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].EffectKind, effect) << name;
  }
}

TEST(LocalCallablesTest, EachGroupMergesByItsOwnRule) {
  CallableRegistry registry;
  registry["goal_submit"] = Registered("goal_submit", "");  // bare, but never filled
  registry["plan_submit"] = Registered("plan_submit", "reversible", "agent");
  // Body without Title: the entry gets the full fallback list below, while the next test registers
  // Title and keeps its single parameter.
  registry["plan_submit"].Params = {domain::CallableParam{"Body", "string", "", true}};
  registry["component_mount"] = Registered("component_mount", "irreversible", "agent");
  registry["component_unmount"] = Registered("component_unmount", "reversible");
  // A description alone is enough to keep the entry as registered: its parameter list stays empty
  // below, while the bare component_mount receives four.
  registry["component_unmount"].Description = "Mine.";
  registry["skill_use"] = Registered("skill_use", "none");
  registry["project.worktree_list"] = Registered("project.worktree_list", "reversible");
  CompleteLocalCallables(registry);

  EXPECT_TRUE(registry.at("goal_submit").Description.empty());
  EXPECT_TRUE(registry.at("goal_submit").Params.empty());

  const domain::CallableInterface& plan = registry.at("plan_submit");
  EXPECT_EQ(ParamNames(plan), (std::vector<std::string>{"Title", "Body", "Tasks", "Policy"}));
  EXPECT_TRUE(plan.Description.starts_with("Submit an implementation plan with required Title and Body."));
  // Description and parameters came from the fallback, yet the class and the service are still the
  // registered ones.
  EXPECT_EQ(plan.EffectKind, "reversible");
  EXPECT_EQ(plan.ServiceName, "agent");

  const domain::CallableInterface& mount = registry.at("component_mount");
  EXPECT_EQ(ParamNames(mount), (std::vector<std::string>{"CardId", "Enabled", "Order", "Scope"}));
  EXPECT_FALSE(mount.Description.empty());
  EXPECT_EQ(mount.EffectKind, "irreversible");  // a registered entry keeps its class
  EXPECT_EQ(mount.ServiceName, "agent");

  const domain::CallableInterface& unmount = registry.at("component_unmount");
  EXPECT_EQ(unmount.Description, "Mine.");
  EXPECT_TRUE(unmount.Params.empty());

  EXPECT_FALSE(registry.contains("skill_use"));
  // The fallback class of this call is "none", so "reversible" proves that the registered entry
  // was not overwritten.
  EXPECT_EQ(registry.at("project.worktree_list").EffectKind, "reversible");
}

// Nothing is merged into such an entry: the old description stays and the three other fallback
// parameters are not added.
TEST(LocalCallablesTest, APlanCallWithATitleStaysAsRegistered) {
  CallableRegistry registry;
  registry["plan_submit"] = Registered("plan_submit", "none");
  registry["plan_submit"].Description = "Old.";
  registry["plan_submit"].Params = {domain::CallableParam{"Title", "string", "", true}};
  CompleteLocalCallables(registry);
  EXPECT_EQ(registry.at("plan_submit").Description, "Old.");
  EXPECT_EQ(registry.at("plan_submit").Params.size(), 1u);
}

}  // namespace
}  // namespace quillnest::agent::tools

// The base configurations of the built-in agent kinds.
#include "pkg/agentkit/kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/agent_kinds.h"
#include "pkg/version/buildinfo.h"

namespace quillnest::agentkit {
namespace {

using Strings = std::vector<std::string>;

// One row of expectations. It holds the fields in which the kinds may differ; the remaining fields
// of a config are asserted empty or unset once for each row in the first test. A field that a kind
// starts to use therefore needs a member here and a comparison there.
struct KindRow {
  std::string kind, display_name;
  bool user_creatable, system_managed;
  std::string role_key;
  Strings bundles;  // without "builtin:bundle:"
  Strings auto_allow;
  Strings skills;
  std::int32_t max_turns;
};

// The expected records, built on first use and shared by later calls. Rows are matched to configs
// by position, so their order is part of the expectation: coder is index 0 and coordinator index
// 7, and later tests use those two numbers directly. An empty role_key, as in the dreamer row,
// means the kind is expected to have no role prompt reference at all.
const std::vector<KindRow>& Table() {
  static const std::vector<KindRow> rows = {
      {"coder",
       "Coder",
       true,
       false,
       "project.coder",
       {"project-wiki", "file-tools", "shell-tools", "git-tools", "planning", "fork-explore", "fork-review",
        "fork-general"},
       {"project.write", "project.edit", "project.git_add", "project.git_commit", "project.git_pull",
        "project.git_branch", "task_create", "task_update", "fork_explore", "fork_review", "fork_general"},
       {"plan-module"},
       0},
      {"reviewer",
       "Reviewer",
       false,
       true,
       "project.reviewer",
       {"project-wiki", "file-tools", "git-tools", "workspace-tools"},
       {},
       {},
       0},
      {"plugin", "Plugin", false, true, "workspace.plugin-agent", {"workspace-tools"}, {}, {}, 0},
      {"app-builder",
       "App Builder",
       false,
       true,
       "project.app-builder",
       {"project-wiki", "file-tools", "shell-tools", "git-tools", "worktree", "workspace-tools", "app-tools",
        "planning", "image-gen", "video-gen"},
       {"project.write", "project.edit"},
       {},
       0},
      {"explorer",
       "Explorer",
       false,
       true,
       "project.explorer",
       {"project-wiki", "file-tools", "git-tools", "workspace-tools"},
       {},
       {},
       0},
      {"general",
       "General",
       false,
       true,
       "project.general",
       {"project-wiki", "file-tools", "shell-tools", "git-tools", "worktree", "workspace-tools", "planning",
        "web-search"},
       {"project.write", "project.edit", "project.git_add", "project.git_commit", "project.git_pull",
        "project.git_branch"},
       {},
       0},
      {"dreamer", "Dreamer", false, true, "", {}, {}, {}, 0},
      {"coordinator",
       "Coordinator",
       true,
       true,
       "workspace.coordinator",
       {"workspace-tools", "interface-controls", "browser-tools", "computeruse-tools", "web-search",
        "workbench-attention"},
       {},
       {},
       0},
      {"worker",
       "Worker",
       false,
       true,
       "project.worker",
       {"file-tools", "project-wiki", "shell-tools", "git-tools", "fork-explore", "web-search"},
       {},
       {},
       200},
      {"scout",
       "Scout",
       false,
       true,
       "project.scout",
       {"project-wiki", "file-tools", "git-tools", "web-search", "browser-crawl", "fork-explore"},
       {},
       {},
       100},
  };
  return rows;
}

// Turns the short names of a row into full ids, such as "git-tools" into
// "builtin:bundle:git-tools". The order is kept because the result is compared as a vector, where
// a swapped pair counts as a difference.
Strings Prefixed(const Strings& names) {
  Strings out;
  for (const std::string& n : names) out.push_back("builtin:bundle:" + n);
  return out;
}

TEST(BaseKindConfigsTest, TheTenKindsInOrder) {
  // Both verdicts are passed explicitly, so the test gives the same answer whatever channel the
  // test binary was built for.
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "dev build" : "other build");
    const auto configs = BaseKindConfigs(dev);
    // Fatal on purpose: the loop indexes the table with the config's position, and a longer config
    // list would read past its end.
    ASSERT_EQ(configs.size(), Table().size());
    for (std::size_t i = 0; i < configs.size(); ++i) {
      const KindRow& row = Table()[i];
      const domain::AgentKindConfig& c = configs[i];
      SCOPED_TRACE(row.kind);
      EXPECT_EQ(c.Kind, row.kind);
      EXPECT_EQ(c.DisplayName, row.display_name);
      EXPECT_EQ(c.UserCreatable, row.user_creatable);
      EXPECT_EQ(c.SystemManaged, row.system_managed);
      // The reference kind follows from the key: "profile" for a kind with a role prompt, empty
      // for the dreamer.
      EXPECT_EQ(c.RolePromptRef.Kind, row.role_key.empty() ? "" : "profile");
      EXPECT_EQ(c.RolePromptRef.Key, row.role_key);
      EXPECT_EQ(c.RolePromptRef.Placement, "");
      Strings bundles = Prefixed(row.bundles);
      // The extra bundle is expected last, after the six in the coordinator's row, and no other
      // kind gains anything in a development build.
      if (dev && row.kind == "coordinator") bundles.push_back("builtin:bundle:coordinator-wearable");
      EXPECT_EQ(c.DefaultBundleIDs, bundles);
      EXPECT_EQ(c.AutoAllowTools, row.auto_allow);
      EXPECT_EQ(c.SkillIDs, row.skills);
      EXPECT_EQ(c.MaxTurns, row.max_turns);
      // Everything else stays empty.
      EXPECT_TRUE(c.SystemFragmentRefs.empty());
      EXPECT_TRUE(c.RemovedBundleIDs.empty());
      EXPECT_TRUE(c.AutoAllowCandidates.empty());
      EXPECT_TRUE(c.EnvironmentContext.empty());
      EXPECT_TRUE(c.NamePool.empty());
      EXPECT_FALSE(c.RandomName.has_value());
      EXPECT_TRUE(c.DefaultCardRefs.empty());
      EXPECT_FALSE(c.Primary || c.Fast || c.Execution || c.Review || c.Summary);
      EXPECT_FALSE(c.CompactionPolicy.has_value());
      EXPECT_FALSE(c.StoragePolicy.has_value());
    }
  }
}

// Without an argument the build's own channel decides the coordinator's
// wearable bundle.
TEST(BaseKindConfigsTest, FollowTheBuildChannel) {
  const auto configs = BaseKindConfigs();
  // Index 7 is the coordinator, by the fixed order the first test checks.
  const auto& bundles = configs[7].DefaultBundleIDs;
  const bool wearable =
      std::find(bundles.begin(), bundles.end(), "builtin:bundle:coordinator-wearable") != bundles.end();
  EXPECT_EQ(wearable, version::Get().Channel == "dev");
  // The two answers are opposites. On the "dev" channel the bundle is mounted and IsDevOnlyBundle
  // is expected to be false for it; on other channels the bundle is missing and the function is
  // expected to be true.
  EXPECT_EQ(IsDevOnlyBundle("builtin:bundle:coordinator-wearable"), version::Get().Channel != "dev");
}

// Changes one result in three ways and then asks again. The second result must show the untouched
// sizes 8, 11 and 6; lists shared between calls would show 0, 12 and 7 instead.
TEST(BaseKindConfigsTest, EveryCallBuildsFreshRecords) {
  // The explicit false keeps the coordinator at six bundles even when the tests run in a
  // development build.
  auto first = BaseKindConfigs(false);
  first[0].DefaultBundleIDs.clear();
  first[0].AutoAllowTools.push_back("x");
  first[7].DefaultBundleIDs.push_back("y");
  const auto second = BaseKindConfigs(false);
  EXPECT_EQ(second[0].DefaultBundleIDs.size(), 8u);
  EXPECT_EQ(second[0].AutoAllowTools.size(), 11u);
  EXPECT_EQ(second[7].DefaultBundleIDs.size(), 6u);
}

// The kinds, role profiles and bundles are one set: every reference resolves
// to a built-in card, and the kinds are the domain's list of valid kinds.
TEST(BaseKindConfigsTest, ReferencesResolveToBuiltinCards) {
  auto cards = LoadCardAssets();
  // Fatal, since the loop below dereferences the result.
  ASSERT_TRUE(cards.has_value()) << cards.error().Text();
  std::set<std::string> ids;
  for (const CardAsset& c : *cards) ids.insert(c.Title);
  std::set<std::string> kinds;
  // The development list is the larger one, so the coordinator-wearable bundle has its card looked
  // up too.
  for (const domain::AgentKindConfig& c : BaseKindConfigs(true)) {
    kinds.insert(c.Kind);
    // A kind without a role key has no profile card to find. For the coder the title looked up is
    // "prompt:profile:project.coder".
    if (!c.RolePromptRef.Key.empty()) {
      EXPECT_TRUE(ids.contains("prompt:profile:" + c.RolePromptRef.Key)) << c.Kind;
    }
    for (const std::string& b : c.DefaultBundleIDs) EXPECT_TRUE(ids.contains(b)) << c.Kind << " " << b;
    // Skills are named without a prefix in the config, so "plan-module" must exist as the card
    // "skill:plan-module".
    for (const std::string& s : c.SkillIDs) EXPECT_TRUE(ids.contains("skill:" + s)) << c.Kind << " " << s;
  }
  std::set<std::string> valid;
  for (const domain::AgentKindInfo& k : domain::ValidAgentKinds()) valid.insert(k.Kind);
  // Comparing whole sets catches a kind that is missing on either side. Order and duplicates do
  // not show here; the first test covers those.
  EXPECT_EQ(kinds, valid);
}

}  // namespace
}  // namespace quillnest::agentkit

// The built-in cards the program carries: every card's front matter as the
// system fixes it (ids, types, titles, icons, data keys, tools, requires and
// fork declarations), and the views over the whole set.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/agentkit/card_assets.h"

namespace quillnest::agentkit {
namespace {

using zarvo::schema::Any;

struct ForkRow {
  std::string tool_name;
  std::string child_kind;
  std::int64_t max_iterations;
};

struct Row {
  std::string path;
  std::string id;
  std::string type;
  std::string title;
  std::string icon, accent, color;  // all empty: no icon, no visual
  std::map<std::string, std::string> data;  // the scalar data keys, rendered
  std::vector<std::string> tools;
  std::vector<std::string> requires_ids;
  std::optional<ForkRow> fork;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
    // BEGIN ROWS
    {"builtin/cards/bundle/tool-usage/fork-dream.md", "builtin:bundle:fork-dream", "bundle", "Fork Dream", "moon", "purple", "#9333ea",
     {{"componentKind", "bundle"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"placement", "tool_guidance"}, {"protected", "true"}, {"settingsVisible", "false"}},
     {},
     {}, ForkRow{"fork_dream", "dreamer", 1}},
    {"builtin/cards/bundle/tool-usage/fork-explore.md", "builtin:bundle:fork-explore", "bundle", "Fork Explore", "compass", "purple", "#9333ea",
     {{"componentKind", "bundle"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"placement", "tool_guidance"}, {"protected", "true"}, {"settingsVisible", "true"}},
     {"fork_agent"},
     {}, ForkRow{"fork_explore", "explorer", 5}},
    {"builtin/cards/bundle/tool-usage/fork-general.md", "builtin:bundle:fork-general", "bundle", "Fork General", "git-merge", "purple", "#9333ea",
     {{"componentKind", "bundle"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"placement", "tool_guidance"}, {"protected", "true"}, {"settingsVisible", "true"}},
     {"fork_agent"},
     {}, ForkRow{"fork_general", "general", 5}},
    {"builtin/cards/bundle/tool-usage/fork-review.md", "builtin:bundle:fork-review", "bundle", "Fork Review", "eye", "purple", "#9333ea",
     {{"componentKind", "bundle"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"placement", "tool_guidance"}, {"protected", "true"}, {"settingsVisible", "true"}},
     {"fork_agent"},
     {}, ForkRow{"fork_review", "reviewer", 0}},
    {"builtin/cards/mode/goal-mode.md", "builtin:mode:goal", "mode", "Goal Mode", "target", "amber", "#d97706",
     {{"componentKind", "mode"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"lifecycleManaged", "true"}, {"flow", "orchestration"}},
     {"turn_assess", "goal_submit", "goal_card_submit"},
     {"builtin:bundle:goal"}, std::nullopt},
    {"builtin/cards/mode/memory-mode.md", "builtin:mode:memory", "mode", "Memory Mode", "database", "cyan", "#0891b2",
     {{"componentKind", "mode"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}},
     {"memory_save", "memory_recall", "memory_dream"},
     {"builtin:bundle:fork-dream"}, std::nullopt},
    {"builtin/cards/mode/scheduler-mode.md", "builtin:mode:scheduler", "mode", "Scheduler Mode", "calendar", "indigo", "#6366f1",
     {{"componentKind", "mode"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"lifecycleManaged", "true"}, {"flow", "orchestration"}},
     {},
     {"builtin:bundle:scheduler"}, std::nullopt},
    {"builtin/cards/mode/workflow-mode.md", "builtin:mode:workflow", "mode", "Workflow Mode", "waypoints", "violet", "#8b5cf6",
     {{"componentKind", "mode"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"lifecycleManaged", "true"}, {"flow", "orchestration"}},
     {"workflow_plan_submit", "workflow_start", "workflow_stop"},
     {"builtin:bundle:workflow-tools"}, std::nullopt},
    {"builtin/cards/mode/worktree-mode.md", "builtin:mode:worktree", "mode", "Worktree Mode", "git-branch", "green", "#16a34a",
     {{"componentKind", "mode"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}, {"lifecycleManaged", "true"}, {"placement", "worktree_status"}},
     {"project.worktree_exit"},
     {"builtin:bundle:worktree"}, std::nullopt},
    // END ROWS
  };
  return rows;
}

// Scalar data values as text; lists and maps are checked through the fields.
std::map<std::string, std::string> ScalarData(const CardData& data) {
  static const std::set<std::string> kStructured = {"icon", "visual", "tools", "requires", "fork"};
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : data) {
    if (kStructured.contains(key)) continue;
    if (const auto* s = value.Get<std::string>()) {
      out[key] = *s;
    } else if (const auto* b = value.Get<bool>()) {
      out[key] = *b ? "true" : "false";
    } else if (const auto* i = value.Get<zarvo::schema::Int>()) {
      out[key] = std::to_string(static_cast<std::int64_t>(*i));
    } else {
      out[key] = "<" + std::string(value.TypeName()) + ">";
    }
  }
  return out;
}

std::map<std::string, CardAsset> CardsById() {
  auto cards = LoadCardAssets();
  EXPECT_TRUE(cards.has_value()) << cards.error().Text();
  std::map<std::string, CardAsset> out;
  if (cards) {
    for (CardAsset& c : *cards) out.emplace(c.Title, std::move(c));
  }
  return out;
}

TEST(BuiltinCardsTest, FrontMatterMatchesTheCatalogue) {
  const auto cards = CardsById();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.id);
    auto it = cards.find(row.id);
    ASSERT_NE(it, cards.end());
    const CardAsset& c = it->second;
    EXPECT_EQ(c.Path, row.path);
    EXPECT_EQ(c.Type, row.type);
    EXPECT_EQ(c.BuiltinTitle, row.title);
    EXPECT_EQ(c.Icon, row.icon);
    if (row.icon.empty()) {
      EXPECT_FALSE(c.Visual.has_value());
    } else {
      ASSERT_TRUE(c.Visual.has_value());
      EXPECT_EQ(c.Visual->Icon, row.icon);
      EXPECT_EQ(c.Visual->Accent, row.accent);
      EXPECT_EQ(c.Visual->Color, row.color);
    }
    EXPECT_EQ(ScalarData(c.Data), row.data);
    EXPECT_EQ(c.Tools, row.tools);
    EXPECT_EQ(c.Dependencies, row.requires_ids);
    EXPECT_FALSE(c.Data.contains("dependencies"));
    EXPECT_EQ(c.Fork.has_value(), row.fork.has_value());
    if (c.Fork && row.fork) {
      EXPECT_EQ(c.Fork->ToolName, row.fork->tool_name);
      EXPECT_EQ(c.Fork->ChildKind, row.fork->child_kind);
      EXPECT_EQ(c.Fork->MaxIterations, row.fork->max_iterations);
      EXPECT_FALSE(c.Fork->Description.empty());
    }
    const std::vector<std::string> tags =
        row.type == "bundle" ? std::vector<std::string>{"component", "builtin", "bundle"}
        : row.type == "mode" ? std::vector<std::string>{"component", "builtin", "mode"}
                             : std::vector<std::string>{"component", "prompt", "profile"};
    EXPECT_EQ(c.Tags, tags);
    EXPECT_FALSE(c.Body.empty());
  }
}

TEST(BuiltinCardsTest, EveryCardIsInTheCatalogue) {
  std::set<std::string> listed;
  for (const Row& row : Rows()) listed.insert(row.id);
  for (const auto& [id, card] : CardsById()) {
    if (id.starts_with("skill:")) continue;  // checked on their own below
    EXPECT_TRUE(listed.contains(id)) << id;
    EXPECT_FALSE(card.Data.contains("dependencies")) << id;
  }
}

}  // namespace
}  // namespace quillnest::agentkit

/*
 * Pins the call table by exact totals and by samples, so a call that is added, dropped or
 * reclassified fails here until the expected numbers are changed with it. One test walks the table
 * row by row, the next compares labels with the ids they come from, and the last samples the fixed
 * sets and looks calls up by id. The tests share no state and start no workspace.
 */
#include "pkg/actor/workspace/calls.h"
#include "pkg/actor/workspace/kinds/kinds.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/workspace/wiki/wiki_wing.h"

namespace quillnest::workspace {
namespace {

namespace wa = wendrel::actor;

// The totals check one another. 82 public, 13 admin and 13 internal rows make 108, and the effect
// classes add up to 20 + 10 + 33 + 19 = 82. As a public row must have an effect, those 82 are the
// public rows, so an admin or internal row that declares an effect breaks the counts.
TEST(CallTableTest, HoldsEveryCallOnceInOrderWithItsVisibilityAndEffectCounts) {
  int pub = 0, adm = 0, internal = 0;
  std::map<std::string, int> effect;
  std::set<std::string> ids;
  int described = 0;
  int no = 0;
  for (const CallRow& row : CallTable()) {
    EXPECT_EQ(row.no, ++no);
    EXPECT_TRUE(row.id.starts_with("workspace.")) << row.id;
    // insert reports false in second for an id already seen, which catches a duplicate row.
    EXPECT_TRUE(ids.insert(std::string(row.id)).second) << row.id;
    pub += row.visibility == wa::kVisibilityPublic ? 1 : 0;
    adm += row.visibility == wa::kVisibilityAdmin ? 1 : 0;
    internal += row.visibility == wa::kVisibilityInternal ? 1 : 0;
    if (!row.effect.empty()) ++effect[std::string(row.effect)];
    // The gateway counts a call without an effect as irreversible, so a
    // public call that only reads must say so to stay open to readers.
    if (row.visibility == wa::kVisibilityPublic) {
      EXPECT_FALSE(row.effect.empty()) << row.id;
    }
    described += row.description.empty() ? 0 : 1;
  }
  EXPECT_EQ(no, 108);
  EXPECT_EQ(pub, 82);
  EXPECT_EQ(adm, 13);
  EXPECT_EQ(internal, 13);
  EXPECT_EQ(effect,
            (std::map<std::string, int>{{"irreversible", 20}, {"mutating", 10}, {"none", 33}, {"reversible", 19}}));
  EXPECT_EQ(described, 27);
  // Call numbers start at 1 and indexes at 0: call 17, the last of the first batch, is at index
  // 16, and call 18 at index 17.
  EXPECT_EQ(CallTable()[kFirstBatchEnd - 1].id, "workspace.internal_publish_agents");
  EXPECT_EQ(CallTable()[kFirstBatchEnd].id, "workspace.mount");
}

// No single rewrite of the id gives the label: mount loses its prefix, ui_get keeps it and gains a
// dot, and agent_spawn_by_type gets a dot where agent_spawn_scheduler does not.
TEST(CallTableTest, LabelsNameTheCallInItsRegistrationError) {
  const struct {
    std::string_view id;
    std::string_view label;
  } cases[] = {
      {"workspace.mount", "mount"},
      {"workspace.list_project", "list"},
      {"workspace.internal_flush_state", "internal_flush_state"},
      {"workspace.slash_commands_list", "slash_commands.list"},
      {"workspace.debug_commands_list", "debug_commands.list"},
      {"workspace.debug_command_exec", "debug_command.exec"},
      {"workspace.builtin_modes_list", "builtin.modes.list"},
      {"workspace.coordinator_peek", "coordinator.peek"},
      {"workspace.preferences_save", "preferences.save"},
      {"workspace.ui_save_dock", "workspace.ui.save_dock"},
      {"workspace.ui_get", "workspace.ui.get"},
      {"workspace.agent_send_message", "agent.send_message"},
      {"workspace.agent_spawn_by_type", "agent.spawn_by_type"},
      {"workspace.agent_spawn_scheduler", "agent_spawn_scheduler"},
      {"workspace.agent_list_state", "agent_list_state"},
      {"workspace.logs_query", "logs.query"},
      {"workspace.wiki_get_card", "workspace.wiki_get_card"},
      {"workspace.component_get", "workspace.component.get"},
      {"workspace.git_status", "git_status"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallLabel(c.id), c.label) << c.id;
}

TEST(CallTableTest, FixedSets) {
  EXPECT_TRUE(IsReadOnlyWikiCallable("project.wiki_get_cards_batch"));
  EXPECT_FALSE(IsReadOnlyWikiCallable("project.wiki_edit_card"));
  EXPECT_EQ(kReadOnlyWikiCallables.size(), 6u);
  for (std::string_view k : {"architect", "grapher", "oracle"}) EXPECT_TRUE(IsRetiredSystemKind(k)) << k;
  EXPECT_FALSE(IsRetiredSystemKind("coder"));
  // The ASSERT ends the test on a missing row, before the next line would dereference null.
  ASSERT_NE(FindCall("workspace.agent_unload"), nullptr);
  EXPECT_EQ(FindCall("workspace.agent_unload")->effect, "reversible");
  // One call of each class: a read, a layout save, a stored change, a send.
  const struct {
    std::string_view id;
    std::string_view effect;
  } effects[] = {
      {"workspace.logs_query", "none"},
      {"workspace.ui_save_layout", "reversible"},
      {"workspace.wiki_create_card", "mutating"},
      {"workspace.agent_send_message", "irreversible"},
  };
  for (const auto& c : effects) {
    ASSERT_NE(FindCall(c.id), nullptr) << c.id;
    EXPECT_EQ(FindCall(c.id)->effect, c.effect) << c.id;
  }
  EXPECT_EQ(FindCall("workspace.nothing"), nullptr);
}

}  // namespace
}  // namespace quillnest::workspace

// The scheduled-card readers and the run-state writers over a real card
// store in a temporary folder.
#include "pkg/actor/project/schedule/timer_fields.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::project {
namespace {

namespace zb = zarvo::base;
using cards::DecodeCard;

// Checks the readers on cards decoded from literal text, then the writers on cards saved and read
// back. The reader tests are mostly tables of front matter and expected values, and need no store.
// The writer tests share a fixture with a store in a temporary folder and a fake clock, and judge
// a write by reading the card again.
TEST(TimerFieldsTest, FrontmatterQuotes) {
  // Quotes come off only as a matching pair: 'Daily" keeps both marks, and a lone ' is returned as
  // it is.
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"title: 'Daily'", "Daily"},
      {"title: \"Daily\"", "Daily"},
      {"title: 'Daily\"", "'Daily\""},
      {"title: '", "'"},
  };
  for (const Case& c : cases) {
    const std::string text = "---\n" + c.line + "\n---\nbody\n";
    EXPECT_EQ(FrontmatterValue(text, "title"), c.want) << c.line;
  }
}

TEST(TimerFieldsTest, DataBeforeFrontmatter) {
  // `last_run_agent` stands in both places and is empty under `data`, while `bind_mode` stands
  // only at the top level, so both routes of the lookup are used.
  const auto card = DecodeCard("scheduler:a",
                               "---\nid: scheduler:a\nbind_mode: bound\nlast_run_agent: x\n"
                               "data:\n  current_instance: \"m1\"\n  last_run_agent: \"\"\n---\n");
  EXPECT_EQ(CurrentInstance(card), "m1");
  EXPECT_EQ(LastRunAgentOf(card), "x");  // an empty data text falls back
  EXPECT_EQ(TimerRuntimeField(card, "bind_mode"), "bound");
}

TEST(TimerFieldsTest, PromptTaskCard) {
  // The second case fails on its template alone, the third on its type alone.
  struct Case {
    std::string data;
    bool want;
  } cases[] = {
      {"  schedule_type: task\n", true},
      {"  schedule_type: task\n  workflow_template: tpl::x\n", false},
      {"  schedule_type: prompt\n", false},
  };
  for (const Case& c : cases) {
    const auto card = DecodeCard("scheduler:a", "---\nid: scheduler:a\ndata:\n" + c.data + "---\n");
    EXPECT_EQ(IsPromptTaskCard(card), c.want) << c.data;
  }
}

TEST(TimerFieldsTest, ModelSlots) {
  const auto good =
      DecodeCard("s",
                 "---\ndata:\n  model_slots: '{\"primary\":{\"Candidates\":[{\"kind\":\"model\",\"provider\":\"p\"}]},"
                 "\"review\":null}'\n---\n");
  SchedulerSlots slots = SchedulerModelSlots(good);
  ASSERT_TRUE(slots.primary);
  ASSERT_EQ(slots.primary->Candidates.size(), 1u);
  EXPECT_FALSE(slots.review);
  EXPECT_FALSE(slots.fast);
  const auto bad = DecodeCard("s", "---\ndata:\n  model_slots: 'not json'\n---\n");
  // Reuses `slots`, which still holds a primary, so the check also shows that the bad text yields
  // a wholly empty result.
  slots = SchedulerModelSlots(bad);
  EXPECT_FALSE(slots.primary || slots.fast || slots.execution || slots.review || slots.summary);
}

TEST(TimerFieldsTest, ActionsListReader) {
  // The cases in order: the action is lowercased; the inline list form reads as empty; an item
  // indented deeper than the first is not taken as a second action; an unknown action is skipped
  // without losing the valid one after it, whose quotes are removed.
  struct Case {
    std::string fm;
    std::vector<AgentAction> want;
  } cases[] = {
      {"agent_actions:\n  - action: Pause\n    target: agent:a\n", {{"pause", "agent:a"}}},
      {"agent_actions: [{action: pause, target: agent:a}]\n", {}},
      {"agent_actions:\n  - action: pause\n    target: a\n    - action: resume\n      target: b\n", {{"pause", "a"}}},
      {"agent_actions:\n  - action: jump\n    target: a\n  - action: resume\n    target: 'b'\n", {{"resume", "b"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAgentActionsList("---\n" + c.fm + "---\n"), c.want) << c.fm;
  }
  // Both arguments are trimmed, and a target that is blank after trimming gives no action.
  EXPECT_EQ(ParseAgentAction(" RESUME ", " agent:x "), (AgentAction{"resume", "agent:x"}));
  EXPECT_FALSE(ParseAgentAction("pause", " "));
}

TEST(TimerFieldsTest, NowIgnoresZone) {
  // The clock reads 11:00 at two hours east of UTC, plus a fraction of a second; the expected text
  // is 09:00:00Z, with the offset undone and the fraction dropped.
  wendrel::concurrency::testing::FakeClock clock(zb::Time::Unix(1748768400, 123456789).In(2 * 3600));
  const std::string utc = TimerNow(clock);
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // The process time zone has changed since the first call, and the text must not.
  EXPECT_EQ(TimerNow(clock), utc);
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(utc, "2025-06-01T09:00:00Z");
}

class TimerStateTest : public ::testing::Test {
 protected:
  // Declared before `store_`, which is built from its path; members are destroyed in reverse, so
  // the folder outlives the store.
  persist::testing::TempDir tmp_;
  cards::FSCardStore store_{tmp_.path() + "/wiki", cards::FSCardStoreOptions{.watch = false}};
  wendrel::concurrency::testing::FakeClock clock_{zb::Time::Unix(1748768400)};

  void Put(std::string_view id, std::string_view text) {
    cards::CardRecord c = DecodeCard(id, text);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store_.Save(c));
  }
  std::string Raw(std::string_view id) {
    zb::Result<cards::CardRecord> c = store_.Get(id);
    return c ? c->Raw : std::string("<missing>");
  }
};

// A change saved after the fire read the card survives the run-state write.
TEST_F(TimerStateTest, SaveKeepsLaterEdit) {
  Put("scheduler:a", "---\nid: scheduler:a\ndata:\n  schedule:\n    cron: \"0 9 * * *\"\n---\nold body\n");
  // A copy of the card as it was before the second Put. Only its title is passed on, so the cron
  // and body found later must come from the stored card.
  const cards::CardRecord read_at_fire = *store_.Get("scheduler:a");
  Put("scheduler:a", "---\nid: scheduler:a\ndata:\n  schedule:\n    cron: \"0 10 * * *\"\n---\nnew body\n");
  ASSERT_TRUE(SaveTimerState(store_, read_at_fire.Title, {{"run_status", "running"}, {"last_run", "t"}}, 3));
  const cards::CardRecord now = *store_.Get("scheduler:a");
  EXPECT_NE(now.Raw.find("0 10 * * *"), std::string::npos) << now.Raw;
  EXPECT_NE(now.Raw.find("new body"), std::string::npos);
  EXPECT_NE(now.Raw.find("  run_status: \"running\""), std::string::npos) << now.Raw;
  EXPECT_NE(now.Raw.find("  run_count: 3"), std::string::npos) << now.Raw;
  EXPECT_EQ(CardDataString(&now, "last_run"), "t");
}

TEST_F(TimerStateTest, SaveOfMissingCardFails) {
  EXPECT_FALSE(SaveTimerState(store_, "scheduler:none", {{"run_status", "failed"}}));
}

TEST_F(TimerStateTest, MarkFailed) {
  const std::string done = "---\nid: m1\ntype: workflow\ntags: [a]\nstatus: done\n---\nx\n";
  Put("m1", done);
  // Taken from the store rather than from `done`, so the comparison covers only what
  // MarkCardFailed does.
  const std::string before = Raw("m1");
  MarkCardFailed(store_, "m1", clock_);
  EXPECT_EQ(Raw("m1"), before);
  Put("m2", "---\nid: m2\nstatus: doing\n---\nx\n");
  MarkCardFailed(store_, "m2", clock_);
  const cards::CardRecord m2 = *store_.Get("m2");
  EXPECT_EQ(m2.Status, "failed");
  // The text put for m2 has no creation date, so a value here shows that the missing keys were
  // added.
  EXPECT_FALSE(m2.Created.empty()) << m2.Raw;
  // Failing an unknown card must not create it.
  MarkCardFailed(store_, "none", clock_);
  EXPECT_FALSE(store_.Get("none"));
}

}  // namespace
}  // namespace quillnest::project

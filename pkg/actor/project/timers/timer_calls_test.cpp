// The timer list, switch and manual trigger through the real project actor
// and the real scheduler service, and the rewrite of a schedule's flag.
#include "pkg/actor/project/timers/timer_calls.h"

#include <mutex>

#include "pkg/actor/project/schedule/timer_fields.h"

#include "pkg/actor/project/testing/timer_fire_fixture.h"

namespace quillnest::project::testing {

namespace {

using namespace std::chrono_literals;

// Whole texts are compared, so a case also fails when anything but the flag changes, such as the
// blank line before a closing fence or the body after it. The last two cases hold no complete
// front matter: one has no fence, the other opens one and never closes it, and both come back as
// they were.
TEST(SetScheduleEnabledTest, RewritesOrAddsTheFlag) {
  struct Case {
    std::string text;
    bool enabled;
    std::string want;
  } cases[] = {
      // The data block's schedule: its flag replaced at two blanks deeper.
      {"---\nid: s\ndata:\n  schedule:\n      cron: x\n      enabled: true\n  x: 1\n---\n\nbody\n", false,
       "---\nid: s\ndata:\n  schedule:\n      cron: x\n    enabled: false\n  x: 1\n---\n\nbody\n"},
      {"---\ndata:\n  schedule:\n    cron: x\n  y: 2\n---\n", true,
       "---\ndata:\n  schedule:\n    cron: x\n    enabled: true\n  y: 2\n---\n"},
      {"---\ndata:\n  schedule:\n---\n", false, "---\ndata:\n  schedule:\n    enabled: false\n---\n"},
      // A data block without one gets one at its end.
      {"---\ndata:\n  y: 2\ntitle: t\n---\n", false,
       "---\ndata:\n  y: 2\n  schedule:\n    enabled: false\ntitle: t\n---\n"},
      // A top-level schedule.
      {"---\nschedule:\n  cron: x\n---\n", true, "---\nschedule:\n  cron: x\n  enabled: true\n---\n"},
      // Neither: a top-level block after the last filled line.
      {"---\nid: s\n\n---\n", true, "---\nid: s\nschedule:\n  enabled: true\n\n---\n"},
      {"---\n---\nb", false, "---\nschedule:\n  enabled: false\n---\nb"},
      {"no front matter", true, "no front matter"},
      {"---\nid: s\n", true, "---\nid: s\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetScheduleEnabled(c.text, c.enabled), c.want) << c.text;
}

// The helpers go straight to the scheduler service, past the project actor, so a test can hold the
// actor's answer against the service's own record.
class TimerCallsTest : public TimerFireTest {
 protected:
  // The base set-up runs first because the lines after it work on world_. The agent record has to
  // be in place before StartAgents, and Clear comes last so that what the tests await or count
  // stems from their own calls.
  void SetUp() override {
    TimerFireTest::SetUp();
    world_->agents = {AgentRecord("exec", kExec)};
    StartAgents();
    world_->Clear();
  }
  // No card needs to exist for the id, which the list test relies on. A failed ASSERT leaves only
  // this helper, not the test that called it, so the test would run on without the entry.
  void Register(std::string_view project, std::string_view card, bool enabled = true) {
    domain::SchedulerRegisterReq reg{std::string(project),
                                     std::string(card),
                                     {.Cron = "0 9 * * *", .Expression = "", .Timezone = "UTC", .Enabled = enabled}};
    ASSERT_EQ(Err("scheduler.register", zs::Any(reg), scheduler_), "ok") << card;
  }
  // A card the service does not list gives "?", which cannot be mistaken for an entry with an
  // empty fire time. Entries match by card id alone, so one id must not be registered under two
  // projects in a test.
  std::string ServiceNextFire(std::string_view card) {
    zb::Result<zs::Any> v = Call(scheduler_, "scheduler.list", zs::Any(domain::SchedulerListReq{}));
    EXPECT_TRUE(v);
    domain::SchedulerListResp list;
    if (const auto* l = v ? v->Get<domain::SchedulerListResp>() : nullptr) list = *l;
    for (const auto& e : list.Entries) {
      if (e.CardID == card) return e.NextFireAt;
    }
    return "?";
  }
  // An empty result covers both a failed call and a missing entry. It compares unequal to false,
  // so a check for "switched off" cannot pass just because the entry is gone.
  std::optional<bool> ServiceEnabled(std::string_view card) {
    zb::Result<zs::Any> v = Call(scheduler_, "scheduler.list", zs::Any(domain::SchedulerListReq{}));
    if (const auto* l = v ? v->Get<domain::SchedulerListResp>() : nullptr) {
      for (const auto& e : l->Entries) {
        if (e.CardID == card) return e.Schedule.Enabled;
      }
    }
    return std::nullopt;
  }
};

TEST_F(TimerCallsTest, ListsThisProjectsEntriesWithTheirCardsState) {
  Put("scheduler:p",
      "---\nid: scheduler:p\ndata:\n  run_status: running\n  last_run: \"2025-05-01T08:00:00Z\"\n"
      "  agent_kind: reviewer\n---\n\nx\n");
  Put("scheduler:w", "---\nid: scheduler:w\ndata:\n  workflow_template: U\n  current_instance: inst::1::U\n---\n\nx\n");
  Put("scheduler:a",
      "---\nid: scheduler:a\ndata:\n  schedule_type: agent_action\n  agent_kind: reviewer\n"
      "  workflow_template: U\n---\n\nx\n");
  Register(kProject, "scheduler:p");
  Register(kProject, "scheduler:w", false);
  Register(kProject, "scheduler:a");
  // This id and the next two have no card. An entry with an empty project is listed here too, one
  // of another project is not, which leaves the five items expected below: p, w, a, gone and
  // anyone.
  Register(kProject, "scheduler:gone");
  Register("", "scheduler:anyone");
  Register("ffffffffffffffffffffffffffffffff", "scheduler:theirs");

  // Keyed by id because the order of the reply is not under test. Looking up a missing id with []
  // would create an empty item, so the size and the absent id are checked first.
  std::map<std::string, domain::WikiTimerListItem> got;
  for (domain::WikiTimerListItem& t : Reply<domain::WikiListTimersResp>(kCallWikiListTimers, zs::Any()).Timers) {
    got[t.ID] = std::move(t);
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(got.contains("scheduler:theirs"));
  // The card names neither a schedule type nor a template, so type and mode both come out as
  // "prompt". It has no schedule block either: Enabled and the fire time come from the registered
  // entry, the run fields from the card.
  const domain::WikiTimerListItem& p = got["scheduler:p"];
  EXPECT_EQ(p.NextFireAt, ServiceNextFire("scheduler:p"));
  EXPECT_FALSE(p.NextFireAt.empty());
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.LastRunAt, "2025-05-01T08:00:00Z");
  EXPECT_EQ(p.LastStatus, "running");
  EXPECT_EQ(p.ScheduleType, "prompt");
  EXPECT_EQ(p.TaskMode, "prompt");
  EXPECT_EQ(p.AgentKind, "reviewer");
  EXPECT_EQ(p.BoundTemplate, "");
  // A card without run_status reads "idle", and a template alone, with no schedule_type, makes it
  // a "workflow" in "template" mode.
  const domain::WikiTimerListItem& w = got["scheduler:w"];
  EXPECT_FALSE(w.Enabled);
  EXPECT_EQ(w.LastStatus, "idle");
  EXPECT_EQ(w.CurrentInstance, "inst::1::U");
  EXPECT_EQ(w.ScheduleType, "workflow");
  EXPECT_EQ(w.TaskMode, "template");
  EXPECT_EQ(w.BoundTemplate, "U");
  // An agent action shows neither the agent kind nor the template, although its card has both;
  // joining the three strings checks at once that all are empty.
  const domain::WikiTimerListItem& a = got["scheduler:a"];
  EXPECT_EQ(a.ScheduleType, "agent_action");
  EXPECT_EQ(a.TaskMode + a.AgentKind + a.BoundTemplate, "");
  // Without a card the item keeps just what the service knows. LastStatus is then empty rather
  // than "idle", which is what a card that has no run state shows.
  for (std::string id : {"scheduler:gone", "scheduler:anyone"}) {
    const domain::WikiTimerListItem& g = got[id];
    EXPECT_EQ(g.NextFireAt, ServiceNextFire(id)) << id;
    EXPECT_TRUE(g.Enabled) << id;
    EXPECT_EQ(g.LastStatus + g.LastRunAt + g.CurrentInstance + g.ScheduleType, "") << id;
  }
}

TEST_F(TimerCallsTest, ToggleRewritesTheCardThenTellsTheService) {
  const std::string data_card =
      "---\nid: scheduler:d\ndata:\n  schedule:\n      cron: 0 9 * * *\n      enabled: true\n"
      "---\n\nx\n";
  Put("scheduler:d", data_card);
  Register(kProject, "scheduler:d");
  EXPECT_EQ(Err(kCallWikiToggleTimer, zs::Any(domain::WikiToggleTimerReq{"scheduler:d", false})), "ok");
  EXPECT_EQ(Card("scheduler:d").Raw,
            "---\nid: scheduler:d\ndata:\n  schedule:\n      cron: 0 9 * * *\n    enabled: false\n---\n\nx\n");
  EXPECT_EQ(ServiceEnabled("scheduler:d"), false);

  // Unknown to the service: the card is saved all the same.
  Put("scheduler:n", "---\nid: scheduler:n\n---\n\nx\n");
  // The service refuses the unregistered id after the card was written. Only the start of the
  // error is compared, as the service's own words follow it.
  const std::string err = Err(kCallWikiToggleTimer, zs::Any(domain::WikiToggleTimerReq{"scheduler:n", true}));
  EXPECT_TRUE(err.starts_with("project.wiki.toggle_timer: scheduler.set_enabled: ")) << err;
  EXPECT_EQ(Card("scheduler:n").Raw, "---\nid: scheduler:n\nschedule:\n  enabled: true\n---\n\nx\n");

  EXPECT_EQ(Err(kCallWikiToggleTimer, zs::Any(domain::WikiToggleTimerReq{"plain", true})),
            "project.wiki.toggle_timer: \"plain\" is not a scheduler card");
}

// An edit saved while the toggle waits to write is kept: the flag is set on
// the card as stored, not on the copy read before.
TEST_F(TimerCallsTest, ToggleKeepsAnEditSavedMeanwhile) {
  // The text ends in "old body\n", nine characters, which the edit below cuts off by count; the
  // two have to change together.
  const std::string text = "---\nid: scheduler:r\ndata:\n  schedule:\n    cron: 0 9 * * *\n---\n\nold body\n";
  Put("scheduler:r", text);
  Register(kProject, "scheduler:r");
  // While the test holds the title's lock, the toggle cannot write.
  std::mutex& lock = Store().LockTitle("scheduler:r");
  lock.lock();
  // Taken before the call starts, so that a read by the toggle cannot slip in uncounted.
  const std::uint64_t reads = Store().GetCount();
  auto call = booted_->app->InvokeAsCaller(nullptr, ref_, kCallWikiToggleTimer,
                                           zs::Any(domain::WikiToggleTimerReq{"scheduler:r", false}));
  // A toggle that reads before it locks has read by now; one that locks
  // first waits without reading.
  (void)wt::Eventually([&] { return Store().GetCount() > reads; }, 300ms);
  cards::CardRecord edit = cards::DecodeCard("scheduler:r", text.substr(0, text.size() - 9) + "new body\n");
  // SaveLocked fits here because this thread already holds the title's lock.
  ASSERT_TRUE(Store().SaveLocked(edit));
  // The unlock has to come before the wait for the reply: the toggle needs this lock to finish, so
  // waiting first would hang.
  lock.unlock();
  zb::Result<zs::Any> v = call->Final(wendrel::concurrency::Background());
  // kEOF is let through because it marks a call that ended without a value.
  ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  EXPECT_EQ(Card("scheduler:r").Raw,
            "---\nid: scheduler:r\ndata:\n  schedule:\n    cron: 0 9 * * *\n    enabled: false\n---\n\nnew body\n");
}

// A card counts as scheduled by its "scheduler:" prefix or its scheduler tag. A schedule block by
// itself is not enough, as the "untagged" case shows.
TEST_F(TimerCallsTest, TriggerFiresAScheduledCardAtOnce) {
  struct Case {
    std::string id;
    std::string text;
    std::string want;  // "ok", or the error
  } cases[] = {
      // Switched off: fires all the same.
      {"scheduler:off",
       "---\nid: scheduler:off\ndata:\n  executor: agent:exec\n  schedule:\n    cron: 0 9 * * *\n"
       "    enabled: false\n---\n\noff body\n",
       "ok"},
      {"tagged", "---\nid: tagged\ntags: [scheduler]\ndata:\n  executor: agent:exec\n---\n\ntagged body\n", "ok"},
      {"untagged", "---\nid: untagged\nexecutor: agent:exec\nschedule:\n  cron: 0 9 * * *\n---\n\nx\n",
       "project.wiki.trigger_timer_card: card is not scheduled"},
      // The fire's own error comes back unchanged.
      {"scheduler:wf",
       "---\nid: scheduler:wf\ndata:\n  schedule_type: workflow\n  schedule:\n    expression: every 1 "
       "hour\n---\n\nx\n",
       "project.execute_timer_card: schedule_type=workflow requires workflow_template"},
      {"", "", "project.wiki.trigger_timer_card: card id is required"},
  };
  for (const Case& c : cases) {
    if (!c.text.empty()) Put(c.id, c.text);
    EXPECT_EQ(Err(kCallWikiTriggerTimerCard, zs::Any(domain::WikiTriggerTimerCardReq{c.id})), c.want) << c.id;
  }
  // The submits are awaited, since the trigger's reply may arrive before the agent has the text.
  // Once both are in, the exact count of 2 below shows that the refused cases and the missing card
  // sent nothing.
  EXPECT_TRUE(AwaitNoted(std::string(kExec) + " chat_submit off body", 1));
  EXPECT_TRUE(AwaitNoted(std::string(kExec) + " chat_submit tagged body", 1));
  const std::string missing = Err(kCallWikiTriggerTimerCard, zs::Any(domain::WikiTriggerTimerCardReq{"nope"}));
  EXPECT_TRUE(missing.starts_with("project.wiki.trigger_timer_card: ")) << missing;
  EXPECT_EQ(world_->Count(std::string(kExec) + " chat_submit"), 2);
}

TEST_F(TimerCallsTest, RunsListEachStartedRunNewestFirstWithWhatStartedIt) {
  const std::string text =
      "---\nid: scheduler:h\ndata:\n  executor: agent:exec\n  schedule:\n    expression: every 1 "
      "minutes\n---\n\nreport\n";
  Put("scheduler:h", text);
  Put("scheduler:bad", "---\nid: scheduler:bad\ndata:\n  schedule_type: workflow\n---\n\nx\n");
  EXPECT_EQ(Fire("scheduler:h"), "ok");
  // Puts the run state back to idle by hand, as the monitor does when a run ends, so that the
  // manual trigger starts from an idle card.
  ASSERT_TRUE(SaveTimerState(Store(), "scheduler:h", {{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}}));
  // Moves the clock from 09:00:00 to 09:01:05, which tells the two runs apart by time.
  clock_->Advance(65s);
  EXPECT_EQ(Err(kCallWikiTriggerTimerCard, zs::Any(domain::WikiTriggerTimerCardReq{"scheduler:h"})), "ok");
  // Refused before a run began: nothing to list.
  EXPECT_NE(Err(kCallWikiTriggerTimerCard, zs::Any(domain::WikiTriggerTimerCardReq{"scheduler:bad"})), "ok");

  const WikiTimerRunsResp got = Reply<WikiTimerRunsResp>(kCallWikiTimerRuns, zs::Any(WikiTimerRunsReq{"scheduler:h"}));
  EXPECT_EQ(got.ID, "scheduler:h");
  ASSERT_EQ(got.Runs.size(), 2u);
  EXPECT_EQ(got.Runs[0].At, "2025-06-01T09:01:05Z");
  EXPECT_EQ(got.Runs[0].Trigger, kTriggerManual);
  EXPECT_EQ(got.Runs[0].Outcome, kRunStarted);
  EXPECT_EQ(got.Runs[1].At, "2025-06-01T09:00:00Z");
  EXPECT_EQ(got.Runs[1].Trigger, kTriggerSchedule);
  // A card that exists but never began a run gives an empty list, not an error; an empty or
  // unknown id is an error, as the checks below show.
  EXPECT_TRUE(Reply<WikiTimerRunsResp>(kCallWikiTimerRuns, zs::Any(WikiTimerRunsReq{"scheduler:bad"})).Runs.empty());
  // The card's body and schedule are as they were.
  EXPECT_EQ(Card("scheduler:h").Body, "report");
  EXPECT_EQ(Err(kCallWikiTimerRuns, zs::Any(WikiTimerRunsReq{""})), "project.wiki.timer_runs: card id is required");
  EXPECT_TRUE(Err(kCallWikiTimerRuns, zs::Any(WikiTimerRunsReq{"nope"})).starts_with("project.wiki.timer_runs: "));
}

// The history keeps the newest runs only.
TEST_F(TimerCallsTest, RunsKeepTheNewestTwenty) {
  Put("scheduler:n", "---\nid: scheduler:n\ndata:\n  executor: agent:exec\n---\n\nreport\n");
  // One fire a second from 09:00:00 puts the 22 runs at :00 to :21. Keeping twenty drops :00 and
  // :01, so the oldest run left is the one at :02.
  for (int i = 0; i < 22; ++i) {
    ASSERT_TRUE(SaveTimerState(Store(), "scheduler:n", {{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}}));
    EXPECT_EQ(Fire("scheduler:n"), "ok");
    clock_->Advance(1s);
  }
  const WikiTimerRunsResp got = Reply<WikiTimerRunsResp>(kCallWikiTimerRuns, zs::Any(WikiTimerRunsReq{"scheduler:n"}));
  ASSERT_EQ(got.Runs.size(), kRunHistoryLimit);
  EXPECT_EQ(got.Runs.front().At, "2025-06-01T09:00:21Z");
  EXPECT_EQ(got.Runs.back().At, "2025-06-01T09:00:02Z");
}

}  // namespace

}  // namespace quillnest::project::testing

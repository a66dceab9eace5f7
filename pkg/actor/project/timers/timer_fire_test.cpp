// Firing scheduled cards through the real project actor: the branch choice,
// the executor run, workflow instances, agent actions and agent tasks, one
// fire of a card at a time, and a burst of due cards from the real
// scheduler.
#include <mutex>

#include "pkg/actor/project/schedule/timer_fields.h"
#include "pkg/actor/project/testing/timer_fire_fixture.h"

namespace quillnest::project::testing {

namespace {

using namespace std::chrono_literals;

// The reading that `last_run` is compared with. A test that uses it must not move `clock_` before
// its fire, or the stamp no longer matches.
constexpr std::string_view kNow = "2025-06-01T09:00:00Z";
// A `data` entry for Sched: the two spaces put it under `data:`, the single quotes keep the JSON
// one string value, and the closing newline is needed because Sched writes the `---` straight
// after the data.
const std::string kPause = R"(  agent_actions: '[{"action":"pause","target":"agent:team-t"}]')"
                           "\n";

// Builds a card's whole text. `data` must be empty or consist of indented lines that each end in a
// newline; without the last newline the closing `---` would join the final value and the front
// matter would not end. The tests also compare a stored card's Raw with this text, so its layout
// counts to the byte.
std::string Sched(std::string_view id, std::string_view data, std::string_view body = "do the thing") {
  return fmt::format("---\nid: {}\ntype: scheduler\ndata:\n{}---\n\n{}\n", id, data, body);
}

// The prompt a workflow fire submits to its executor, with the instance's title filled in. It has
// to change together with the text the fire sends.
std::string Kickoff(std::string_view instance) {
  return fmt::format("开始执行 workflow 地图 \"{}\"：读取 frontier，编排并推进任务卡片。", instance);
}

// Runs on decoded cards alone, with no actor. The table shows the precedence: for a task a
// template wins over a bind mode, and a blank body turns an ephemeral task into a plain fire,
// while a prompt with a bind mode goes to an agent even when its body is empty. An unknown bind
// mode such as "sticky" makes a task or prompt plain, but an agent_task keeps its branch, and the
// fire itself refuses the mode later.
TEST(TimerFireBranchTest, FollowsTheScheduleTypeTemplateBodyAndBindMode) {
  struct Case {
    std::string data;
    std::string body;
    // Looked at only when `want_err` is empty; the failing rows fill it with kPlain merely to
    // reach the next member.
    FireBranch want;
    std::string want_err;  // set: the choice fails
  } cases[] = {
      {"", "x", FireBranch::kPlain, ""},
      {"  workflow_template: T\n", "x", FireBranch::kWorkflow, ""},
      {"  schedule_type: task\n  workflow_template: T\n  bind_mode: bound\n", "x", FireBranch::kWorkflow, ""},
      {"  schedule_type: task\n  bind_mode: bound\n", "x", FireBranch::kAgentTask, ""},
      {"  schedule_type: task\n  bind_mode: ephemeral\n", "  ", FireBranch::kPlain, ""},
      {"  schedule_type: task\n  bind_mode: sticky\n", "x", FireBranch::kPlain, ""},
      {"  schedule_type: prompt\n  bind_mode: ephemeral\n", "", FireBranch::kAgentTask, ""},
      {"  schedule_type: prompt\n  bind_mode: sticky\n", "x", FireBranch::kPlain, ""},
      {"  schedule_type: workflow\n", "x", FireBranch::kPlain, "schedule_type=workflow requires workflow_template"},
      {"  schedule_type: agent_task\n  bind_mode: sticky\n", "x", FireBranch::kAgentTask, ""},
      {"  schedule_type: agent_action\n", "x", FireBranch::kAgentAction, ""},
      {"  schedule_type: cron\n", "x", FireBranch::kPlain,
       "schedule_type \"cron\" must be task, workflow, prompt, agent_action, or agent_task"},
  };
  for (const Case& c : cases) {
    zb::Result<FireChoice> got =
        TimerFireBranch(cards::DecodeCard("scheduler:b", Sched("scheduler:b", c.data, c.body)));
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got) << c.data;
      EXPECT_EQ(got.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << c.data << got.error().Text();
    EXPECT_EQ(got->branch, c.want) << c.data;
    // The template travels with the workflow branch alone: "T" there, and empty for the other
    // branches.
    EXPECT_EQ(got->template_id, c.want == FireBranch::kWorkflow ? "T" : "") << c.data;
  }
}

// Adds three registered agents and the workflow template U to the base fixture. Cards name the
// agent "team#t" as `agent:team-t`, so the tests also go through that change of spelling.
class FireTest : public TimerFireTest {
 protected:
  // The order matters: the agent records have to be in place before StartAgents, and the log is
  // cleared after it, so that a test can compare the whole log with just what its own fires
  // caused.
  void SetUp() override {
    TimerFireTest::SetUp();
    world_->agents = {AgentRecord("exec", kExec), AgentRecord("team#t", kTarget), AgentRecord("stuck", kRefused)};
    // Calls to pause or resume this agent are answered with an error, which the resume row of the
    // agent action test relies on.
    world_->refuse_pause = std::string(kRefused);
    StartAgents();
    world_->Clear();
    // A template of one task.
    Put("U", "---\nid: U\ntype: workflow\ndata:\n  template: true\n  scope:\n    include: [u1]\n---\n\n# U\n");
    Put("u1", "---\nid: u1\ntype: task\nparent: U\n---\n\nu\n");
  }
  // Titles of the instances made from template U, told by the `inst::` prefix and the `::U`
  // suffix. The template itself and a card put in by hand as "old" are not counted. A listing that
  // fails counts as no instances.
  std::vector<std::string> Instances() {
    std::vector<std::string> out;
    zb::Result<std::vector<cards::CardRecord>> all = Store().List();
    if (!all) return out;
    for (const cards::CardRecord& c : *all) {
      if (c.Title.starts_with("inst::") && c.Title.ends_with("::U")) out.push_back(c.Title);
    }
    return out;
  }
};

// Each row is refused before a run begins, so neither run state nor history may appear on the
// card. The ghost executor row also carries a pause action: the executor is checked first, so that
// pause must not reach its target.
TEST_F(FireTest, RefusedFiresWriteNothingAndCallNoAgent) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"  schedule_type: task\n  workflow_template: U\n", "project.execute_timer_card: card Data missing 'executor'"},
      {"  schedule_type: agent_task\n  bind_mode: sticky\n",
       "project.execute_timer_card: bind_mode \"sticky\" must be bound or ephemeral"},
      {"  schedule_type: agent_task\n",
       "project.execute_timer_card: agent_task card \"scheduler:r\" must declare data.bind_mode"},
      {"  schedule_type: workflow\n", "project.execute_timer_card: schedule_type=workflow requires workflow_template"},
      {"  schedule_type: agent_action\n  agent_action: stop\n  target_agent: agent:team-t\n",
       "project.execute_timer_card: agent_action \"stop\" must be pause or resume"},
      {"  executor: agent:ghost\n" + kPause,
       "project.execute_timer_card: executor agent agent:ghost is not registered in this project — create it first "
       "or bind an existing agent: executor agent \"agent:ghost\" not found in project agents"},
  };
  for (const Case& c : cases) {
    const std::string text = Sched("scheduler:r", c.data);
    Put("scheduler:r", text);
    EXPECT_EQ(Fire("scheduler:r"), c.want);
    // Comparing the raw text catches any added key, not only the ones a test would think to name.
    EXPECT_EQ(Card("scheduler:r").Raw, text);
  }
  // The log is not cleared between rows, so this one check covers all six fires.
  EXPECT_EQ(world_->Log(), std::vector<std::string>{});
  EXPECT_TRUE(Instances().empty());
}

// Of the five stored states only "running" and "pending_review" hold a new fire back; an absent
// state, "idle" and "failed" let it run. A skipped fire still answers "ok", so the skip shows only
// in the log and in the untouched card.
TEST_F(FireTest, APromptRunsOnItsExecutorUnlessThePreviousRunIsActive) {
  for (std::string status : {"", "idle", "failed", "running", "pending_review"}) {
    world_->Clear();
    const bool active = status == "running" || status == "pending_review";
    // An empty status leaves the key out altogether, which is how a card that has not fired yet
    // looks.
    const std::string data = "  executor: agent:exec\n  reviewer: agent:rev\n" + kPause +
                             (status.empty() ? "" : "  run_status: " + status + "\n");
    Put("scheduler:p", Sched("scheduler:p", data, "write the report"));
    ASSERT_EQ(Fire("scheduler:p"), "ok") << status;
    if (active) {
      EXPECT_TRUE(logged_->Await("project: timer fire skipped (previous run still active) card=scheduler:p"));
      EXPECT_EQ(Card("scheduler:p").Raw, Sched("scheduler:p", data, "write the report")) << status;
      EXPECT_EQ(world_->Log(), std::vector<std::string>{}) << status;
      continue;
    }
    EXPECT_EQ(Data("scheduler:p", "run_status"), "running") << status;
    EXPECT_EQ(Data("scheduler:p", "last_run"), kNow);
    EXPECT_EQ(Data("scheduler:p", "executor_ref"), "agent:exec");
    EXPECT_EQ(Data("scheduler:p", "reviewer_ref"), "agent:rev");
    // The actions ran after the run started, and left its state alone.
    EXPECT_EQ(Data("scheduler:p", "run_count"), "");
    // The fire returns without waiting for the executor's work, so the submitted prompt is awaited
    // and not read from the log at once.
    ASSERT_TRUE(AwaitNoted(std::string(kExec) + " chat_submit write the report", 1)) << status;
    EXPECT_EQ(world_->Count(fmt::format("ws workspace.agent_pause {0} {0}", kTarget)), 1) << status;
  }
}

// Two rounds over the same card. The second finds the first round's instance done, makes another
// one and counts `run_count` from 1 up to 2, while the executor is not loaded anew.
TEST_F(FireTest, AWorkflowFireStartsANewInstanceOnTheRunningExecutor) {
  Put("scheduler:w", Sched("scheduler:w", "  workflow_template: U\n  executor: agent:exec\n"));
  // The executor runs already; each fire uses it as it is.
  for (int n = 1; n <= 2; ++n) {
    // Without this the first round's notes would already satisfy the second round's waits.
    world_->Clear();
    ASSERT_EQ(Fire("scheduler:w"), "ok") << n;
    // The title is read back from the card because it depends on the clock and cannot be spelled
    // out beforehand.
    const std::string inst = Data("scheduler:w", "current_instance");
    ASSERT_TRUE(inst.starts_with("inst::") && inst.ends_with("::U")) << inst;
    EXPECT_TRUE(Exists(inst));
    EXPECT_EQ(Data("scheduler:w", "run_count"), std::to_string(n));
    EXPECT_EQ(Data("scheduler:w", "run_status"), "running");
    EXPECT_EQ(Data("scheduler:w", "executor_ref"), "agent:exec");
    ASSERT_TRUE(AwaitNoted(std::string(kExec) + " chat_submit " + Kickoff(inst), 1));
    ASSERT_TRUE(AwaitNoted(fmt::format("ws agent_loaded exec {}", kExec), 1));
    ASSERT_TRUE(AwaitNoted(std::string(kExec) + " workflow_start " + inst, 1));
    // Done, so the next fire goes on; a new instant names a new instance.
    Put(inst, "---\nid: " + inst + "\ntype: workflow\nstatus: done\n---\n\n# i\n");
    clock_->Advance(1s);
  }
  EXPECT_EQ(Instances().size(), 2u);
}

// What happens to the previous instance depends on both the card and the instance. A running card
// with an unfinished instance refuses the fire and leaves both alone; a running card whose
// instance is done just goes on; a failed card whose instance still reads "doing" has that
// instance marked failed first, and then gets a new one.
TEST_F(FireTest, AWorkflowFireWindsUpOrRespectsThePreviousInstance) {
  struct Case {
    std::string run_status;
    std::string old_status;
    std::string want_err;
    std::string want_old;  // the previous instance's status afterwards
  } cases[] = {
      {"running", "doing", "project.execute_timer_card: instance \"old\" is still running", "doing"},
      {"running", "done", "", "done"},
      {"failed", "doing", "", "failed"},
  };
  for (const Case& c : cases) {
    // Each row needs its own instant, since an instance made at the same one would not get a new
    // title.
    clock_->Advance(1s);
    Put("old", "---\nid: old\ntype: workflow\nstatus: " + c.old_status + "\n---\n\n# old\n");
    const std::string data =
        "  workflow_template: U\n  executor: agent:exec\n  run_status: " + c.run_status + "\n  current_instance: old\n";
    Put("scheduler:w", Sched("scheduler:w", data));
    // Instances of earlier rows stay in the store, so only the growth is checked: one more after a
    // good fire, none after a refused one.
    const std::size_t before = Instances().size();
    EXPECT_EQ(Fire("scheduler:w"), c.want_err.empty() ? "ok" : c.want_err);
    EXPECT_EQ(Card("old").Status, c.want_old) << c.run_status << " " << c.old_status;
    EXPECT_EQ(Instances().size(), before + (c.want_err.empty() ? 1 : 0));
    // Both sides are booleans: the card must still name "old" exactly when the fire was refused.
    EXPECT_EQ(Data("scheduler:w", "current_instance") == "old", !c.want_err.empty());
  }
}

// An executor that is named but cannot be found is a failed start, unlike a missing `executor`
// key, which writes nothing. The card gets `run_status` "failed" but keeps `current_instance`, as
// no instance was made to replace "old". The two references cover the `agent:` name and the bare
// actor id, whose errors read differently.
TEST_F(FireTest, AWorkflowFireWithoutItsExecutorRecordsTheFailureAndMakesNoInstance) {
  for (std::string ref : {"agent:ghost", "f0000000000000000000000000000009"}) {
    Put("scheduler:w",
        Sched("scheduler:w", "  workflow_template: U\n  executor: " + ref + "\n  current_instance: old\n"));
    const std::string want =
        ref.starts_with("agent:")
            ? "project.execute_timer_card: executor agent \"agent:ghost\" not found"
            : "project.execute_timer_card: executor agent \"" + ref + "\" not found in project agents";
    EXPECT_EQ(Fire("scheduler:w"), want);
    EXPECT_EQ(Data("scheduler:w", "run_status"), "failed");
    EXPECT_EQ(Data("scheduler:w", "current_instance"), "old");
    EXPECT_TRUE(Instances().empty());
  }
  EXPECT_EQ(world_->Log(), std::vector<std::string>{});
}

// These cards start with `run_status` "running" and `run_count` 4: the running state does not hold
// an action card back, and a good pause leaves "idle" and 5. A failed action leaves the card's
// text as it was, count included.
TEST_F(FireTest, AnAgentActionCardPausesOrResumesItsTarget) {
  struct Case {
    std::string action;
    std::string target;
    std::string want_err;
    std::string want_note;
  } cases[] = {
      {"pause", "agent:team-t", "", fmt::format("ws workspace.agent_pause {0} {0}", kTarget)},
      {"resume", "agent:stuck",
       "project.execute_timer_card: workspace.agent_resume: wendrel.handler.error: agent is busy",
       fmt::format("ws workspace.agent_resume {0} {0}", kRefused)},
      {"pause", "agent:nobody", "project.execute_timer_card: target agent \"agent:nobody\" not found", ""},
  };
  for (const Case& c : cases) {
    world_->Clear();
    const std::string text =
        Sched("scheduler:a", "  schedule_type: agent_action\n  agent_action: " + c.action +
                                 "\n  target_agent: " + c.target + "\n  run_count: 4\n  run_status: running\n");
    Put("scheduler:a", text);
    const std::string got = Fire("scheduler:a");
    // Checked before the error rows part ways, because the refused resume does reach the workspace
    // and is logged, whereas an unknown target stops the fire before any call.
    EXPECT_EQ(world_->Log(), c.want_note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_note});
    if (!c.want_err.empty()) {
      EXPECT_EQ(got, c.want_err);
      EXPECT_EQ(Card("scheduler:a").Raw, text);
      continue;
    }
    EXPECT_EQ(got, "ok");
    EXPECT_EQ(Data("scheduler:a", "run_status"), "idle");
    EXPECT_EQ(Data("scheduler:a", "run_count"), "5");
    EXPECT_EQ(Data("scheduler:a", "last_run"), kNow);
  }
}

// With a blank body there is nothing to prompt, so the card needs no executor. Its actions are the
// whole run, and the card ends "idle" at once with a count of 1, the absent count being read as 0.
TEST_F(FireTest, ATaskCardOfActionsOnlyStartsNoAgent) {
  Put("scheduler:t", Sched("scheduler:t", "  schedule_type: task\n" + kPause, "  "));
  ASSERT_EQ(Fire("scheduler:t"), "ok");
  EXPECT_EQ(world_->Log(), std::vector<std::string>{fmt::format("ws workspace.agent_pause {0} {0}", kTarget)});
  EXPECT_EQ(Data("scheduler:t", "run_status"), "idle");
  EXPECT_EQ(Data("scheduler:t", "run_count"), "1");
  EXPECT_EQ(Data("scheduler:t", "last_run"), kNow);
}

// The bound agent "gone" is not registered, so the fire spawns a replacement, writes its name into
// the card and prompts it. The one spawn counted at the end shows that the second fire reused it.
TEST_F(FireTest, ABoundCardWhoseAgentWentIsRebound) {
  Put("scheduler:b", Sched("scheduler:b", "  schedule_type: agent_task\n  bind_mode: bound\n  bound_agent: gone\n"));
  ASSERT_EQ(Fire("scheduler:b"), "ok");
  EXPECT_EQ(Data("scheduler:b", "bound_agent"), "sched1");
  EXPECT_EQ(Data("scheduler:b", "run_status"), "running");
  // The actor id given to the first spawned agent: "c" and the number padded with zeros to 31
  // digits, 32 characters in all.
  const std::string actor = fmt::format("c{:031}", 1);
  EXPECT_EQ(Data("scheduler:b", "executor_ref"), actor);
  ASSERT_TRUE(AwaitNoted(actor + " chat_submit do the thing", 1));
  // The next fire after the run keeps the agent.
  ASSERT_TRUE(SaveTimerState(Store(), "scheduler:b", {{"run_status", "idle"}}));
  ASSERT_EQ(Fire("scheduler:b"), "ok");
  EXPECT_EQ(Data("scheduler:b", "bound_agent"), "sched1");
  EXPECT_TRUE(AwaitNoted(actor + " chat_submit do the thing", 2));
  EXPECT_EQ(world_->Count("ws spawn_scheduler"), 1);
}

// The rebind is written over the card as stored: an edit saved while the
// fire registered its new agent is kept.
TEST_F(FireTest, ARebindKeepsAnEditSavedMeanwhile) {
  const std::string text = Sched("scheduler:b", "  schedule_type: agent_task\n  bind_mode: bound\n", "old body");
  Put("scheduler:b", text);
  // Held from before the fire until the edit is saved. The fire can read the card and spawn its
  // agent, but its own write has to wait here, which places the edit exactly between that read and
  // that write.
  std::mutex& lock = Store().LockTitle("scheduler:b");
  lock.lock();
  const zs::Any req(domain::ProjectExecuteTimerCardReq{"scheduler:b", std::string(kProject)});
  // Invoked directly and not through Fire, because the test must go on while the call is blocked
  // on the lock.
  auto fire = booted_->app->InvokeAsCaller(nullptr, ref_, kCallExecuteTimerCard, req);
  // The fire has read the card and made its agent; its write waits.
  ASSERT_TRUE(AwaitNoted("ws spawn_scheduler sched1", 1));
  cards::CardRecord edit = cards::DecodeCard("scheduler:b", Sched("scheduler:b",
                                                                  "  schedule_type: agent_task\n"
                                                                  "  bind_mode: bound\n",
                                                                  "new body"));
  // The test already holds this title's lock, so it saves through the call meant for a holder. The
  // edit has no `bound_agent`; the fire must add it over the new body.
  ASSERT_TRUE(Store().SaveLocked(edit));
  lock.unlock();
  zb::Result<zs::Any> v = fire->Final(wendrel::concurrency::Background());
  // A call that ends without a value reports kEOF, which counts as success here.
  ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  EXPECT_EQ(Card("scheduler:b").Body, "new body");
  EXPECT_EQ(Data("scheduler:b", "bound_agent"), "sched1");
  EXPECT_EQ(Data("scheduler:b", "run_status"), "running");
}

// The first fire runs on sched1 and the second on sched2: the agent named in `last_run_agent` is a
// record of the run and is not reused.
TEST_F(FireTest, EachEphemeralFireUsesAFreshAgent) {
  Put("scheduler:e", Sched("scheduler:e", "  schedule_type: agent_task\n  bind_mode: ephemeral\n"));
  for (int n = 1; n <= 2; ++n) {
    ASSERT_EQ(Fire("scheduler:e"), "ok");
    EXPECT_EQ(Data("scheduler:e", "last_run_agent"), fmt::format("sched{}", n));
    ASSERT_TRUE(AwaitNoted(fmt::format("c{:031} chat_submit do the thing", n), 1));
    // Nothing here ends the run, so the state is set back by hand; otherwise the next fire would
    // be skipped as still active.
    ASSERT_TRUE(SaveTimerState(Store(), "scheduler:e", {{"run_status", "idle"}}));
  }
  EXPECT_EQ(world_->Count("ws spawn_scheduler"), 2);
}

// The stored state still reads "idle" while the first fire looks its
// executor up: the second fire is turned away by the fire in flight.
TEST_F(FireTest, AFireMeetingAnotherOfTheSameCardIsSkipped) {
  Put("scheduler:p", Sched("scheduler:p", "  executor: agent:exec\n  schedule:\n    cron: 0 9 * * *\n"));
  // Holds the first fire inside the agent listing, that is, while it looks its executor up and
  // before it has written "running".
  auto gate = std::make_shared<wendrel::concurrency::testing::Gate>();
  gate->Close();
  {
    std::lock_guard lk(world_->mu);
    world_->list_gate = gate;
  }
  const zs::Any req(domain::ProjectExecuteTimerCardReq{"scheduler:p", std::string(kProject)});
  auto first = booted_->app->InvokeAsCaller(nullptr, ref_, kCallExecuteTimerCard, req);
  // The second call may go out only once the first is known to be inside the lookup; otherwise
  // either of them could turn out to be the one that runs.
  ASSERT_TRUE(gate->AwaitEntered(1));
  // Sent through the manual trigger on purpose: a scheduler fire and a manual one have to share
  // the same guard.
  auto second = booted_->app->InvokeAsCaller(nullptr, ref_, "project.wiki_trigger_timer_card",
                                             zs::Any(domain::WikiTriggerTimerCardReq{"scheduler:p"}));
  // Awaited before the gate opens. Once it is open the first fire could store "running", and the
  // second might be skipped for that stored state without the in-flight guard being tried.
  EXPECT_TRUE(logged_->Await("project: timer fire skipped (previous run still active) card=scheduler:p"));
  gate->Open();
  for (auto* call : {&first, &second}) {
    zb::Result<zs::Any> v = (*call)->Final(wendrel::concurrency::Background());
    EXPECT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  }
  ASSERT_TRUE(AwaitNoted(std::string(kExec) + " chat_submit", 1));
  EXPECT_EQ(world_->Count(std::string(kExec) + " chat_submit"), 1);
  EXPECT_EQ(Data("scheduler:p", "run_status"), "running");
}

// Far more cards come due at once than a lane queues: each one fires.
TEST_F(FireTest, ABurstOfDueCardsFromTheSchedulerFiresEveryCard) {
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i) {
    const std::string id = fmt::format("scheduler:c{}", i);
    // The body ends in a full stop so that a search for one card's prompt stays exact:
    // "scheduler:c1." does not match the prompt of card 10, which "scheduler:c1" would.
    Put(id, Sched(id, "  executor: agent:exec\n  schedule:\n    expression: every 1 minute\n", id + "."));
    domain::SchedulerRegisterReq reg{
        std::string(kProject), id, {.Cron = "", .Expression = "every 1 minute", .Timezone = "", .Enabled = true}};
    ASSERT_EQ(Err("scheduler.register", zs::Any(reg), scheduler_), "ok") << i;
  }
  // One second past the one minute interval, so that all the cards come due in a single step.
  clock_->Advance(61s);
  // The scheduler's posts to itself wait on the same fake clock: it is
  // moved on a little at each look.
  EXPECT_TRUE(wt::Eventually([&] {
    clock_->Advance(1ms);
    return world_->Count(std::string(kExec) + " chat_submit scheduler:c") >= kBurst;
  })) << world_->Count(std::string(kExec) + " chat_submit")
      << " of " << kBurst << "\n"
      << fmt::format("{}", fmt::join(logged_->Lines(), "\n"));
  // The first, a middle and the last card (0, 150 and 299) stand for the rest; each must have been
  // prompted exactly once, which the total above, being a lower bound, does not show.
  for (int i : {0, kBurst / 2, kBurst - 1}) {
    EXPECT_EQ(Data(fmt::format("scheduler:c{}", i), "run_status"), "running") << i;
    EXPECT_EQ(world_->Count(fmt::format("{} chat_submit scheduler:c{}.", kExec, i)), 1);
  }
}

}  // namespace

}  // namespace quillnest::project::testing

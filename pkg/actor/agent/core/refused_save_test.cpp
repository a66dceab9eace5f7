// The agent over a store that refuses to save: each change it refuses fails
// its call and is taken back, in a running container with a fake workspace
// and plug-in host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/api.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/start_container.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/unsaved.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/app.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace start_test {

// The requests of "goal_submit" and "plan_submit", as a caller writes them.
struct GoalSubmitReq {
  std::string InterpretedGoal;
};
ZARVO_RECORD(GoalSubmitReq, "agentstarttest",
             ZARVO_FIELD(InterpretedGoal, "InterpretedGoal", R"(json:"InterpretedGoal")"));
struct PlanSubmitReq {
  std::string Title;
  std::string Body;
};
ZARVO_RECORD(PlanSubmitReq, "agentstarttest", ZARVO_FIELD(Title, "Title", R"(json:"Title")"),
             ZARVO_FIELD(Body, "Body", R"(json:"Body")"));
struct ResumeFromReviewReq {
  std::string Feedback;
};
ZARVO_RECORD(ResumeFromReviewReq, "agentstarttest", ZARVO_FIELD(Feedback, "Feedback", R"(json:"Feedback")"));

// Spawns the agent on `c` over a store that refuses every save while the
// flag it answers is set, failing with `reason`; once set, the first
// `pass_first` saves still go through.
std::shared_ptr<std::atomic<bool>> SpawnOverRefusingStore(Container& c, const TempDir& dir, std::string_view reason,
                                                          int pass_first = 0) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  Actor::Config cfg = AgentConfig(dir);
  cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(reason), pass_first);
  c.Spawn(cfg);
  return refuse;
}

// Gives `rec` a completed user turn "user-turn-a" and, as its head, the
// assistant's turn "turn-b" paused by the user. REQUIRES: the session lock.
void PutAskedAndPausedTurns(session::SessionRecord& rec) {
  domain::Turn asked;
  asked.ID = "user-turn-a";
  asked.Role = "user";
  asked.State = "completed";
  domain::Turn paused;
  paused.ID = "turn-b";
  paused.Role = "assistant";
  paused.State = "paused";
  paused.PauseReason = "user";
  rec.Turns().Turns = {asked, paused};
  rec.Turns().ActiveHead = 1;
}

// Makes `call` while the store refuses: it fails with the refused-save text
// of `prefix` and the store's `reason`.
void ExpectRefused(Container& c, std::atomic<bool>& refuse, std::string_view call, const zs::Any& payload,
                   std::string_view prefix, std::string_view reason) {
  refuse.store(true);
  zb::Result<zs::Any> got = c.Call<zs::Any>(call, payload);
  refuse.store(false);
  ASSERT_FALSE(got) << call;
  EXPECT_NE(got.error().Text().find(fmt::format(fmt::runtime(kFmtChangeNotSaved), prefix, reason)), std::string::npos)
      << got.error().Text();
}

// While the store refuses to save, each call that changes the agent's mode,
// title, goal or plan (a reviewed goal sent back to work included) fails with the store's error and leaves the agent as
// the store holds it.
TEST(AgentContainerTest, AChangeTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kDiskFull = "write agent document: No space left on device";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kDiskFull);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::SessionGoal goal;
    goal.Condition = "the tests pass";
    goal.Status = std::string(goalrules::kStatusReadyForReview);
    goal.TurnCount = 3;
    s.Record().Raw().Goal = goal;
    domain::AgentComponentMount plan_skill;
    plan_skill.CardID = std::string(goalrules::kPlanModuleSkill);
    plan_skill.Enabled = true;
    s.Document().component_mounts.push_back(plan_skill);
  }
  // Mode, title, goal, plan status and pending approval.
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const session::DocumentState& doc = s.Document();
    const domain::SessionGoal& goal = *s.Record().Raw().Goal;
    return fmt::format("{}/{}/{}/{}/{}/{}/{}/{}", doc.permission_mode, doc.permission_mode_override, doc.title,
                       goal.InterpretedGoal, goal.Status, goal.TurnCount, doc.plan.Status, doc.plan_approval_pending);
  };
  const std::string before = state();
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
  } cases[] = {
      {"permission_mode_set", zs::Any(SetPermissionModeReq{"yolo"}), kPrefixPermissionModeSet},
      {"title_set", zs::Any(SetTitleReq{"a title"}), kPrefixTitleSet},
      {"goal_submit", zs::Any(GoalSubmitReq{"all tests green"}), kPrefixGoalSubmit},
      {"plan_submit", zs::Any(PlanSubmitReq{"The plan", "1. do it"}), kPrefixPlanSubmit},
      {"internal_resume_from_review", zs::Any(ResumeFromReviewReq{"needs a test"}), kPrefixResumeFromReview},
  };
  for (const auto& k : cases) {
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kDiskFull));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// A reviewed goal sent back to work whose new turn the store refuses to
// save fails its call: the turn is withdrawn and not run, and the goal stays
// back at work, as the save before stored it.
TEST(AgentContainerTest, AReviewedGoalWhoseNewTurnTheStoreRefusesRunsNothing) {
  constexpr std::string_view kDiskFull = "write agent document: No space left on device";
  TempDir dir;
  Container c(dir);
  // The goal's return to work is saved; the disk is full by its new turn.
  auto refuse = SpawnOverRefusingStore(c, dir, kDiskFull, 1);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::SessionGoal goal;
    goal.Condition = "the tests pass";
    goal.Status = std::string(goalrules::kStatusReadyForReview);
    goal.TurnCount = 3;
    s.Record().Raw().Goal = goal;
  }
  const auto turns = [&] {
    std::lock_guard lock(s.Mutex());
    const auto& t = std::as_const(s.Record()).Turns();
    return fmt::format("turns {} head {} steps {} starting {}", t.Turns.size(), t.ActiveHead, s.Record().Steps().size(),
                       s.Record().Status().StartingTurn);
  };
  const std::string before = turns();
  refuse->store(true);
  zb::Result<zs::Any> got =
      c.Call<zs::Any>("internal_resume_from_review", zs::Any(ResumeFromReviewReq{"needs a test"}));
  refuse->store(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixResumeFromReview, kDiskFull));
  EXPECT_EQ(turns(), before);
  std::lock_guard lock(s.Mutex());
  EXPECT_EQ(s.Record().Raw().Goal->Status, goalrules::kStatusActive);
}

// While the store refuses to save, resuming a paused turn fails its call
// with the store's error: the turn stays paused, as stored, and nothing runs.
TEST(AgentContainerTest, AResumeTheStoreRefusesFailsItsCallAndLeavesTheTurnPaused) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    PutAskedAndPausedTurns(s.Record());
    s.Record().Status().State = "paused";
    s.Record().Status().PauseKind = "user";
  }
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const auto& t = std::as_const(s.Record()).Turns();
    return fmt::format("{} {} | status {}/{} turn {} | active {}", t.Turns[1].State, t.Turns[1].Revision,
                       s.Record().Status().State, s.Record().Status().PauseKind, s.Record().Status().TurnID,
                       c.Agent()->GetActiveTurnRef());
  };
  const std::string before = state();
  const struct {
    std::string_view call;
    zs::Any payload;
  } cases[] = {{"turn_resume", zs::Any()}, {"agent_resume", zs::Any(domain::AgentResumeReq{})}};
  for (const auto& k : cases) {
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, kPrefixTurnResume, kReadOnly));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// While the store refuses to save, a goal assigned by a service, an answer
// given after a restart, a history change (an import, an undo) or a setting
// fails its call with the store's error and leaves the agent as the store
// holds it.
TEST(AgentContainerTest, AGoalAnswerHistoryOrSettingTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::SessionGoal goal;
    goal.Condition = "the tests pass";
    goal.InterpretedGoal = "all tests green";
    s.Record().Raw().Goal = goal;
    domain::Turn asked;
    asked.ID = "user-turn-a";
    asked.Role = "user";
    asked.State = "completed";
    domain::Turn answered;
    answered.ID = "turn-b";
    answered.Role = "assistant";
    answered.State = "completed";
    s.Record().Turns().Turns = {asked, answered};
    s.Record().Turns().ActiveHead = 1;
    domain::AgentComponentMount plan_skill;
    plan_skill.CardID = std::string(goalrules::kPlanModuleSkill);
    plan_skill.Enabled = true;
    s.Document().component_mounts.push_back(plan_skill);
    s.Document().plan.Status = std::string(goalrules::kPlanPendingApproval);
    s.Document().plan.RequestID = "plan-1";
    s.Document().plan_approval_pending = true;
  }
  c.Agent()->Mounted().PublishLists();
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const session::DocumentState& doc = s.Document();
    const domain::RawSession& raw = s.Record().Raw();
    const auto& turns = std::as_const(s.Record()).Turns();
    std::string goal = raw.Goal ? fmt::format("{}/{}/{}", raw.Goal->Condition, raw.Goal->Confirmed, raw.Goal->Status)
                                : std::string("none");
    std::string pending = doc.pending_interaction ? doc.pending_interaction->Type : std::string("none");
    return fmt::format(
        "goal {} | title {} | thinking {} | turns {} head {} steps {} | plan {} {} | asked {} | mounts {}", goal,
        doc.title, doc.thinking_registry.size(), turns.Turns.size(), turns.ActiveHead, s.Record().Steps().size(),
        doc.plan.Status, doc.plan_approval_pending, pending, doc.component_mounts.size());
  };
  const auto ask = [&](std::string type, std::string request_id) {
    return [&s, type, request_id] {
      std::lock_guard lock(s.Mutex());
      s.Document().pending_interaction = session::PendingInteraction{"", "q-" + request_id, request_id, type, {}};
    };
  };
  domain::AgentInternalAssignGoalReq assign;
  assign.Condition = "the build is green";
  domain::SetThinkingLevelReq thinking;
  thinking.Unit = domain::ModelUnit{"m1", "p1", ""};
  thinking.Level = domain::ThinkingLevel{"effort", "high", 0};
  domain::AgentConfigureReq configure;
  configure.Title = "configured";
  domain::AgentSessionImportReq import;
  domain::Turn imported;
  imported.ID = "user-turn-9";
  imported.Role = "user";
  imported.State = "completed";
  import.Session.Turns = {imported};
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
    std::function<void()> prime;
  } cases[] = {
      {"internal_assign_goal", zs::Any(assign), kPrefixAssignGoal, {}},
      {"thinking_set_level", zs::Any(thinking), kPrefixThinkingSetLevel, {}},
      {"agent_configure", zs::Any(configure), kPrefixAgentConfigure, {}},
      {"session_import", zs::Any(import), kPrefixSessionImport, {}},
      {"session_undo", zs::Any(domain::AgentSessionUndoReq{}), kPrefixSessionUndo, {}},
      {"turn_answer", zs::Any(domain::TurnAnswerReq{R"({"decision":"approve"})", "goal-1"}), kPrefixTurnAnswer,
       ask("goal_submit", "goal-1")},
      {"turn_answer", zs::Any(domain::TurnAnswerReq{R"({"decision":"approve"})", "plan-1"}), kPrefixTurnAnswer,
       ask("plan_approval", "plan-1")},
  };
  for (const auto& k : cases) {
    if (k.prime) k.prime();
    const std::string before = state();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kReadOnly));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// While the store refuses to save, a message queued for a paused turn, a
// queued message's cancel, a peer's message (queued or starting a turn) and
// the mailbox's clearing fail their call with the store's error and leave
// the queue, the mailbox and the turns as the store holds them.
TEST(AgentContainerTest, AQueuedMessageOrAMailboxChangeTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kDiskFull = "write agent document: No space left on device";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kDiskFull);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    PutAskedAndPausedTurns(s.Record());
    domain::PendingSubmit queued;
    queued.ID = "ps-1";
    queued.Text = "later";
    s.Document().pending_submits["turn-b"] = {queued};
    domain::AgentMessage kept;
    kept.ID = "m-1";
    kept.Text = "hello";
    s.Document().mailbox = {kept};
  }
  s.SetActiveTurnRef("turn-b");
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const session::DocumentState& doc = s.Document();
    std::string queue;
    for (const auto& [turn, submits] : doc.pending_submits) {
      for (const domain::PendingSubmit& submit : submits) queue += fmt::format("{}:{} ", turn, submit.ID);
    }
    std::string mailbox;
    for (const domain::AgentMessage& m : doc.mailbox) mailbox += m.ID + " ";
    const auto& turns = std::as_const(s.Record()).Turns();
    return fmt::format("queue {}| mailbox {}| turns {} head {} steps {}", queue, mailbox, turns.Turns.size(),
                       turns.ActiveHead, s.Record().Steps().size());
  };
  domain::AgentChatSubmitReq submit;
  submit.Text = "one more thing";
  domain::AgentChatCancelPendingReq cancel;
  cancel.MessageID = "ps-1";
  domain::AgentMessageReceiveReq peer;
  peer.FromAgentID = "peer-1";
  peer.FromName = "Helper";
  peer.Text = "done on my side";
  // With no turn to queue for, a peer's message starts a turn of its own.
  const auto end_paused_turn = [&] {
    {
      std::lock_guard lock(s.Mutex());
      s.Record().Turns().Turns.Mutable(1).State = "completed";
    }
    s.SetActiveTurnRef({});
  };
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
    std::function<void()> prime;
  } cases[] = {
      {"chat_submit", zs::Any(submit), kPrefixChatSubmit, {}},
      {"chat_cancel_pending", zs::Any(cancel), kPrefixChatCancelPending, {}},
      {"message_receive", zs::Any(peer), kPrefixMessageReceive, {}},
      {"message_clear", zs::Any(), kPrefixMessageClear, {}},
      {"message_receive", zs::Any(peer), kPrefixMessageReceive, end_paused_turn},
  };
  for (const auto& k : cases) {
    if (k.prime) k.prime();
    const std::string before = state();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kDiskFull));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// A peer's message whose turn the store keeps but whose start as the head it
// refuses fails its call with the store's error: the message and its turn
// are taken back and nothing runs.
TEST(AgentContainerTest, APeersTurnWhoseStartTheStoreRefusesFailsItsCallAndRunsNothing) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  TempDir dir;
  Container c(dir);
  // The message and its turn are saved; the disk is full by the turn's start.
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly, 1);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::Turn done;
    done.ID = "user-turn-a";
    done.Role = "user";
    done.State = "completed";
    s.Record().Turns().Turns = {done};
    s.Record().Turns().ActiveHead = 0;
  }
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    std::string mailbox;
    for (const domain::AgentMessage& m : s.Document().mailbox) mailbox += m.ID + " ";
    const auto& turns = std::as_const(s.Record()).Turns();
    return fmt::format("mailbox {}| turns {} head {} steps {} starting {}", mailbox, turns.Turns.size(),
                       turns.ActiveHead, s.Record().Steps().size(), s.Record().Status().StartingTurn);
  };
  const std::string before = state();
  domain::AgentMessageReceiveReq peer;
  peer.FromAgentID = "peer-1";
  peer.FromName = "Helper";
  peer.Text = "done on my side";
  ASSERT_NO_FATAL_FAILURE(
      ExpectRefused(c, *refuse, "message_receive", zs::Any(peer), kPrefixMessageReceive, kReadOnly));
  EXPECT_EQ(state(), before);
}

// A turn withdrawn because the store refused its save leaves nothing in the
// step logs either: after it and a turn that the store keeps, the session
// read back after a restart holds only the kept turn's content.
TEST(AgentContainerTest, AWithdrawnTurnLeavesNothingInItsStepLog) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  domain::AgentChatSubmitReq dream;
  dream.Text = "/dream";
  domain::AgentMessageReceiveReq peer;
  peer.FromAgentID = "peer-1";
  peer.FromName = "Helper";
  peer.Text = "done on my side";
  domain::AgentChatSubmitReq kept;
  kept.Text = "hello there";
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
  } cases[] = {
      {"chat_submit", zs::Any(dream), kPrefixChatSubmit},
      {"message_receive", zs::Any(peer), kPrefixMessageReceive},
  };
  for (const auto& k : cases) {
    TempDir dir;
    {
      Container c(dir);
      auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
      ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kReadOnly));
      ASSERT_TRUE(Ok(c.Call<zs::Any>("chat_submit", zs::Any(kept)))) << k.call;
      ASSERT_TRUE(c.Destroy());
    }
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    const auto users = [](const auto& steps) {
      std::string out;
      for (const domain::Step& st : steps) {
        if (st.Role != "user") continue;
        for (const domain::ContentBlock& b : st.Content) out += b.Text + "; ";
      }
      return out;
    };
    const std::string logged = users(c.Agent()->Storage().LoadStepFiles());
    session::AgentSession& s = c.Agent()->Session();
    std::lock_guard lock(s.Mutex());
    std::string shown;
    for (const domain::Turn& t : std::as_const(s.Record()).Turns().Turns) {
      if (t.Role == "user") shown += t.UserInput + "; ";
    }
    EXPECT_EQ(shown, "hello there; ") << k.call;
    EXPECT_EQ(users(s.Record().Steps()), "hello there; ") << k.call;
    EXPECT_EQ(logged, "hello there; ") << k.call;
  }
}

// A step taken back whose log the disk then refused to rewrite stays in that
// log through a stop; the next start leaves it out and rewrites the log:
// one whose turn no stored index holds, past the document's sequence, and
// one whose id a later kept step reused.
TEST(AgentContainerTest, AWithdrawnStepALogStillHoldsStaysOutAfterARestart) {
  TempDir dir;
  std::string steps_dir;
  domain::Step hello;
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    for (std::string text : {"first words", "hello there"}) {
      domain::AgentChatSubmitReq req;
      req.Text = text;
      ASSERT_TRUE(Ok(c.Call<zs::Any>("chat_submit", zs::Any(req)))) << text;
    }
    steps_dir = c.Agent()->Storage().StepsDir();
    ASSERT_TRUE(c.Destroy());
  }
  // The logs as a start reads them.
  const auto logged = [&] {
    std::vector<domain::Step> out;
    for (const auto& entry : fs::directory_iterator(steps_dir)) {
      for (domain::Step& s : session::SessionStorage::ParseStepFile(entry.path().string())) out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const domain::Step& a, const domain::Step& b) { return a.Seq < b.Seq; });
    return out;
  };
  for (const domain::Step& s : logged()) {
    if (s.Role == "user" && !s.Content.empty() && s.Content[0].Text == "hello there") hello = s;
  }
  ASSERT_GE(hello.Seq, 2);
  const auto line = [](domain::Step s, std::string id, std::int64_t seq, std::string text) {
    s.ID = s.TurnID = std::move(id);
    s.Seq = seq;
    s.Content[0].Text = std::move(text);
    return *zarvo::transport::MarshalJSON(zs::Any(s)) + "\n";
  };
  // Never kept: its turn is in no index, its sequence past the document's.
  std::ofstream(fs::path(steps_dir) / "user-turn-99.jsonl")
      << line(hello, "user-turn-99", hello.Seq + 1000, "never kept");
  // Reused: the withdrawn step was logged before the kept one of its id.
  const fs::path reused = fs::path(steps_dir) / (hello.TurnID + ".jsonl");
  const std::string kept_log = ReadFile(reused);
  std::ofstream(reused) << line(hello, hello.ID, hello.Seq - 1, "taken back") << kept_log;

  const auto users = [](const auto& steps) {
    std::string out;
    for (const domain::Step& st : steps) {
      if (st.Role != "user") continue;
      for (const domain::ContentBlock& b : st.Content) out += b.Text + "; ";
    }
    return out;
  };
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    {
      session::AgentSession& s = c.Agent()->Session();
      std::lock_guard lock(s.Mutex());
      EXPECT_EQ(users(s.Record().Steps()), "first words; hello there; ");
    }
    EXPECT_EQ(users(logged()), "first words; hello there; ") << "the logs are rewritten";
    domain::AgentChatSubmitReq more;
    more.Text = "and more";
    ASSERT_TRUE(Ok(c.Call<zs::Any>("chat_submit", zs::Any(more))));
    ASSERT_TRUE(c.Destroy());
  }
  // A step still kept is not appended again by a later save.
  EXPECT_EQ(users(logged()), "first words; hello there; and more; ");
}

// While the store refuses to save, a component's mount, unmount or switch,
// and a slash command that mounts a built-in mode, fail their call with the
// store's error and leave the mounts as the store holds them.
TEST(AgentContainerTest, AMountChangeTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  constexpr std::string_view kGoalMode = "builtin:mode:goal";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
  session::AgentSession& s = c.Agent()->Session();
  const auto state = [&] {
    std::string out;
    {
      std::lock_guard lock(s.Mutex());
      for (const domain::AgentComponentMount& m : s.Document().component_mounts) {
        out += fmt::format("{}:{}:{} ", m.CardID, m.Enabled, m.Scope);
      }
      out += s.Record().Raw().Goal ? "| goal" : "| no goal";
    }
    return out + fmt::format(" | published {}", c.Agent()->Mounted().Lists()->mounts.size());
  };
  domain::AgentComponentMountReq mount;
  mount.CardID = std::string(kGoalMode);
  mount.Enabled = true;
  domain::AgentChatSubmitReq slash;
  slash.Text = "/goal";
  domain::AgentComponentSetEnabledReq disable;
  disable.CardID = std::string(kGoalMode);
  domain::AgentComponentUnmountReq unmount;
  unmount.CardID = std::string(kGoalMode);
  // The goal mode mounted and a goal set, as the store then holds them.
  const auto mounted = [&] {
    ASSERT_TRUE(Ok(c.Call<zs::Any>("component_mount", zs::Any(mount))));
    std::lock_guard lock(s.Mutex());
    s.Record().Raw().Goal = domain::SessionGoal{};
  };
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
    std::function<void()> prime;
  } cases[] = {
      {"component_mount", zs::Any(mount), kPrefixComponentMount, {}},
      {"chat_submit", zs::Any(slash), kPrefixChatSubmit, {}},
      {"component_set_enabled", zs::Any(disable), kPrefixComponentSetEnabled, mounted},
      {"component_unmount", zs::Any(unmount), kPrefixComponentUnmount, {}},
  };
  for (const auto& k : cases) {
    if (k.prime) {
      ASSERT_NO_FATAL_FAILURE(k.prime());
    }
    const std::string before = state();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kReadOnly));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// A final save the store refuses is listed as unsaved state for the
// program's exit, which then says so and fails; a later stop that saves
// clears it.
TEST(AgentContainerTest, AStopWhoseSaveFailsLeavesTheAgentListedAsUnsaved) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  const std::string owner = UnsavedOwner(kActorID);
  const auto unsaved = [&] {
    for (const auto& [who, error] : persist::Unsaved()) {
      if (who == owner) return error;
    }
    return std::string();
  };
  TempDir dir;
  {
    Container c(dir);
    auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
    refuse->store(true);
    (void)c.Destroy();
  }
  EXPECT_EQ(unsaved(), kReadOnly);
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    ASSERT_TRUE(c.Destroy());
  }
  EXPECT_EQ(unsaved(), "");
}

}  // namespace start_test
}  // namespace quillnest::agent

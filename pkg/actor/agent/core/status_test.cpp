// The agent's permission mode, title, snapshot, status and log, its
// restart over stored turns, and the resources the container offers it,
// through a running container with a fake workspace and plug-in host.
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
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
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
#include "pkg/topology/provider.h"
#include "pkg/topology/provider.h"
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

TEST(AgentModeTest, OnlyTheFourNamedModesAreKept) {
  // Matching is exact: "Auto" fails on its capital, " auto" on its leading space and "full" is no
  // known mode, so each falls back to "permission", as does an empty text.
  const std::pair<std::string, std::string> cases[] = {
      {"Auto", "permission"},     {" auto", "permission"},    {"full", "permission"},
      {"", "permission"},         {"auto", "auto"},           {"yolo", "yolo"},
      {"allow-all", "allow-all"}, {"autopilot", "autopilot"}, {"permission", "permission"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePermissionMode(in), want) << in;
}

// Seventy characters of three bytes make 210 bytes, and the cut must leave 64 * 3 = 192. A cut at
// 64 bytes would keep 21 characters and one stray byte of the next.
TEST(AgentTitleTest, ATitleKeepsItsFirst64CharactersNotBytes) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "\u4e2d";  // three bytes each
  const std::string cut = LimitTitle(seventy);
  EXPECT_EQ(cut.size(), 64u * 3u);
  EXPECT_EQ(LimitTitle("short"), "short");
}

TEST(AgentContainerTest, ASecondInferredTitleIsDroppedAGoalTitleReplacesItAndAnEqualOnePushesNothing) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  // The start sends a push of its own. Waiting for it first gives the later counts a fixed base
  // and keeps it from being coalesced with the title's push.
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"first"}))));
  ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"second"}))));
  EXPECT_EQ(c.Agent()->Title(), "first");
  // Two pushes are the start's and that of "first"; the refused "second" changed no state.
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 2; }));

  // The goal title is applied directly on the agent, not through a call, so the context must offer
  // the workspace itself: NotifyWorkspaceStatus returns without a push when the lookup finds none.
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  ctx->services[std::string(kWorkspaceService)] = c.app()->LookupService(kWorkspaceService);
  // With the first argument empty the title comes from the second. Unlike the inferred "second"
  // above, it replaces a title that is already set.
  c.Agent()->ApplyGoalTitle(ctx, "", "the goal's condition");
  EXPECT_EQ(c.Agent()->Title(), "the goal's condition");
  EXPECT_EQ(c.Agent()->Published()->Title, "the goal's condition");
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 3; }));
  c.Agent()->ApplyGoalTitle(ctx, "the goal's condition", "");
  // That nothing was pushed cannot be waited for, so a push asked for afterwards marks the point
  // to count at: start, "first", goal title and this one make four.
  ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 4; }));
  EXPECT_EQ(c.fakes().pushes_entered.load(), 4) << "the equal goal title pushed nothing";
}

// ---- The snapshot and the status rules, on a bare record ----

TEST(AgentSnapshotTest, TurnStateAndPauseKindFollowTheLiveState) {
  struct Case {
    std::string state, pause_kind;
    int tasks;
    std::string turn_state, shown_pause;
  };
  // The rows fix the order of the rules. An empty state shows as "idle"; a pause without a kind
  // shows "task" when the session has a task and nothing when it has none; a stored kind wins over
  // the task; and a running session hides the kind left from an earlier pause.
  const Case cases[] = {
      {"", "", 0, "idle", ""},
      {"paused", "", 1, "paused", "task"},
      {"paused", "", 0, "paused", ""},
      {"paused", "ask_user", 1, "paused", "ask_user"},
      {"running", "ask_user", 1, "running", ""},
  };
  for (const Case& k : cases) {
    TempDir dir;
    Actor a(AgentConfig(dir));
    {
      // The record is filled in under the session mutex, and the block ends before the snapshot is
      // taken, so that the lock is not held across the build.
      std::lock_guard lock(a.Session().Mutex());
      a.Session().Record().Status().State = k.state;
      a.Session().Record().Status().PauseKind = k.pause_kind;
      for (int i = 0; i < k.tasks; ++i) a.Session().Record().Raw().Tasks.push_back(domain::TurnTask{});
    }
    a.TakeSnapshot();
    EXPECT_EQ(a.Published()->TurnState, k.turn_state) << k.state;
    EXPECT_EQ(a.Published()->TurnPauseKind, k.shown_pause) << k.state << "/" << k.pause_kind;
    // The snapshot keeps the stored state, so the first row stays "" here although TurnState says
    // "idle". The pause kind is the shown one in both places, and AgentCore::Status answers with
    // these two fields.
    EXPECT_EQ(a.Snapshot()->status_state, k.state);
    EXPECT_EQ(a.Snapshot()->status_pause_kind, k.shown_pause);
  }
}

// Drives the debounce with a fake clock, so that its edge is hit to the millisecond without real
// waiting.
TEST(AgentSnapshotTest, DebouncedBuildsWaitAHundredMillisecondsAfterAnyBuild) {
  TempDir dir;
  auto clock = std::make_shared<wc::testing::FakeClock>();
  Actor::Config cfg = AgentConfig(dir);
  cfg.clock = clock;
  Actor a(cfg);
  a.TakeSnapshotDebounced();  // never built: builds
  const auto first = a.Snapshot();
  ASSERT_NE(first, nullptr);
  struct Step {
    int advance_ms;
    bool builds;
  };
  // Time counts from the last build: 40 and 90 ms are too early and 100 builds, which restarts the
  // count; then 99 is too early and 100 builds again. A skipped request does not push the moment
  // back, or the third step would not build.
  for (Step s : {Step{40, false}, Step{50, false}, Step{10, true}, Step{99, false}, Step{1, true}}) {
    clock->Advance(std::chrono::milliseconds(s.advance_ms));
    // A build is recognised by a new snapshot object. Holding the old one in before keeps it
    // alive, so a new snapshot cannot reuse its address and look unchanged.
    const auto before = a.Snapshot();
    a.TakeSnapshotDebounced();
    EXPECT_EQ(a.Snapshot() != before, s.builds) << s.advance_ms;
  }
}

// A step that opens right after a build (a tool call that delegates to a
// child, which then works on for long) has its debounced build skipped; the
// page that reads the conversation again meanwhile must see the step at
// once, not when it next changes.
TEST(AgentSnapshotTest, ReadingCallsSeeAStepWhoseDebouncedBuildWasSkipped) {
  struct Case {
    std::string name;
    // The two calls answer with different types, so each row wraps its own call and hands back
    // just the steps, which lets one body check both.
    std::function<zb::Result<std::vector<domain::Step>>(Container&)> steps;
  };
  const Case cases[] = {
      {"turns_list",
       [](Container& c) -> zb::Result<std::vector<domain::Step>> {
         auto r = c.Call<domain::AgentTurnsListResp>("turns_list", zs::Any(domain::AgentTurnsListReq{}));
         if (!r) return zb::Fail(r.error());
         return r->Steps;
       }},
      {"session_summary",
       [](Container& c) -> zb::Result<std::vector<domain::Step>> {
         auto r = c.Call<domain::AgentSessionSummaryResp>("session_summary", zs::Any(domain::AgentSessionSummaryReq{}));
         if (!r) return zb::Fail(r.error());
         return r->Steps;
       }},
  };
  for (const Case& k : cases) {
    TempDir dir;
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    const std::shared_ptr<TestAgent>& a = c.Agent();
    {
      std::lock_guard lock(a->Session().Mutex());
      domain::Turn t;
      t.ID = "turn-1";
      t.Role = "assistant";
      t.State = "running";
      t.TurnOrder = 1;
      a->Session().Record().Turns().Turns.push_back(t);
    }
    // This full build lacks the step added below and starts the debounce window that makes the
    // next request a skipped one.
    a->TakeSnapshot();
    // What the turn engine does at a commit: the step goes into the session,
    // then the build is asked for, within the debounce of the last one (the
    // fake clock stands still).
    domain::StepEvent opened;
    opened.Kind = std::string(domain::kStepOpened);
    opened.StepID = "turn-1-tool-002";
    opened.TurnID = "turn-1";
    opened.Role = "assistant";
    opened.StepType = "text";
    // The step takes its number from the session before it is applied, so it stands in the same
    // sequence as the session's other steps.
    opened.Seq = a->Session().AllocSeq();
    a->Session().ApplyStepEvent(opened);
    const auto before = a->Snapshot();
    a->TakeSnapshotDebounced();
    // Guards the premise: if this request had built a snapshot, the step would be listed anyway
    // and the test would prove nothing about the reading calls.
    ASSERT_EQ(a->Snapshot(), before) << k.name << ": the debounced build is skipped";

    zb::Result<std::vector<domain::Step>> steps = k.steps(c);
    ASSERT_TRUE(steps) << k.name << ": " << steps.error().Text();
    const bool listed =
        std::any_of(steps->begin(), steps->end(), [](const domain::Step& s) { return s.ID == "turn-1-tool-002"; });
    EXPECT_TRUE(listed) << k.name << ": the open step is missing from " << steps->size() << " steps";
  }
}

// LastFailure walks from the newest turn back: "t3" did not fail, "t2" failed without a text, so
// "t1" gives "older reason". With the state "running" the same turns are there but the error is
// not looked up, and the field stays empty.
TEST(AgentStatusTest, TheErrorComesFromTheLatestFailedTurnWithATextOnlyWhileFailed) {
  struct Case {
    std::string state;
    std::string want;
  };
  for (const Case& k : {Case{"failed", "older reason"}, Case{"running", ""}}) {
    TempDir dir;
    Actor a(AgentConfig(dir));
    {
      std::lock_guard lock(a.Session().Mutex());
      auto& turns = a.Session().Record().Turns().Turns;
      domain::Turn older;
      older.ID = "t1";
      older.State = "failed";
      older.Error = "older reason";
      older.StartedAt = "2026-01-01T00:00:00Z";
      domain::Turn latest;
      latest.ID = "t2";
      latest.State = "failed";
      domain::Turn bare;
      bare.ID = "t3";
      turns = {older, latest, bare};
      a.Session().Record().Status().State = k.state;
      // The first task is in progress but has no subject, so the summary must pass over it and
      // take the second, not stop at the first match by status.
      domain::TurnTask empty_subject, named;
      empty_subject.Status = named.Status = "in_progress";
      named.Subject = "write the tests";
      a.Session().Record().Raw().Tasks = {empty_subject, named};
    }
    const domain::WorkspaceAgentStatusUpdateReq req = a.BuildStatusUpdate();
    EXPECT_EQ(req.Error, k.want) << k.state;
    EXPECT_EQ(req.CurrentTaskSummary, "write the tests");
    // The walk passes "t3" and "t2", which have no times, and reaches "t1", which never completed,
    // so its StartedAt is used.
    EXPECT_EQ(req.LastActivity, "2026-01-01T00:00:00Z") << "turns without times are passed over";
    const domain::AgentStatusResp status = a.Status();
    EXPECT_EQ(status.State, k.state) << "no snapshot yet: the live state";
    // The active turn is copied from the snapshot alone, so without one it stays empty even though
    // the record holds turns.
    EXPECT_EQ(status.ActiveTurnRef, "");
    // This agent is not a child, so the field is 0 whatever its activity counter holds.
    EXPECT_EQ(status.ChildLastActivitySec, 0);
  }
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

// A turn file that exists but cannot be read (a folder in its place reads as
// EISDIR even for root) or decoded, or a step log that cannot be read (its
// steps would be missing from the answers they belong to), keeps the agent
// from its work: it stays
// up failed, each of its calls answering with the cause that names the
// file (rather than the agent vanishing and its calls finding nothing),
// its container lists it, and the stop writes nothing over the session.
TEST(AgentContainerTest, AnUnreadableTurnFileOrStepLogKeepsTheAgentUpFailedNamingItAndIsNeverRewritten) {
  // The rows cover two kinds of damage in the places a load reads: a folder that cannot be read as
  // a file, and JSON that breaks off. For the folder the cause is the system's text; for broken
  // JSON it is enough that the file is named.
  const struct {
    std::string_view file;  // under the agent's folder
    std::string_view text;  // empty: a folder stands where the file is
    std::string_view cause;
  } cases[] = {
      {"turns/index.json", "", "Is a directory"},
      {"turns/index.json", R"({"turnIds":["turn-1")", "index.json"},
      {"turns/turn-1.json", "{", "turn-1.json"},
      {"steps/turn-1.jsonl", "", "Is a directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path agent = fs::path(dir / ".actors") / "agent" / std::string(kActorID);
    const fs::path turns = agent / "turns";
    fs::create_directories(turns);
    // The index lists two turns, but a file is written for "turn-1" alone, so the rows differ in
    // the one damaged path and not in this gap.
    const std::string index = R"({"turnIds":["turn-1","user-turn-2"],"activeHead":0})";
    const std::string turn = R"({"id":"turn-1","userInput":"first question","state":"completed"})";
    persist::testing::WriteFile((turns / "index.json").string(), index);
    persist::testing::WriteFile((turns / "turn-1.json").string(), turn);
    const fs::path broken = agent / std::string(c.file);
    // Sound files are written first and one is then replaced. For the step log there is nothing to
    // remove, which is no error, and create_directories also makes its missing "steps" parent.
    fs::remove(broken);
    if (c.text.empty()) {
      fs::create_directories(broken);
    } else {
      persist::testing::WriteFile(broken.string(), std::string(c.text));
    }
    {
      // The container lives in its own block, so its teardown, stop included, is over before the
      // files are compared below.
      Container container(dir);
      container.Spawn(AgentConfig(dir));
      std::optional<zb::Error> load = container.Agent()->Storage().LoadError();
      ASSERT_TRUE(load) << c.file;
      EXPECT_TRUE(load->Text().starts_with(fmt::format("agent: {} cannot be read (", broken.string()))) << load->Text();
      EXPECT_NE(load->Text().find(c.cause), std::string::npos) << load->Text();
      // One call that reads and one that would change the session are both tried: each must give
      // the load error word for word, not an error of its own.
      for (const zb::Result<zs::Any>& answer :
           {container.Call<zs::Any>("turns_list", zs::Any(domain::AgentTurnsListReq{})),
            container.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"renamed"}))}) {
        ASSERT_FALSE(answer) << c.file;
        EXPECT_EQ(answer.error().Text(), load->Text());
      }
      // The container must report the same actor and the same text as the calls did, so that both
      // ways of looking lead to the same file.
      const std::vector<wa::FailedActor> failed = container.app()->FailedActors();
      ASSERT_EQ(failed.size(), 1u) << c.file;
      EXPECT_EQ(failed[0].ID, container.Ref()->ID());
      EXPECT_EQ(failed[0].Cause.Text(), load->Text());
    }
    // A document written by the stop would hold the empty session left by the failed load, and a
    // later start could take it for the real one.
    EXPECT_FALSE(fs::exists(testing::DocPath(dir))) << "no document was written";
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(broken));
    } else {
      EXPECT_EQ(testing::ReadFile(broken), c.text);
    }
    // The damaged file was compared with its broken content above; these checks cover the sound
    // neighbours, which must keep their first bytes. In the step log row both of them apply.
    if (c.file != "turns/index.json") {
      EXPECT_EQ(testing::ReadFile(turns / "index.json"), index);
    }
    if (c.file != "turns/turn-1.json") {
      EXPECT_EQ(testing::ReadFile(turns / "turn-1.json"), turn);
    }
  }
}

TEST(AgentContainerTest, AnOpenStepOfTheDocumentComesBackAfterARestart) {
  TempDir dir;
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    // Opened and never closed: it lives only in the document's open steps.
    ASSERT_TRUE(Ok(c.Call<zs::Any>(kCallTestEmit, zs::Any(EmitReq{"step-open", "hello"}))));
    // The destroy must succeed before the second container opens the same folder, since the open
    // step reaches the new agent through what was stored there.
    ASSERT_TRUE(c.Destroy());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  auto snap = c.Agent()->Snapshot();
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(snap->ready);
  bool found = false;
  for (const domain::Step& s : snap->steps) found = found || s.ID == "step-open";
  EXPECT_TRUE(found) << "steps after the restart: " << snap->steps.size();
  // The stored step used up at least number 1, so a counter that began again at 1 would hand out a
  // number already taken.
  EXPECT_GT(snap->next_seq, 1) << "the next number is raised above the stored step";
}

TEST(AgentContainerTest, StepNumbersGoOnFromTheStoredNextSeqAfterARestart) {
  TempDir dir;
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    // Two numbers are drawn but no step is stored, so the 3 after the restart cannot be worked out
    // from steps: it must come from the saved counter.
    EXPECT_EQ(c.Agent()->Session().AllocSeq(), 1);
    EXPECT_EQ(c.Agent()->Session().AllocSeq(), 2);
    ASSERT_TRUE(c.Destroy());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  EXPECT_EQ(c.Agent()->Session().AllocSeq(), 3);
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

// A workspace whose every call faults inside the sender.
class FaultingRef final : public wa::Ref {
 public:
  wendrel::id::ActorID ID() const override { return {}; }
  std::optional<std::string> Service() const override { return std::nullopt; }
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view, const zs::Any&,
                                 const std::vector<wendrel::message::Headers>&) const override {
    // Counted before the throw, so the test sees the attempt even though no result comes back. The
    // counter is mutable because Invoke is const, and atomic because the sender's task writes it
    // while the test reads it.
    ++calls;
    // The exception leaves the sender's loop through its catch of std::exception, which clears the
    // in-flight flag before the done signal is given.
    throw std::runtime_error("workspace link broke");
  }
  mutable std::atomic<int> calls{0};
};

// Follows one fault through the whole hand-over: the push starts a sender, the call throws, the
// flag is cleared, the signal is given, and a second push has to find the way free.
TEST(AgentStatusTest, ASenderThatFaultsClearsItsFlagSoStopDoesNotWaitAndTheNextPushSends) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir);
  cfg.clock = std::make_shared<wc::testing::FakeClock>();  // never moves: a stop cannot time out
  Actor a(cfg);
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  auto workspace = std::make_shared<FaultingRef>();
  ctx->services[std::string(kWorkspaceService)] = workspace;
  a.NotifyWorkspaceStatus(ctx);
  // Reaching the call shows just that the sender is about to fault; the flag may still be set at
  // this moment, which is why the stop comes before the next push.
  ASSERT_TRUE(Eventually([&] { return workspace->calls.load() == 1; }));
  // Returns only once the faulted sender has given its done signal.
  ASSERT_TRUE(a.OnStop(ctx));
  // With the flag still set, this push would leave its request for a sender that no longer runs,
  // and the count would stay at 1.
  a.NotifyWorkspaceStatus(ctx);
  EXPECT_TRUE(Eventually([&] { return workspace->calls.load() == 2; })) << "a new sender started";
  // The second sender uses the actor through its captured this, so it is waited for before the
  // actor leaves the scope.
  ASSERT_TRUE(a.OnStop(ctx));
}

TEST(AgentContainerTest, StopWaitsForAHeldSendAtMostOneSendsDeadline) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  // Closed after the start's push has arrived, so that push is not held and the next one is the
  // second to enter.
  c.fakes().push_gate.Close();
  ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
  // Once the second send has entered the gate the sender is inside its call, so the stop below
  // meets a send in flight and not an idle sender.
  ASSERT_TRUE(c.fakes().push_gate.AwaitEntered(2));
  auto stopped = std::make_shared<wc::Signal>();
  auto agent = c.Agent();
  // The stop blocks, so it runs on its own task. The agent and the signal are captured as shared
  // pointers by value, which keeps them alive should the task outlast the test body.
  wc::Go([agent, stopped, ctx = std::make_shared<session::testing::RecordingContext>()] {
    (void)agent->OnStop(ctx);
    stopped->Notify();
  });
  // The send's deadline and the stop's wait are both armed on the clock.
  ASSERT_TRUE(Eventually([&] { return c.clock().PendingTimers() >= 2; }));
  // No time has passed on the fake clock, so a stop that has ended here did not wait for the send.
  EXPECT_FALSE(stopped->IsSet());
  c.clock().Advance(kStatusSendDeadline);
  // The ten seconds are only the test's patience for the task to be scheduled; the time under test
  // is the five seconds advanced above.
  EXPECT_TRUE(stopped->WaitFor(std::chrono::seconds(10))) << "the send is still held, the stop is not";
  // Lets the held call go before the container is torn down at the end of the scope.
  c.fakes().push_gate.Open();
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

TEST(AgentContainerTest, ThePublicComponentsAreReadThroughTheRuntimesProjection) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"a title"}))));
  struct Case {
    std::string component, want;
  };
  // The wanted texts are JSON, so strings carry their quotes and the revision is a bare number.
  // "idle" is what an agent without a turn shows.
  for (const Case& k : {Case{"TurnState", "\"idle\""}, Case{"Title", "\"a title\""}, Case{"DisplayName", "\"Scout\""},
                        // The kind's built-in bundles seeded at start are one revision.
                        Case{"ComponentRevision", "1"}}) {
    // The value is asked of the container's own actor with the agent's id and the component's
    // name, so it takes the path of an outside reader and not the agent's methods.
    zb::Result<zs::Any> v = c.app()
                                ->InvokeAsCaller(nullptr, c.app()->Self(), wendrel::app::kCallProjectionGet,
                                                 wendrel::app::ProjectionGetReq{c.Ref()->ID().String(), k.component, 0})
                                ->Final(wc::Background());
    ASSERT_TRUE(v) << k.component << ": " << v.error().Text();
    // The reply may hold ready JSON bytes or a typed value; encoding the second kind lets one
    // comparison serve both.
    const std::string shown = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_EQ(shown, k.want) << k.component;
  }
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

TEST(AgentContainerTest, AFetchedKindConfigurationIsCachedAndAFailedOneIsAskedForAgain) {
  for (bool known : {true, false}) {
    TempDir dir;
    Container c(dir);
    if (known) {
      domain::AgentKindConfig cfg;
      cfg.Kind = "coder";
      cfg.DisplayName = "Coder from the workspace";
      // The fakes are shared with the container's tasks, so they are set under their mutex; the
      // lock ends with this block, before the spawn starts calls that may need it.
      std::lock_guard lock(c.fakes().mu);
      c.fakes().kind_config = cfg;
    }
    c.Spawn(AgentConfig(dir));
    // The start-up's views refresh uses it again (its instructions and tool
    // surface): it finds the cached configuration, or asks again after a
    // failure.
    c.Agent()->Run().Request().Prompts().WaitRefreshIdle();
    {
      std::lock_guard lock(c.fakes().mu);
      if (known) {
        // Exact for the known kind, because a second question would mean the cache was not used.
        // After a failure the number of tries is not fixed, so the test asks for at least one
        // repeat.
        EXPECT_EQ(c.fakes().kind_config_asks, 1);
      } else {
        EXPECT_GE(c.fakes().kind_config_asks, 2);
      }
    }
    // A context without a planner can reach nothing: only the cache answers.
    auto no_planner = std::make_shared<session::testing::RecordingContext>();
    const domain::AgentKindConfig got = c.Agent()->FetchAgentKindConfig(no_planner);
    // For the unknown kind the display name is empty: the failure left nothing in the cache and
    // this context cannot fetch it.
    EXPECT_EQ(got.DisplayName, known ? "Coder from the workspace" : "") << known;
  }
}

// A session left mid-turn with a queued message: the start-up's repair
// pauses the turn, which keeps its queue; the page withdraws the message and
// reads the turn's actions.
TEST(AgentContainerTest, AQueuedMessageOfARecoveredTurnCanBeWithdrawnAndItsStepsRead) {
  // The first actor runs in no container and is never started. It serves to write a stored session
  // that looks as if its process had ended in the middle of a turn.
  TempDir dir;
  {
    Actor writer(AgentConfig(dir));
    writer.Storage().MarkStepsRebuilt();
    {
      std::lock_guard lock(writer.Session().Mutex());
      domain::Turn t;
      t.ID = "turn-1";
      t.Role = "assistant";
      t.State = "running";
      t.TurnOrder = 1;
      t.Revision = 1;
      writer.Session().Record().Turns().Turns.push_back(t);
      domain::Step step;
      step.ID = "s1";
      step.TurnID = "turn-1";
      step.Role = "assistant";
      step.Type = "text";
      step.Closed = true;
      step.Seq = 1;
      domain::ContentBlock text;
      text.Type = "text";
      text.Text = "working on it";
      step.Content.push_back(text);
      writer.Session().Record().AppendStep(step);
      domain::PendingSubmit queued;
      queued.ID = "ps-1";
      queued.Text = "one more thing";
      // Queued messages are kept by turn id, so the key must match the turn above for the message
      // to stay with it after the restart.
      writer.Session().Document().pending_submits["turn-1"] = {queued};
    }
    // Saved after the lock's block has ended. The second container then loads this session from
    // the same folder.
    writer.Storage().SaveMailbox(std::make_shared<session::testing::RecordingContext>());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  // The recovered turn is still the active one, although the repair has paused it.
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "turn-1");

  auto history = c.Call<domain::TurnHistoryResp>("turn_history");
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_EQ(history->Steps.size(), 1u);
  // The history joins role and type into one kind: an "assistant" step of type "text" is listed as
  // "assistant_text".
  EXPECT_EQ(history->Steps[0].Kind, "assistant_text");
  EXPECT_EQ(history->Steps[0].Text, "working on it");

  auto empty =
      c.Call<domain::AgentChatCancelPendingResp>("chat_cancel_pending", zs::Any(domain::AgentChatCancelPendingReq{}));
  // A missing id is an error, in contrast to an id that is not queued, which the loop below gets
  // as a plain answer.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "MessageId is required");
  // The same id is withdrawn twice: the first call removes "ps-1" and answers true, the second
  // finds nothing and answers false, still without an error.
  for (bool want : {true, false}) {
    auto cancelled = c.Call<domain::AgentChatCancelPendingResp>("chat_cancel_pending",
                                                                zs::Any(domain::AgentChatCancelPendingReq{"ps-1"}));
    ASSERT_TRUE(cancelled) << cancelled.error().Text();
    EXPECT_EQ(cancelled->Cancelled, want);
  }
}

// The page reads the status, the turn list and the session as soon as the
// load returns, while the start-up still runs: each answers with the
// repaired session, not the stored one (a turn cut by a crash still
// "running") or the empty one shown before the load.
TEST(AgentContainerTest, StatusTurnListAndSessionReadDuringTheStartUpShowTheRecoveredTurn) {
  TempDir dir;
  {
    Actor writer(AgentConfig(dir));
    writer.Storage().MarkStepsRebuilt();
    {
      std::lock_guard lock(writer.Session().Mutex());
      domain::Turn t;
      t.ID = "turn-1";
      t.Role = "assistant";
      t.State = "running";
      t.TurnOrder = 1;
      t.Revision = 1;
      writer.Session().Record().Turns().Turns.push_back(t);
    }
    writer.Storage().SaveMailbox(std::make_shared<session::testing::RecordingContext>());
  }
  Container c(dir);
  // The start-up asks for the kind's configuration, so the closed gate holds it at a known point:
  // after the load and before the agent is ready.
  c.fakes().kind_config_gate.Close();
  // Spawned asynchronously because a spawn that waits for the start-up could not return while the
  // gate is closed.
  c.Spawn(AgentConfig(dir), /*async=*/true);
  ASSERT_TRUE(c.fakes().kind_config_gate.AwaitEntered(1));
  // Makes sure that the calls below really fall into the start-up; with a ready snapshot they
  // would not have to wait for anything.
  ASSERT_FALSE(c.Agent()->Snapshot()->ready);

  // Each call runs on its own thread, since a correct one blocks until the start-up is over and
  // the gate is opened from this thread.
  auto status = std::async(std::launch::async, [&] { return c.Call<domain::AgentStatusResp>("agent_status"); });
  auto turns = std::async(std::launch::async, [&] {
    return c.Call<domain::AgentTurnsListResp>("turns_list", zs::Any(domain::AgentTurnsListReq{}));
  });
  auto session = std::async(std::launch::async, [&] { return c.Call<domain::AgentGetSessionResp>("session_get"); });
  // Room for an answer that does not wait to come before the restore ends.
  (void)status.wait_for(std::chrono::milliseconds(100));
  // Must come before the first get(), which would otherwise wait for calls that wait for this
  // gate.
  c.fakes().kind_config_gate.Open();

  zb::Result<domain::AgentStatusResp> st = status.get();
  ASSERT_TRUE(st) << st.error().Text();
  // The stored state was "running". An answer with that value would have been read before the
  // repair, and an empty one before the load.
  EXPECT_EQ(st->State, "paused");
  EXPECT_EQ(st->PauseKind, "recovery");
  EXPECT_EQ(st->ActiveTurnRef, "turn-1");
  zb::Result<domain::AgentTurnsListResp> listed = turns.get();
  ASSERT_TRUE(listed) << listed.error().Text();
  // The size is checked before the element is used, and a single turn also shows that the repair
  // changed the stored turn instead of adding another.
  ASSERT_EQ(listed->Turns.size(), 1u);
  EXPECT_EQ(listed->Turns[0].State, "paused");
  EXPECT_EQ(listed->Turns[0].PauseReason, "recovery");
  zb::Result<domain::AgentGetSessionResp> got = session.get();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Turns.size(), 1u);
  EXPECT_EQ(got->Turns[0].ID, "turn-1");
  EXPECT_EQ(got->Turns[0].State, "paused");
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

// A topology provider that is only looked up.
class FakeTopology final : public topology::TopologyProvider {
 public:
  // The methods return empty values because the test compares just the pointer; they exist to make
  // the abstract provider usable.
  std::int32_t CurrentEpoch() const override { return 0; }
  void EnablePush() override {}
  std::vector<domain::TopologyHistoryEntry> HistoryEntries() const override { return {}; }
  void OnChange(std::function<void()>) override {}
  void OnEpochChange(topology::EpochListener) override {}
  std::vector<topology::ActorNode> Snapshot() override { return {}; }
  domain::TopologySyncResp Sync(std::int32_t) override { return {}; }
  domain::UnifiedGraph UnifiedGraph() override { return {}; }
};

TEST(AgentContainerTest, TheTopologyResourceIsFoundWhenTheContainerOffersOne) {
  for (bool offered : {true, false}) {
    TempDir dir;
    auto fake = std::make_shared<FakeTopology>();
    std::vector<wendrel::app::Option> options;
    if (offered) {
      // The resource is registered as a pointer to the provider interface, not to the fake's own
      // class, under the name kResourceName.
      options.push_back(wendrel::app::WithResource<std::shared_ptr<topology::TopologyProvider>>(
          std::string(topology::kResourceName), fake));
    }
    Container c(dir, std::move(options));
    c.Spawn(AgentConfig(dir));
    // Compares identity, so the agent must hold the very object that was offered and not another
    // provider.
    EXPECT_EQ(c.Agent()->Topology() == fake, offered);
    EXPECT_EQ(c.Agent()->Topology() == nullptr, !offered) << "a missing resource leaves it empty";
    // The topology is optional: the agent gets ready without it too.
    EXPECT_TRUE(c.Agent()->Snapshot()->ready);
  }
}

TEST(AgentLogTest, TheStartTheModeAndADroppedTitleAreLogged) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  ASSERT_TRUE(a.OnStart(ctx));
  // The capital letter makes this an unknown mode, so the log must show "permission", the mode
  // that is kept, and not the text that was asked for.
  a.SetPermissionMode(ctx, "Yolo");
  a.OfferInferredTitle(ctx, "first");
  // The title is already "first", so this offer is dropped. The debug entry names both titles,
  // which is why two rows below look for the same message.
  a.OfferInferredTitle(ctx, "second");
  struct Want {
    std::string level, message, key, value;
  };
  const Want wants[] = {
      {"info", std::string(kLogStarting), "id", std::string(kActorID)},
      {"info", std::string(kLogStarting), "kind", "coder"},
      {"info", std::string(kLogPermissionModeSet), "mode", "permission"},
      {"debug", std::string(kLogInferredTitleDropped), "existing", "first"},
      {"debug", std::string(kLogInferredTitleDropped), "inferred", "second"},
  };
  const auto logs = ctx->Logs();
  // Each row looks for one field in a log entry, in no fixed order, so entries between them do not
  // matter. A message with two fields to check takes two rows.
  for (const Want& w : wants) {
    bool found = false;
    for (const auto& l : logs) {
      found =
          found || (l.level == w.level && l.message == w.message && session::testing::Field(l.args, w.key) == w.value);
    }
    EXPECT_TRUE(found) << w.message << " " << w.key << "=" << w.value;
  }
  EXPECT_EQ(a.Title(), "first");
  EXPECT_EQ(a.PermissionMode(), "permission");
}

}  // namespace start_test
}  // namespace quillnest::agent

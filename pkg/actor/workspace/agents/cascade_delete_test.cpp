// Deleting agent subtrees, unloading agents and registering the agents of
// scheduled runs, against the real workspace with scripted agent and
// project actors.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/policy/roles.h"

namespace quillnest::workspace {
namespace {

// Written as 32 hex digits because the tests parse them into actor ids; an agent's ProjectID is
// resolved to an actor in the same way.
constexpr std::string_view kDelProjectID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kDelOtherProjectID = "dddddddddddddddddddddddddddddddd";
const std::string kRoot(32, '1'), kChild(32, '2'), kGrandchild(32, '3'), kOtherRoot(32, '4');

// What the scripted actors saw, in order.
struct DeleteSeen {
  // The scripted actors write these lists from their own handlers while the test reads them, so
  // both sides take the lock.
  std::mutex mu;
  std::vector<std::string> cancels, stops, releases, unbinds;
  // Starts as true and is and-ed with each release request, so a single request without
  // ForceDelete leaves it false for good.
  bool force = true;
  // Hands out a copy made under the lock, so a matcher can walk it while actors go on recording.
  std::vector<std::string> Of(std::vector<std::string> DeleteSeen::*list) {
    std::lock_guard lk(mu);
    return this->*list;
  }
};

// Builds a record as the registry would hold it. The parent is given as an actor id, not as an
// agent id, and an empty actor id stands for an agent that was never spawned.
domain::AgentRef DelAgent(std::string id, std::string actor_id, std::string parent = "",
                          std::string project = std::string(kDelProjectID)) {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.DisplayName = "Name";
  a.AgentKind = "coder";
  a.ActorID = std::move(actor_id);
  a.ParentAgentID = std::move(parent);
  a.ProjectID = std::move(project);
  a.LoadState = "loaded";
  return a;
}

class CascadeTest : public WorkspaceTest {
 protected:
  // Starts a workspace on the test's own directory. Calling it again after b_ has been reset gives
  // a restart on the same store. The helpers below use the running workspace, so Boot has to come
  // first.
  void Boot(BootOptions o = {}) {
    b_ = std::make_unique<BootedWorkspace>(dir_.path(), std::move(o));
    ASSERT_TRUE(b_->Started()) << b_->SpawnError();
  }
  Actor& ws() { return b_->actor(); }
  std::vector<domain::AgentRef> Agents() { return ActorTestPeer::Agents(ws()); }
  // Needs both id and project, because one agent id can occur in two projects.
  bool Has(std::string_view id, std::string_view project = kDelProjectID) {
    for (const domain::AgentRef& a : Agents()) {
      if (a.ID == id && a.ProjectID == project) return true;
    }
    return false;
  }

  // An agent actor that records its turn cancels and its stop.
  void SpawnAgent(const std::string& actor_id) {
    // Captures by value: the shared recorder and the id have to live as long as the actor, which
    // outlasts this function.
    auto setup = [seen = seen_, actor_id](wa::testing::ScriptedActor& a) {
      a.on_start = [seen, actor_id](const wa::ContextPtr& ctx) -> zb::Status {
        wt::MustRegister(ctx, "turn_cancel", [seen, actor_id](const wa::PureContextPtr&) -> zb::Status {
          std::lock_guard lk(seen->mu);
          seen->cancels.push_back(actor_id);
          return {};
        });
        return {};
      };
      a.on_stop = [seen, actor_id](const wa::ContextPtr&) -> zb::Status {
        std::lock_guard lk(seen->mu);
        seen->stops.push_back(actor_id);
        return {};
      };
    };
    // The actor gets exactly the id written in the registry record, since the teardown finds it by
    // parsing that id.
    wa::Props props =
        wt::Scripted("agent", std::make_shared<wt::Journal>(), setup).WithID(*wendrel::id::Parse(actor_id));
    Result<wa::RefPtr> ref = ActorTestPeer::Ctx(ws())->Spawn(props, "agent-" + actor_id);
    ASSERT_TRUE(ref) << ref.error().Text();
    // Waits until the handler can be seen, because the actor may still be starting when Spawn
    // returns and a cancel sent too early would find no handler.
    ASSERT_TRUE(wt::Eventually([&] {
      wa::HandlerTablePtr table = b_->app()->HandlerTableFor(*ref);
      return table && table->Desc("turn_cancel").has_value();
    }));
  }

  // A project that answers the two calls of a teardown; `release_error`
  // makes the release fail.
  void SpawnProject(std::string release_error = "") {
    // The release is recorded before the scripted error is returned, so a test can count failed
    // releases as well.
    auto setup = [seen = seen_, release_error](wa::testing::ScriptedActor& a) {
      a.on_start = [seen, release_error](const wa::ContextPtr& ctx) -> zb::Status {
        wt::MustRegister(ctx, "project.worktree_release_binding",
                         [seen, release_error](const wa::PureContextPtr&,
                                               domain::ProjectWorktreeReleaseBindingReq req) -> zb::Status {
                           std::lock_guard lk(seen->mu);
                           seen->releases.push_back(req.AgentActorID);
                           seen->force = seen->force && req.ForceDelete;
                           if (!release_error.empty()) return zb::Fail(release_error);
                           return {};
                         });
        wt::MustRegister(ctx, "project.wiki_unbind_agent",
                         [seen](const wa::PureContextPtr&, domain::ProjectWikiUnbindAgentReq req) -> zb::Status {
                           std::lock_guard lk(seen->mu);
                           seen->unbinds.push_back(req.AgentActorID);
                           return {};
                         });
        return {};
      };
    };
    wa::Props props =
        wt::Scripted("project", std::make_shared<wt::Journal>(), setup).WithID(*wendrel::id::Parse(kDelProjectID));
    Result<wa::RefPtr> ref = ActorTestPeer::Ctx(ws())->Spawn(props, "project-peer");
    ASSERT_TRUE(ref) << ref.error().Text();
    // Waits for the handler that is registered last, so the release handler is there too once this
    // one shows up.
    ASSERT_TRUE(wt::Eventually([&] {
      wa::HandlerTablePtr table = b_->app()->HandlerTableFor(*ref);
      return table && table->Desc("project.wiki_unbind_agent").has_value();
    }));
  }

  // The state of an agent is a document next to a directory of the same name. WriteAgentState
  // creates both, so a test can check that a deletion removes both.
  std::string AgentDoc(const std::string& actor_id) const {
    return fmt::format("{}/agent/{}.json", dir_.path(), actor_id);
  }
  std::string AgentDir(const std::string& actor_id) const { return fmt::format("{}/agent/{}", dir_.path(), actor_id); }
  void WriteAgentState(const std::string& actor_id) {
    fs::create_directories(AgentDir(actor_id) + "/session");
    WriteFile(AgentDoc(actor_id), "{}");
    WriteFile(AgentDir(actor_id) + "/session/turns.json", "[]");
  }

  std::shared_ptr<DeleteSeen> seen_ = std::make_shared<DeleteSeen>();
  std::unique_ptr<BootedWorkspace> b_;
};

TEST_F(CascadeTest, ASubtreeGoesChildrenFirstAndLeavesInOneFinalize) {
  Boot();
  SpawnProject();
  // The agent of the other project gets a running actor as well, so its survival can be checked on
  // the actor and not just on the record.
  for (const std::string& id : {kRoot, kChild, kGrandchild, kOtherRoot}) SpawnAgent(id);
  for (const std::string& id : {kRoot, kChild, kGrandchild}) WriteAgentState(id);
  // The same agent id in another project, and an agent never spawned below
  // the root; the other project's agent must survive.
  ActorTestPeer::SetAgents(ws(), {DelAgent("Root#0001", kRoot), DelAgent("Kid#0002", kChild, kRoot),
                                  DelAgent("Grand#0003", kGrandchild, kChild), DelAgent("Draft#0004", "", kRoot),
                                  DelAgent("Root#0001", kOtherRoot, "", std::string(kDelOtherProjectID))});
  // Puts the hand-made registry on disk, so the store matches memory before the deletion starts.
  ASSERT_TRUE(ActorTestPeer::SaveAgentRegistry(ws()));
  // Starting the workspace may already have sent change events, so later counts are taken relative
  // to this one.
  const std::size_t changed_before = b_->Events(kEventAgentsChanged).size();

  // Names the root alone; the descendants have to be found by following the parent links.
  ASSERT_TRUE(b_->Call<domain::AgentRef>("workspace.delete_agent", domain::WorkspaceDeleteAgentReq{"Root#0001"},
                                         policy::kRoleAdmin));
  // The finalize writes this line after it has removed the records, deleted the state and saved,
  // so the checks below need no further waiting for those.
  ASSERT_TRUE(wt::Eventually([&] { return b_->logged().Has("workspace: deletion finalized"); })) << b_->logged().All();
  ASSERT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Agents()[0].ActorID, kOtherRoot);
  EXPECT_TRUE(Agents()[0].DeletionStatus.empty());

  // Children before parents; the never-spawned agent makes no call.
  EXPECT_THAT(seen_->Of(&DeleteSeen::stops), ::testing::ElementsAre(kGrandchild, kChild, kRoot));
  // Compared without order, as up to four agents are worked on at once in these phases. The stops
  // above have a fixed order because each level here holds a single actor.
  EXPECT_THAT(seen_->Of(&DeleteSeen::cancels), ::testing::UnorderedElementsAre(kRoot, kChild, kGrandchild));
  EXPECT_THAT(seen_->Of(&DeleteSeen::releases), ::testing::UnorderedElementsAre(kRoot, kChild, kGrandchild));
  EXPECT_THAT(seen_->Of(&DeleteSeen::unbinds), ::testing::UnorderedElementsAre(kRoot, kChild, kGrandchild));
  EXPECT_TRUE(seen_->force);
  for (const std::string& id : {kRoot, kChild, kGrandchild}) {
    EXPECT_FALSE(Exists(AgentDoc(id))) << id;
    EXPECT_FALSE(Exists(AgentDir(id))) << id;
  }
  // The survivor shares its agent id with the deleted root, so a match by agent id alone would
  // have taken its actor down.
  EXPECT_NE(ActorTestPeer::Ctx(ws())->LookupID(*wendrel::id::Parse(kOtherRoot)), nullptr);
  // One change for the marks, one for the removal.
  EXPECT_TRUE(wt::Eventually([&] { return b_->Events(kEventAgentsChanged).size() == changed_before + 2; }));

  // The removal is saved: a restart on the same store finds only the survivor.
  b_.reset();
  Boot();
  ASSERT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Agents()[0].ProjectID, kDelOtherProjectID);
}

TEST_F(CascadeTest, AFailedMarkSaveLeavesTheSubtreeLiveAndStartsNothing) {
  // The counting backend is the one whose saves can be made to fail below.
  Boot(BootOptions{.counting = true});
  // Every registry save fails, as on a full disk.
  FailingSaves failing(CountingBackend(), "write: No space left on device");
  SpawnAgent(kRoot);
  SpawnAgent(kChild);
  // The order matters: the unload check at the end reads the child as the second entry.
  ActorTestPeer::SetAgents(ws(), {DelAgent("Root#0001", kRoot), DelAgent("Kid#0002", kChild, kRoot)});
  // The call answers with success although the deletion is given up; the failure shows in the log
  // and in the records left unmarked.
  ASSERT_TRUE(b_->Call<domain::AgentRef>("workspace.delete_agent", domain::WorkspaceDeleteAgentReq{"Root#0001"},
                                         policy::kRoleAdmin));
  EXPECT_TRUE(b_->logged().Has(
      "error workspace: deletion mark registry save failed; reverting in-memory marks and aborting cascade"));
  ASSERT_EQ(Agents().size(), 2u);
  for (const domain::AgentRef& a : Agents()) EXPECT_TRUE(a.DeletionStatus.empty()) << a.ID;
  // The deletion stops before any agent is claimed, so neither may carry an in-flight mark.
  EXPECT_FALSE(ActorTestPeer::InFlight(ws(), "Root#0001"));
  EXPECT_FALSE(ActorTestPeer::InFlight(ws(), "Kid#0002"));
  EXPECT_TRUE(seen_->Of(&DeleteSeen::cancels).empty());
  EXPECT_NE(ActorTestPeer::Ctx(ws())->LookupID(*wendrel::id::Parse(kChild)), nullptr);

  // An unload whose save fails still succeeds.
  zb::Result<domain::AgentUnloadResp> r =
      b_->Call<domain::AgentUnloadResp>("workspace.agent_unload", domain::AgentUnloadReq{"Kid#0002"}, "admin");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Unloaded);
  EXPECT_TRUE(b_->logged().Has("error workspace.agent_unload: save registry failed"));
  // The unloaded state is kept in memory even though it could not be saved.
  EXPECT_EQ(Agents()[1].LoadState, "unloaded");
}

TEST_F(CascadeTest, ASecondDeleteOfAnAgentInFlightSavesAndStartsNothing) {
  // With the clock held the finalize waits, so the teardown stays in flight.
  auto clock = std::make_shared<FakeClock>();
  Boot(BootOptions{.clock = clock, .counting = true});
  SpawnAgent(kRoot);
  ActorTestPeer::SetAgents(ws(), {DelAgent("Twice#0001", kRoot)});
  // Name of the registry document, used to count how often it is written.
  const std::string registry_doc = fmt::format("{}/ragents", kWorkspaceID);
  auto del = [&] {
    return b_->Call<domain::AgentRef>("workspace.delete_agent", domain::WorkspaceDeleteAgentReq{"Twice#0001"},
                                      policy::kRoleAdmin);
  };
  ASSERT_TRUE(del());
  // A recorded stop shows that the background task has reached the destroy, so the first deletion
  // is past saving its mark.
  ASSERT_TRUE(wt::Eventually([&] { return seen_->Of(&DeleteSeen::stops).size() == 1; }));
  // The finalize is scheduled with no delay but still needs the clock to move, so the in-flight
  // mark cannot have been settled yet.
  ASSERT_TRUE(ActorTestPeer::InFlight(ws(), "Twice#0001"));
  // Taken after the first deletion has saved its mark, so any further save would come from the
  // second one.
  const int saves = CountingBackend()->Saves(registry_doc);
  ASSERT_TRUE(del());
  // The agent is already marked, so the second call has no new mark to save, and the claim refuses
  // to start another teardown.
  EXPECT_EQ(CountingBackend()->Saves(registry_doc), saves);
  // The teardown sends its turn cancel without waiting, so the destroy may
  // come first and the cancel never be seen; a second teardown would send
  // another.
  EXPECT_LE(seen_->Of(&DeleteSeen::cancels).size(), 1u);
  // The marked agent stays in the listings until its finalize.
  ASSERT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Agents()[0].DeletionStatus, "deleting");
}

TEST_F(CascadeTest, AFailedReleaseStillRemovesTheAgentAndAGoneProjectCountsAsFreed) {
  Boot();
  // The project answers every release with an error; its unbind still succeeds.
  SpawnProject("disk busy");
  SpawnAgent(kRoot);
  SpawnAgent(kChild);
  // kChild's project actor does not exist.
  ActorTestPeer::SetAgents(
      ws(), {DelAgent("Root#0001", kRoot), DelAgent("Lost#0002", kChild, "", std::string(kDelOtherProjectID))});
  ASSERT_TRUE(b_->Call<domain::AgentRef>("workspace.delete_agent", domain::WorkspaceDeleteAgentReq{"Root#0001"},
                                         policy::kRoleAdmin));
  ASSERT_TRUE(b_->Call<domain::AgentRef>("workspace.delete_agent", domain::WorkspaceDeleteAgentReq{"Lost#0002"},
                                         policy::kRoleAdmin));
  // Both records go, since removal depends on the actor being gone and not on the worktree.
  ASSERT_TRUE(wt::Eventually([&] { return Agents().empty(); })) << b_->logged().All();
  EXPECT_TRUE(
      b_->logged().Has("warn workspace: deletion worktree release failed (tombstone still removed — actor is gone)"));
  // One entry shows two things: the failed release was not tried a second time, and the agent of
  // the missing project caused no call.
  EXPECT_THAT(seen_->Of(&DeleteSeen::releases), ::testing::ElementsAre(kRoot));
}

TEST_F(CascadeTest, FailedTeardownsRetryWithBackOffUntilExhaustedAndStaleResultsChangeNothing) {
  // The clock is held so that the scheduled retries do not fire; the test feeds the results in by
  // hand instead.
  auto clock = std::make_shared<FakeClock>();
  Boot(BootOptions{.clock = clock});
  // The record is already marked and no actor is spawned for it, so nothing but the hand-made
  // results touches it.
  ActorTestPeer::SetAgents(ws(), {[] {
                             domain::AgentRef a = DelAgent("Stuck#0001", kRoot);
                             a.DeletionStatus = "deleting";
                             return a;
                           }()});
  // Sets generation 3 as the current teardown: results with 3 count, and results with 2 are stale.
  ActorTestPeer::SetGeneration(ws(), "Stuck#0001", 3);
  auto fail = [&](std::uint64_t generation) {
    DeletionNodeResult r;
    r.AgentID = "Stuck#0001";
    r.ActorID = kRoot;
    r.DestroyError = "destroy actor x: refused";
    r.Generation = generation;
    ActorTestPeer::Finalize(ws(), DeletionFinalizeReq{{r}});
  };
  fail(2);  // an older teardown's result
  // A stale result must not even create an entry, so the check is on the count and not on a zero
  // value.
  EXPECT_EQ(ActorTestPeer::RetryState(ws()).Attempts.count("Stuck#0001"), 0u);
  // Failures one to four each schedule a retry, after 2, 4, 8 and 16 s; the fifth reaches the
  // limit of kMaxDeletionAttempts and schedules none.
  for (int i = 1; i <= 5; ++i) {
    fail(3);
    EXPECT_EQ(ActorTestPeer::RetryState(ws()).Attempts["Stuck#0001"], i);
  }
  EXPECT_EQ(ActorTestPeer::RetryState(ws()).Errors["Stuck#0001"], "destroy actor x: refused");
  EXPECT_TRUE(b_->logged().Has("error workspace: deletion teardown exhausted retries"));
  // Running out of attempts does not remove the record; it keeps its mark for the next start.
  ASSERT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Agents()[0].DeletionStatus, "deleting");
  // The sweep skips an exhausted agent.
  ActorTestPeer::Sweep(ws());
  // The agent is marked and not in flight, so only its attempt count keeps the sweep from claiming
  // it.
  EXPECT_FALSE(ActorTestPeer::InFlight(ws(), "Stuck#0001"));

  // The next start resumes it with fresh attempts; its actor is not
  // running, so it counts as destroyed and the record goes.
  b_.reset();
  // A new clock for the second run, so timers left from the first one play no part. The failed
  // finalizes above saved the registry, which is how the restart finds the mark.
  auto later = std::make_shared<FakeClock>();
  Boot(BootOptions{.clock = later});
  ASSERT_TRUE(wt::Eventually([&] {
    // The finalize is scheduled from a background task at a moment the test cannot know, so the
    // clock is nudged on every poll until the call has fired.
    later->Advance(1ms);
    return Agents().empty();
  })) << b_->logged().All();
  EXPECT_TRUE(b_->logged().Has("workspace: resuming deletion intents"));
  // A successful finalize drops the count of attempts along with the record.
  EXPECT_EQ(ActorTestPeer::RetryState(ws()).Attempts.count("Stuck#0001"), 0u);
}

TEST_F(CascadeTest, AFailedTeardownIsTriedAgainWhenItsDelayHasPassedOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  Boot(BootOptions{.clock = clock});
  SpawnProject();
  SpawnAgent(kRoot);
  WriteAgentState(kRoot);
  domain::AgentRef a = DelAgent("Again#0001", kRoot);
  a.DeletionStatus = "deleting";
  ActorTestPeer::SetAgents(ws(), {a});
  // Has to equal the generation of the result below, or the finalize would skip it as stale.
  ActorTestPeer::SetGeneration(ws(), "Again#0001", 1);
  // The runtime refuses a destroy only when the actor went away meanwhile,
  // so the failure is reported as a teardown would.
  DeletionNodeResult r;
  r.AgentID = "Again#0001";
  r.ActorID = kRoot;
  r.DestroyError = "destroy actor x: target unknown";
  r.Generation = 1;
  // First failure, so the retry is due after 2 s.
  ActorTestPeer::Finalize(ws(), DeletionFinalizeReq{{r}});
  EXPECT_TRUE(b_->logged().Has("workspace: deletion teardown retry scheduled"));
  ASSERT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Agents()[0].DeletionStatus, "deleting");
  // State is deleted only for agents that were destroyed, so it has to survive a failed attempt.
  EXPECT_TRUE(Exists(AgentDoc(kRoot)));

  // Moves exactly to the retry's due time. The small steps that follow serve the finalize, which
  // is scheduled once the retried teardown is through.
  clock->Advance(2s);
  ASSERT_TRUE(wt::Eventually([&] {
    clock->Advance(1ms);
    return Agents().empty();
  })) << b_->logged().All();
  EXPECT_TRUE(b_->logged().Has("workspace: retrying deletion teardown"));
  // The actor is stopped once, by the retry; the failed attempt was only reported and did not
  // touch it.
  EXPECT_THAT(seen_->Of(&DeleteSeen::stops), ::testing::ElementsAre(kRoot));
  EXPECT_THAT(seen_->Of(&DeleteSeen::releases), ::testing::ElementsAre(kRoot));
  EXPECT_FALSE(Exists(AgentDoc(kRoot)));
  EXPECT_EQ(ActorTestPeer::RetryState(ws()).Attempts.count("Again#0001"), 0u);
}

// The limit is 180 s. The first sweep runs at 179 s and must leave the mark alone; two more
// seconds make it 181 s, and the second sweep clears it and starts the teardown again.
TEST_F(CascadeTest, AnInFlightMarkOlderThanThreeMinutesIsClearedAndItsTeardownRestarted) {
  auto clock = std::make_shared<FakeClock>();
  Boot(BootOptions{.clock = clock});
  SpawnAgent(kRoot);
  domain::AgentRef a = DelAgent("Lost#0001", kRoot);
  a.DeletionStatus = "deleting";
  ActorTestPeer::SetAgents(ws(), {a});
  // A teardown that started and never reported.
  ActorTestPeer::SetInFlight(ws(), "Lost#0001", clock->Now());
  // A mark younger than three minutes is left to its teardown.
  clock->Advance(179s);
  ActorTestPeer::Sweep(ws());
  EXPECT_FALSE(b_->logged().Has("workspace: clearing stale in-flight flag"));
  EXPECT_TRUE(ActorTestPeer::InFlight(ws(), "Lost#0001"));
  // The actor still runs, so the sweep at 179 s did not start a second teardown beside the one
  // that is marked.
  EXPECT_TRUE(seen_->Of(&DeleteSeen::stops).empty());
  clock->Advance(2s);
  ActorTestPeer::Sweep(ws());
  EXPECT_TRUE(b_->logged().Has("warn workspace: clearing stale in-flight flag"));
  ASSERT_TRUE(wt::Eventually([&] {
    clock->Advance(1ms);
    return Agents().empty();
  })) << b_->logged().All();
  // One stop shows that clearing the mark led to a single new teardown.
  EXPECT_THAT(seen_->Of(&DeleteSeen::stops), ::testing::ElementsAre(kRoot));
}

TEST_F(CascadeTest, TheSweepRestartsAMarkedAgentThatIsNotInFlight) {
  auto clock = std::make_shared<FakeClock>();
  Boot(BootOptions{.clock = clock});
  SpawnAgent(kRoot);
  domain::AgentRef a = DelAgent("Mark#0001", kRoot);
  a.DeletionStatus = "deleting";
  ActorTestPeer::SetAgents(ws(), {a});
  // Moves the clock to the sweep the workspace scheduled at its start, so the scheduling is tested
  // too; the other tests call the sweep directly.
  clock->Advance(kDeletionSweepDelay);
  ASSERT_TRUE(wt::Eventually([&] {
    clock->Advance(1ms);
    return Agents().empty();
  })) << b_->logged().All();
  EXPECT_TRUE(b_->logged().Has("workspace: deletion sweep found stuck agents, re-kicking teardown"));
  EXPECT_THAT(seen_->Of(&DeleteSeen::stops), ::testing::ElementsAre(kRoot));
}

TEST_F(CascadeTest, UnloadKeepsTheRecordAndMapsTheStatus) {
  Boot();
  struct Case {
    std::string status, want;
  } cases[] = {{"running", "paused"}, {"waiting", "paused"}, {"error", "idle"}, {"idle", "idle"}, {"", ""}};
  char n = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Every case gets an actor id of its own, ending in a to e. These are hex digits, so the ids
    // can still be parsed.
    const std::string actor_id = std::string(31, '5') + n++;
    SpawnAgent(actor_id);
    domain::AgentRef a = DelAgent("Unl#0001", actor_id);
    a.Status = c.status;
    a.ActiveTurnRef = "turn-1";
    // A child of the unloaded agent, without an actor. Its status must stay "running", as an
    // unload does not reach down the tree.
    domain::AgentRef kid = DelAgent("Kid#0002", "", actor_id);
    kid.Status = "running";
    ActorTestPeer::SetAgents(ws(), {a, kid});
    // By actor id, as by agent id.
    zb::Result<domain::AgentUnloadResp> r = b_->Call<domain::AgentUnloadResp>(
        "workspace.agent_unload", domain::AgentUnloadReq{actor_id}, policy::kRoleSystem);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Unloaded);
    ASSERT_EQ(Agents().size(), 2u);
    EXPECT_EQ(Agents()[0].LoadState, "unloaded");
    EXPECT_EQ(Agents()[0].Status, c.want);
    // The record keeps its actor id although the actor has stopped, unlike a deletion, which takes
    // the whole record.
    EXPECT_EQ(Agents()[0].ActorID, actor_id);
    // The turn ended with the actor, so the record must not point to it any more.
    EXPECT_TRUE(Agents()[0].ActiveTurnRef.empty());
    EXPECT_EQ(Agents()[1].Status, "running");
    EXPECT_EQ(ActorTestPeer::Ctx(ws())->LookupID(*wendrel::id::Parse(actor_id)), nullptr);
  }
  // The last case left this agent unloaded, so the call also shows that a second unload succeeds
  // and that the agent id works as a key.
  EXPECT_TRUE(b_->Call<domain::AgentUnloadResp>("workspace.agent_unload", domain::AgentUnloadReq{"Unl#0001"},
                                                policy::kRoleAdmin));
  // A role below admin is refused before the state of the agent matters.
  zb::Result<domain::AgentUnloadResp> dev =
      b_->Call<domain::AgentUnloadResp>("workspace.agent_unload", domain::AgentUnloadReq{"Unl#0001"}, "developer");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Text(), R"(forbidden: requires admin role, got "developer")");
  zb::Result<domain::AgentUnloadResp> none =
      b_->Call<domain::AgentUnloadResp>("workspace.agent_unload", domain::AgentUnloadReq{"Nope#0000"}, "admin");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(workspace.agent_unload: agent "Nope#0000" not found)");
}

TEST_F(CascadeTest, ScheduledRunsRegisterUnloadedAgentsOfTheirProject) {
  Boot();
  // The project has to be mounted with the same actor id as the request's ProjectID, so that the
  // run's project can be found.
  ActorTestPeer::SetMounts(ws(), {[] {
                             domain::ProjectRef p;
                             p.Name = "proj";
                             p.Path = "/tmp/proj";
                             p.ActorID = std::string(kDelProjectID);
                             return p;
                           }()});
  // The kind brings the primary and execution models but no fast or review model, so the test can
  // tell which slot came from where.
  domain::AgentKindConfig coder;
  coder.Kind = "coder";
  coder.Primary = domain::ModelSlot{{domain::ModelRef{.Kind = "p"}}};
  coder.Execution = domain::ModelSlot{{domain::ModelRef{.Kind = "e"}}};
  ActorTestPeer::SetKinds(ws(), {coder});
  // Uses the system role unless a case passes another, and puts the fast model into every request.
  auto spawn = [&](std::string kind, std::string name, std::string role = std::string(policy::kRoleSystem)) {
    domain::WorkspaceAgentSpawnSchedulerReq req;
    req.ProjectID = std::string(kDelProjectID);
    req.AgentKind = std::move(kind);
    req.DisplayName = std::move(name);
    req.Fast = domain::ModelSlot{{domain::ModelRef{.Kind = "f"}}};
    return b_->Call<domain::WorkspaceAgentSpawnSchedulerResp>("workspace.agent_spawn_scheduler", req, role);
  };
  // An empty kind falls back to "coder". A name of blanks counts as no name, so the display name
  // comes from the kind: "coder" gives "Coder", followed by # and four hex digits.
  zb::Result<domain::WorkspaceAgentSpawnSchedulerResp> r = spawn("", "  ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(r->AgentID, ::testing::MatchesRegex("Coder#[0-9a-f]{4}"));
  EXPECT_EQ(r->AgentKind, "coder");
  // Registering does not spawn an actor, so there is no actor id to return.
  EXPECT_TRUE(r->ActorID.empty());
  ASSERT_EQ(Agents().size(), 1u);
  const domain::AgentRef got = Agents()[0];
  EXPECT_EQ(got.ID, r->AgentID);
  EXPECT_EQ(got.LoadState, "unloaded");
  EXPECT_EQ(got.Status, "idle");
  EXPECT_EQ(got.LifecycleScope, "scheduler");
  EXPECT_TRUE(got.ActorID.empty());
  // Checks that the slots are set before they are read below. The fast model "f" came with the
  // request, "p" and "e" from the kind.
  ASSERT_TRUE(got.Fast && got.Primary && got.Execution);
  EXPECT_EQ(got.Fast->Candidates[0].Kind, "f");
  EXPECT_EQ(got.Primary->Candidates[0].Kind, "p");
  EXPECT_EQ(got.Execution->Candidates[0].Kind, "e");
  // Neither the request nor the kind gives a review model, so the slot stays unset and is not
  // filled from another one.
  EXPECT_FALSE(got.Review);

  // The kind is not in the list set above and is accepted all the same, while "mine" is refused
  // below. Its display name is made from the words of the kind: "app-builder" gives "App Builder".
  zb::Result<domain::WorkspaceAgentSpawnSchedulerResp> app = spawn("app-builder", "", std::string(policy::kRoleAdmin));
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_EQ(app->DisplayName, "App Builder");

  struct Case {
    std::string kind, name, role, want;
  } cases[] = {
      {"mine", "", "system", R"(workspace.agent_spawn_scheduler: unknown agent kind: "mine")"},
      {"coder", "a#b", "system",
       R"(workspace.agent_spawn_scheduler: workspace.agent_spawn_scheduler name "a#b" contains reserved '#' character)"},
      {"coder", "", "developer", R"(forbidden: requires admin role, got "developer")"},
  };
  for (const Case& c : cases) {
    zb::Result<domain::WorkspaceAgentSpawnSchedulerResp> bad = spawn(c.kind, c.name, c.role);
    ASSERT_FALSE(bad) << c.kind;
    EXPECT_EQ(bad.error().Text(), c.want);
  }
  // Two agents came from the two accepted requests; the three refused ones must not have left a
  // record behind.
  EXPECT_EQ(Agents().size(), 2u);
}

}  // namespace
}  // namespace quillnest::workspace

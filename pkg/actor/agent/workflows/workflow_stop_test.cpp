// Ending, pausing and showing a workflow through a running agent that is
// the child of a fake project (its map cards, the owner-worktree merge and
// the worktree bindings) beside a fake workspace that lists the project's
// agents; the children a pause goes to are real agents.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/run/forced_io.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/run/work_blocks.h"
#include "pkg/actor/agent/workflows/stop_calls.h"
#include "pkg/actor/agent/workflows/workflows_wing.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/testing/call_record.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/run/work_blocks.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace workflow_stop_test {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;
using context::testing::kAgentID;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;

// The tests look for this text at the end of the stop's error and inside the step shown after a
// failed auto-merge, so the project's reason has to reach both word for word.
constexpr std::string_view kOutdated =
    "project.workflow_stop_merge_worktree: worktree wt-1 does not contain the latest main head; commit, rebase onto "
    "main, resolve conflicts, test and retry workflow_stop";

// A local request type, decoded from the keys "Id" and "Status", so the fake can record which card
// was set to what.
struct SetStatusReq {
  std::string ID;
  std::string Status;
};
ZARVO_RECORD(SetStatusReq, "wfstoptest", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
             ZARVO_FIELD(Status, "Status", R"(json:"Status")"));
struct HierarchyReq {
  std::string ID;
  std::int32_t Level = 0;
};
ZARVO_RECORD(HierarchyReq, "wfstoptest", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
             ZARVO_FIELD(Level, "Level", R"(json:"Level")"));

// What the fake project and workspace answer, and what they saw.
struct World : testing::CallRecord {
  // The record's mu guards everything below.
  wa::ContextPtr ctx;
  // The text includes the front matter, from which a landed merge removes the owner's worktree
  // line.
  std::map<std::string, std::string> cards;  // id -> text
  // "merged", "outdated" or "landed" (the merge landed, its answer failed).
  std::string merge = "merged";
  // Handed out only with a "merged" answer; in the "landed" case it is set too, but the caller
  // gets an error in place of the reply.
  std::string residue;
  std::vector<domain::ProjectWorktreeAgentBinding> bindings;
  std::vector<domain::AgentRef> agents;
  // Run as the bindings are read; empty: nothing.
  std::function<void()> on_bindings;
};

// Start function of the fake project. The handlers share the World through the captured pointer,
// and each records its call before it answers, so a call that fails is on record as well.
zb::Status ProjectCalls(const std::shared_ptr<World>& w, const wa::ContextPtr& ctx) {
  {
    // SetUp polls this context from the test's thread, hence the lock; the agent is then spawned
    // under it.
    std::lock_guard lock(w->mu);
    w->ctx = ctx;
  }
  MustRegister(ctx, kCallWikiGetCard,
               [w](wa::PureContextPtr, domain::WikiGetCardReq req) -> zb::Result<domain::WikiGetCardResp> {
                 w->Add("get " + req.ID);
                 std::lock_guard lock(w->mu);
                 auto it = w->cards.find(req.ID);
                 // A card that was not set up is an error, not an empty text, so a test has to put
                 // each card the agent reads into the World.
                 if (it == w->cards.end())
                   return zb::Fail(zb::Error("project.wiki.getCard \"" + req.ID + "\": not found"));
                 return domain::WikiGetCardResp{req.ID, it->second};
               });
  MustRegister(ctx, kCallWikiSetStatus, [w](wa::PureContextPtr, SetStatusReq req) -> zb::Result<std::string> {
    w->Add("status " + req.ID + " " + req.Status);
    return std::string("{}");
  });
  MustRegister(ctx, "project.wiki_get_card_hierarchy", [w](wa::PureContextPtr, HierarchyReq req) {
    // The level is part of the record, so a test can check how deep a tree was asked for, as in
    // "hierarchy task-7 32".
    w->Add("hierarchy " + req.ID + " " + std::to_string(req.Level));
    return domain::WikiGetCardHierarchyResp{"- " + req.ID + " (doing)"};
  });
  MustRegister(ctx, kCallWikiFrontier, [w](wa::PureContextPtr, domain::WikiFrontierReq req) {
    w->Add("frontier " + req.MapID);
    domain::WikiFrontierResp out;
    out.TaskCards.push_back(domain::FrontierTaskCard{"t1", "T1", "todo", {}});
    return out;
  });
  MustRegister(
      ctx, kCallWorkflowStopMergeWorktree,
      [w](wa::PureContextPtr,
          domain::ProjectWorkflowStopMergeWorktreeReq req) -> zb::Result<domain::ProjectWorkflowStopMergeWorktreeResp> {
        // The suffix tells the two users of the call apart: a workflow stop demands a synced
        // worktree ("merge wt-1 synced"), while the merge after a goal does not ("merge wt-1
        // rebase").
        w->Add("merge " + req.WorktreeID + (req.RequireSynced ? " synced" : " rebase"));
        std::lock_guard lock(w->mu);
        // Returns before anything is changed, so after this refusal the map's stamp and the
        // binding are still there.
        if (w->merge == "outdated") return zb::Fail(zb::Error(std::string(kOutdated)));
        // A landed merge clears the map's stamp and every binding of the worktree.
        for (auto& [id, raw] : w->cards) {
          // Has to match the line OwnWorkflow writes, indent and line break included. For wt-1 the
          // whole line "  ownerWorktreeId: wt-1" goes, and the front matter around it stays
          // intact.
          const std::string stamp = "  ownerWorktreeId: " + req.WorktreeID + "\n";
          if (std::size_t at = raw.find(stamp); at != std::string::npos) raw.erase(at, stamp.size());
        }
        std::erase_if(w->bindings, [&](const auto& b) { return b.WorktreeID == req.WorktreeID; });
        // Fails only after the stamp and the binding are gone. The caller sees an error for a
        // merge that took place and can learn of it only by reading the state again.
        if (w->merge == "landed") return zb::Fail(zb::Error("context deadline exceeded"));
        domain::ProjectWorkflowStopMergeWorktreeResp out;
        out.Status = "merged";
        out.ResiduePath = w->residue;
        return out;
      });
  MustRegister(ctx, "project.worktree_agent_bindings",
               [w](wa::PureContextPtr, domain::ProjectWorktreeAgentBindingsReq) {
                 w->Add("bindings");
                 std::lock_guard lock(w->mu);
                 // The hook runs with mu held, so it must not take that mutex itself. It also runs
                 // before the answer is built, so its effect is in place by the time the agent
                 // gets the bindings.
                 if (w->on_bindings) w->on_bindings();
                 domain::ProjectWorktreeAgentBindingsResp out;
                 out.Bindings = w->bindings;
                 return out;
               });
  return ctx->RegisterDomain("project").Expose();
}

std::function<void(const wa::ContextPtr&)> WorkspaceCalls(const std::shared_ptr<World>& w) {
  return [w](const wa::ContextPtr& ctx) {
    MustRegister(ctx, "workspace.list_agents", [w](wa::PureContextPtr, domain::WorkspaceListAgentsReq req) {
      // Records the length of the project id, not the id, and answers with the whole list whatever
      // the project; choosing the children is left to the agent.
      w->Add("list " + std::to_string(req.ProjectID.size()));
      std::lock_guard lock(w->mu);
      return domain::AgentRefListResp{w->agents};
    });
  };
}

domain::AgentRef Listed(std::string id, std::string parent, std::string deletion = "", std::string actor = "") {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.DisplayName = "Agent " + a.ID;
  // Reads a.ID because id has already been moved from. By default w2 gets "actor-w2", which is
  // enough for error texts; a test that wants a pause delivered passes the id of a spawned actor.
  a.ActorID = actor.empty() ? "actor-" + a.ID : std::move(actor);
  a.ParentAgentID = std::move(parent);
  a.DeletionStatus = std::move(deletion);
  return a;
}

domain::Turn TurnIn(std::string id, std::string state) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = "assistant";
  t.State = std::move(state);
  t.StartedAt = "2026-01-01T00:00:00Z";
  return t;
}

class WorkflowEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project has to run first: the agent is spawned under its context, which exists only once
    // the project's start function has stored it. Hence the wait before SpawnUnder.
    c.SpawnScripted("project", [w = world](const wa::ContextPtr& ctx) { return ProjectCalls(w, ctx); });
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(world->mu);
      return world->ctx != nullptr;
    }));
    c.SpawnUnder(world->ctx);
    c.Spawn("coder", [r = refuse](Actor::Config& cfg) {
      cfg.permission_mode = "yolo";
      // Wraps the store the agent would have used and shares the flag with the fixture, so a test
      // can switch refusal on and off while the agent runs.
      cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, r, std::string(kReadOnly));
    });
  }
  // The agent owns `map` (with `worktree`, empty for non-coding work); its
  // turns end waiting, the last one still the active turn.
  void OwnWorkflow(std::string map, std::string worktree) {
    {
      std::lock_guard lock(world->mu);
      // The owner line is written only with a worktree; a map for non-coding work has an empty
      // data section.
      world->cards[map] = "---\nid: " + map + "\ntype: workflow\nstatus: doing\ndata:\n" +
                          (worktree.empty() ? std::string() : "  ownerWorktreeId: " + worktree + "\n") + "---\n\n# " +
                          map + "\n";
      // Without a worktree the bindings stay as they are, so a test that wants none must not have
      // set any before.
      if (!worktree.empty())
        world->bindings = {
            domain::ProjectWorktreeAgentBinding{std::string(kAgentID), worktree, "/wt", "b", "active", "own"}};
    }
    c.Run([&](const wa::ContextPtr& ctx) {
      {
        std::lock_guard lock(c.Agent()->Session().Mutex());
        session::SessionRecord& rec = c.Agent()->Session().Record();
        rec.Raw().ActiveWorkflow = domain::ActiveWorkflow{map, worktree};
        // A completed turn sits between two waiting ones, so a test can see that a change reaches
        // the waiting turns and which of them it reaches.
        rec.Turns().Turns = {TurnIn("turn-1", "waiting"), TurnIn("turn-2", "completed"), TurnIn("turn-3", "waiting")};
        rec.Status().State = "waiting";
        rec.Status().TurnID = "turn-3";
      }
      // Comes after the block above has released the session's mutex, as do the calls that mount
      // the mode card and refresh the worktree.
      c.Agent()->SetActiveTurnRef("turn-3");
      // The workflow's mode card is switched on here because a successful stop is expected to
      // switch it off, and a failed one to leave it on.
      c.Agent()->Mounted().EnsureModeActive(ctx, components::kWorkflowModeCard);
      // Brings the agent's view of its worktree in step with the binding set above; without it the
      // agent would not know of wt-1.
      ASSERT_TRUE(c.Agent()->Mounted().RefreshWorktreeStatus(ctx, true));
    });
  }
  // Returns a copy made under the lock, so the caller can look at it freely. It takes the
  // session's mutex itself and must be called without it held.
  domain::RawSession Raw() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Record().Raw();
  }
  // The states in turn order, copied under the session's mutex; like Raw, not to be called with
  // that mutex held.
  std::vector<std::string> TurnStates() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    std::vector<std::string> out;
    for (const domain::Turn& t : c.Agent()->Session().Record().Turns().Turns) out.push_back(t.State);
    return out;
  }
  void SetAgents(std::vector<domain::AgentRef> agents) {
    std::lock_guard lock(world->mu);
    world->agents = std::move(agents);
  }

  // The refusing store fails with this text, and the expected errors are put together from it.
  static constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  // Set, the agent's store refuses every save.
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<World> world = std::make_shared<World>();
  // Declared last because its initialiser uses world, and members are built in the order they are
  // declared. It is also destroyed first, while the World and the flag are still held here.
  AgentContainer c{/*with_manager=*/true, /*fake_runtime_clock=*/false, WorkspaceCalls(world)};
};

TEST_F(WorkflowEndTest, AStopNeedsAWorkflowAndNoLiveChild) {
  zb::Result<domain::AgentWorkflowStopResp> none = c.Call<domain::AgentWorkflowStopResp>("workflow_stop");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "agent.workflow_stop: no active workflow");

  OwnWorkflow("map-1", "");
  const std::string owner(kAgentID);
  // Of these four only w2 holds the stop: the first is the owner itself, w1 is already being
  // deleted, and o1 has another parent. That is why the error counts 1.
  SetAgents({Listed("me", "", "", owner), Listed("w1", owner, "deleting"), Listed("o1", "someone-else"),
             Listed("w2", owner, "")});
  zb::Result<domain::AgentWorkflowStopResp> blocked = c.Call<domain::AgentWorkflowStopResp>("workflow_stop");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with(
      "agent.workflow_stop: 1 workflow child agent(s) still exist: id=w2 name=\"Agent w2\" actorId=actor-w2. "
      "Terminate each child before stopping:"))
      << blocked.error().Text();
  EXPECT_NE(blocked.error().Text().find("CallerAgentId=\"" + owner + "\""), std::string::npos);
  // The project id sent with the list request is 32 characters long; the record holds just the
  // length.
  EXPECT_TRUE(world->Saw("list 32"));
  // The refusal comes before the map card's status is touched.
  EXPECT_FALSE(world->Saw("status"));
  ASSERT_TRUE(Raw().ActiveWorkflow);

  // A child whose removal is under way does not hold the stop.
  SetAgents({Listed("me", "", "", owner), Listed("w1", owner, "deleting")});
  zb::Result<domain::AgentWorkflowStopResp> stopped = c.Call<domain::AgentWorkflowStopResp>("workflow_stop");
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->MapCardID, "map-1");
  // An empty residue path is left out of the JSON, not sent as an empty string.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(zs::Any(*stopped)), R"({"MapCardId":"map-1"})");
}

TEST_F(WorkflowEndTest, AStopMergesOnlyASyncedOwnerWorktreeAndCompletesTheWaitingTurns) {
  struct Case {
    const char* name;
    std::string worktree;
    std::string merge;
    std::string residue;
    std::string error;  // empty: the stop succeeds
  };
  // The "landed" row counts as a success although the merge call failed, because the binding is
  // gone when it is read again. The "outdated" row fails, its binding being still there; its error
  // is given as a prefix, with the project's text checked separately.
  const Case cases[] = {
      {"non-coding", "", "merged", "", ""},
      {"merged", "wt-1", "merged", "/wt/residue", ""},
      {"landed", "wt-1", "landed", "/wt/residue", ""},
      {"outdated", "wt-1", "outdated", "",
       "agent.workflow_stop: completing workflow \"map-1\" failed (workflow still "
       "active; resolve the cause and retry workflow_stop): "},
  };
  for (const Case& k : cases) {
    // Sets up the workflow anew for each row, since a successful stop has ended it and, with a
    // worktree, the merge has removed the stamp and the binding.
    OwnWorkflow("map-1", k.worktree);
    {
      std::lock_guard lock(world->mu);
      world->merge = k.merge;
      world->residue = k.residue;
    }
    // OwnWorkflow's refresh has already read the bindings; without clearing the record, the check
    // for "bindings" below would pass even if the stop read none.
    world->Clear();
    zb::Result<domain::AgentWorkflowStopResp> got = c.Call<domain::AgentWorkflowStopResp>("workflow_stop");
    // A merge is asked for exactly when the workflow owns a worktree, so the non-coding row must
    // show none.
    EXPECT_EQ(world->Saw("merge wt-1 synced"), !k.worktree.empty()) << k.name;
    EXPECT_TRUE(world->Saw("bindings")) << k.name;  // the binding is read again either way
    if (!k.error.empty()) {
      ASSERT_FALSE(got) << k.name;
      // The project's refusal, as its reply carries it.
      EXPECT_TRUE(got.error().Text().starts_with(k.error)) << got.error().Text();
      EXPECT_TRUE(got.error().Text().ends_with(kOutdated)) << got.error().Text();
      // After the refused merge everything is as before: the workflow active, the map's status
      // unset, the turns waiting and the mode card on, so the stop can be tried again.
      EXPECT_TRUE(Raw().ActiveWorkflow) << k.name;
      EXPECT_FALSE(world->Saw("status")) << k.name;
      EXPECT_EQ(TurnStates(), (std::vector<std::string>{"waiting", "completed", "waiting"})) << k.name;
      EXPECT_TRUE(c.Agent()->Mounted().CardRefEnabled(components::kWorkflowModeCard)) << k.name;
      continue;
    }
    ASSERT_TRUE(got) << k.name << ": " << got.error().Text();
    EXPECT_EQ(got->MapCardID, "map-1") << k.name;
    // A merge whose answer was lost reports no residue it never saw.
    EXPECT_EQ(got->ResiduePath, k.merge == "merged" ? k.residue : "") << k.name;
    EXPECT_TRUE(world->Saw("status map-1 done")) << k.name;
    EXPECT_FALSE(Raw().ActiveWorkflow) << k.name;
    EXPECT_FALSE(c.Agent()->Mounted().CardRefEnabled(components::kWorkflowModeCard)) << k.name;
    // Both waiting turns are completed, not just the last one, which was the active turn.
    EXPECT_EQ(TurnStates(), (std::vector<std::string>{"completed", "completed", "completed"})) << k.name;
    EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "") << k.name;
    // Taken only after Raw and TurnStates, which lock the same mutex; it is held until the end of
    // the loop's round.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    EXPECT_EQ(c.Agent()->Session().Record().Status().TurnID, "") << k.name;
  }
}

TEST_F(WorkflowEndTest, AFailedMergeAfterAGoalIsShownAndKeepsTheBinding) {
  // Calls the turn end's merge directly on the agent's context, so no goal has to be run to its
  // end; the turn id is the one the failure step should carry.
  auto merge = [&](std::string_view turn) {
    c.Run([&](const wa::ContextPtr& ctx) { c.Agent()->Run().TurnEnd().AutoMergeWorktree(ctx, turn); });
  };
  auto steps = [&] {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Record().Steps().ToVector();
  };
  // Without a worktree, or while a workflow owns the merge: nothing.
  merge("turn-1");
  EXPECT_FALSE(world->Saw("merge"));
  OwnWorkflow("map-1", "wt-1");
  merge("turn-1");
  EXPECT_FALSE(world->Saw("merge"));
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    // Only the workflow is taken away. The worktree stays bound, which leaves the one state in
    // which the merge after a goal does act.
    c.Agent()->Session().Record().Raw().ActiveWorkflow.reset();
  }
  const std::size_t before = steps().size();
  {
    std::lock_guard lock(world->mu);
    world->merge = "outdated";
  }
  merge("turn-7");
  // Other than a stop, this merge does not require the worktree to be synced beforehand.
  EXPECT_TRUE(world->Saw("merge wt-1 rebase"));
  std::vector<domain::Step> after = steps();
  // The failure adds one closed system step to the turn that was named, even though turn-7 is not
  // among the agent's turns.
  ASSERT_EQ(after.size(), before + 1);
  const domain::Step& shown = after.back();
  EXPECT_EQ(shown.Role, "system");
  EXPECT_EQ(shown.Meta, "system");
  EXPECT_EQ(shown.TurnID, "turn-7");
  EXPECT_TRUE(shown.Closed);
  ASSERT_EQ(shown.Content.size(), 1u);
  EXPECT_TRUE(shown.Content[0].Text.starts_with("Worktree auto-merge failed after goal completion.\n\n"))
      << shown.Content[0].Text;
  EXPECT_NE(shown.Content[0].Text.find(std::string(kOutdated) + "\n\nThe goal is complete;"), std::string::npos)
      << shown.Content[0].Text;
  // The refused merge changed no binding in the project, and the agent still holds the worktree.
  EXPECT_EQ(c.Agent()->Mounted().WorktreeState().id, "wt-1");
  EXPECT_EQ(c.LogCount("agent: auto-merge worktree after goal completion failed; binding kept, resolve manually"), 1);

  // A merge that lands releases the binding.
  {
    std::lock_guard lock(world->mu);
    world->merge = "merged";
  }
  merge("turn-8");
  // Success adds no step; only the failure is shown.
  EXPECT_EQ(steps().size(), before + 1);
  // The fake removed the binding as the merge landed, and the agent's own state has followed.
  EXPECT_EQ(c.Agent()->Mounted().WorktreeState().id, "");
}

// A real agent whose turn runs (an engine that is never started, so the
// pause is only recorded).
struct Child {
  std::shared_ptr<Actor> agent;
  wa::RefPtr ref;
  std::shared_ptr<turn::TurnEngine> engine;
  // The engine was put into the agent by hand, so it is taken out again before the pointers go.
  // The agent is null when the spawn failed.
  ~Child() {
    if (agent) agent->SetTurnEngine(nullptr);
  }
};

std::unique_ptr<Child> SpawnChild(AgentContainer& c, const std::filesystem::path& dir, std::string id) {
  auto child = std::make_unique<Child>();
  Actor::Config cfg;
  cfg.identity = session::Identity{id, "Worker", "coder", false};
  cfg.workspace_id = "ws-1";
  persist::PersistConfig pc;
  // A data directory of its own for each child keeps their stores apart.
  pc.DataDir = dir / id;
  pc.Prefix = std::string(session::kAgentStorePrefix);
  cfg.store = *persist::New(pc);
  cfg.actor_data_dir = dir / id;
  // The actor is made inside the props' factory, and Spawn returns only a reference to it. The
  // shared holder carries the pointer out, so the test can reach the agent directly.
  auto holder = std::make_shared<std::shared_ptr<Actor>>();
  wa::Props props([cfg, holder] {
    auto a = std::make_shared<Actor>(cfg);
    *holder = a;
    return a;
  });
  // The name takes the first four characters of the id, giving "worker-1111" and "worker-2222", so
  // ids used together must differ there.
  zb::Result<wa::RefPtr> ref = c.App()->Spawn(props.WithRole("system").WithPlanner(), "worker-" + id.substr(0, 4));
  EXPECT_TRUE(ref) << ref.error().Text();
  // A failed spawn gives back a Child without an agent; the caller has to check for that before
  // using it.
  if (!ref) return child;
  child->ref = *ref;
  // Waits for the start to be done, not just for the object to exist, before an engine is put into
  // it.
  EXPECT_TRUE(Eventually([&] { return *holder != nullptr && (*holder)->StartDone().IsSet(); }));
  child->agent = *holder;
  turn::TurnEngineSetup setup;
  setup.turn_id = "turn-1";
  child->engine = std::make_shared<turn::TurnEngine>(std::move(setup));
  // Engine and active turn reference both name turn-1, so the child looks like an agent in the
  // middle of that turn.
  child->agent->SetTurnEngine(child->engine);
  child->agent->SetActiveTurnRef("turn-1");
  return child;
}

TEST_F(WorkflowEndTest, PauseAllPausesTheLiveChildrenAndMarksTheOwnerPausedByTheUser) {
  zb::Result<domain::AgentWorkflowPauseAllResp> none = c.Call<domain::AgentWorkflowPauseAllResp>("workflow_pause_all");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "agent.workflow_pause_all: no active workflow");

  OwnWorkflow("map-1", "");
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    // An owner whose turn is still running is refused; the state is put back to "waiting" before
    // the call that should succeed.
    c.Agent()->Session().Record().Status().State = "running";
  }
  zb::Result<domain::AgentWorkflowPauseAllResp> running =
      c.Call<domain::AgentWorkflowPauseAllResp>("workflow_pause_all");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().Text(), "agent.workflow_pause_all: owner turn state \"running\", want \"waiting\"");

  persist::testing::TempDir dir;
  // Only the first child is listed at first. The second comes in later as one being deleted, with
  // an engine that shows whether a pause reached it.
  std::unique_ptr<Child> live = SpawnChild(c, dir.path(), "11111111111111111111111111111111");
  std::unique_ptr<Child> leaving = SpawnChild(c, dir.path(), "22222222222222222222222222222222");
  ASSERT_TRUE(live->agent && leaving->agent);
  const std::string owner(kAgentID);
  // One live child and three entries that are not: the owner itself and two agents of other
  // parents. This gives PausedCount 1 and SkippedCount 3.
  SetAgents({Listed("me", "", "", owner), Listed("o1", "someone-else"), Listed("o2", "other"),
             Listed("w1", owner, "", live->ref->ID().String())});
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Record().Status().State = "waiting";
  }
  zb::Result<domain::AgentWorkflowPauseAllResp> paused =
      c.Call<domain::AgentWorkflowPauseAllResp>("workflow_pause_all");
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_EQ(paused->PausedCount, 1);
  EXPECT_EQ(paused->SkippedCount, 3);
  // The child is another actor, so the pause may arrive after the owner's call has returned.
  EXPECT_TRUE(Eventually([&] { return live->engine->PauseRequested(); }));
  // The last turn, which was waiting and active, is the one paused.
  EXPECT_EQ(TurnStates()[2], "paused");
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    EXPECT_EQ(c.Agent()->Session().Record().Status().State, "paused");
    EXPECT_EQ(c.Agent()->Session().Record().Status().PauseKind, "user");
    EXPECT_EQ(c.Agent()->Session().Record().Turns().Turns[2].PauseReason, "user");
  }
  // A pause keeps the workflow; only a stop ends it.
  EXPECT_TRUE(Raw().ActiveWorkflow);

  // Through the agent's own pause, without an active turn: a child being
  // removed gets no pause, one without a reference is skipped.
  live->engine = std::make_shared<turn::TurnEngine>(turn::TurnEngineSetup{});
  // The child gets a fresh engine because the first one already reports a requested pause and
  // could not show a second.
  live->agent->SetTurnEngine(live->engine);
  SetAgents({Listed("w1", owner, "", live->ref->ID().String()),
             Listed("w2", owner, "deleting", leaving->ref->ID().String()), Listed("w3", owner, "", "not-an-id")});
  c.Agent()->SetActiveTurnRef("");
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Record().Status().State = "waiting";
    // Cleared so that "user" further down can only come from this pause, not from the one before.
    c.Agent()->Session().Record().Status().PauseKind.clear();
  }
  zb::Result<domain::AgentPauseResp> sent =
      c.Call<domain::AgentPauseResp>("agent_pause", zs::Any(domain::AgentPauseReq{}));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(sent->Sent);
  EXPECT_TRUE(Eventually([&] { return live->engine->PauseRequested(); }));
  // Checked once the live child has its pause, when the owner has been through the list.
  EXPECT_FALSE(leaving->engine->PauseRequested());
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    EXPECT_EQ(c.Agent()->Session().Record().Status().State, "paused");
    EXPECT_EQ(c.Agent()->Session().Record().Status().PauseKind, "user");
    // The direct call below accepts only a waiting owner, and the pause has just changed that.
    c.Agent()->Session().Record().Status().State = "waiting";
  }
  // The same list counted: the removed child and the unresolvable one are
  // skipped.
  c.Run([&](const wa::ContextPtr& ctx) {
    // Goes to the handler directly with the same three entries: w1 is paused, while w2, being
    // deleted, and w3, whose reference cannot be resolved, make up the 2 skipped.
    zb::Result<domain::AgentWorkflowPauseAllResp> again = c.Agent()->Workflows().HandleWorkflowPauseAll(ctx);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->PausedCount, 1);
    EXPECT_EQ(again->SkippedCount, 2);
  });
  // Two children were skipped but one line is logged: it is about a reference that cannot be
  // resolved, not about a child being deleted.
  EXPECT_EQ(c.LogCount("agent.workflow_pause_all: child ref unavailable, skipping"), 1);
  EXPECT_FALSE(leaving->engine->PauseRequested());
}

// A stop whose merge and end the store keeps, but which the store refuses
// to take the worktree card off (the merge ended the binding), fails its
// call with the store's error: the workflow has ended, and the card stays
// as the store holds it until a refresh brings it in step.
TEST_F(WorkflowEndTest, AStopWhoseWorktreeCardTheStoreRefusesFailsAndKeepsTheCard) {
  OwnWorkflow("map-1", "wt-1");
  SetAgents({});
  // Makes sure the card is on to begin with, so finding it on after the stop means something.
  ASSERT_TRUE(c.Agent()->Mounted().CardRefEnabled(components::kWorktreeModeCard));
  {
    std::lock_guard lock(world->mu);
    // Refusal starts only when the bindings are read. Saves made before that point are kept, so
    // the workflow's end is stored and the removal of the worktree card is what fails. The hook
    // touches only the flag, as it runs under the World's mutex.
    world->on_bindings = [r = refuse] { r->store(true); };
  }
  zb::Result<domain::AgentWorkflowStopResp> got = c.Call<domain::AgentWorkflowStopResp>("workflow_stop");
  refuse->store(false);
  {
    std::lock_guard lock(world->mu);
    // The refresh at the end reads the bindings too; with the hook still set it would make the
    // store refuse again.
    world->on_bindings = nullptr;
  }
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find(fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixWorkflowStop, kReadOnly)),
            std::string::npos)
      << got.error().Text();
  EXPECT_TRUE(world->Saw("merge wt-1 synced"));
  // The error does not undo the end of the workflow: the call fails, yet nothing is active any
  // more.
  EXPECT_FALSE(Raw().ActiveWorkflow);
  EXPECT_TRUE(c.Agent()->Mounted().CardRefEnabled(components::kWorktreeModeCard));

  // The next refresh, with the store writing again, takes the card off.
  c.Run([&](const wa::ContextPtr& ctx) { ASSERT_TRUE(c.Agent()->Mounted().RefreshWorktreeStatus(ctx, true)); });
  EXPECT_FALSE(c.Agent()->Mounted().CardRefEnabled(components::kWorktreeModeCard));
}

// While the store refuses to save, pausing a waiting workflow fails its
// call with the store's error and leaves the owner's turn as stored.
TEST_F(WorkflowEndTest, APauseTheStoreRefusesFailsItsCallAndLeavesTheOwnerAsStored) {
  OwnWorkflow("map-1", "");
  SetAgents({});
  // Both calls must give this text with the prefix of workflow_pause_all, so agent_pause on a
  // waiting owner reports the failure of the workflow pause.
  const std::string want = fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixWorkflowPauseAll, kReadOnly);
  const auto status = [&] {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Record().Status().State + "/" + c.Agent()->Session().Record().Status().PauseKind;
  };
  const struct {
    std::string_view call;
    zs::Any payload;
  } cases[] = {{"workflow_pause_all", zs::Any()}, {"agent_pause", zs::Any(domain::AgentPauseReq{})}};
  // The second case needs no new setup: the refused pause has to leave the owner waiting, and that
  // is where the next one starts.
  for (const auto& k : cases) {
    refuse->store(true);
    zb::Result<zs::Any> got = c.Call<zs::Any>(k.call, k.payload);
    refuse->store(false);
    ASSERT_FALSE(got) << k.call;
    EXPECT_NE(got.error().Text().find(want), std::string::npos) << k.call << ": " << got.error().Text();
    EXPECT_EQ(TurnStates(), (std::vector<std::string>{"waiting", "completed", "waiting"})) << k.call;
    // State, a slash and an empty pause kind: neither half of the pause is left behind.
    EXPECT_EQ(status(), "waiting/") << k.call;
  }
}

TEST_F(WorkflowEndTest, TheWorkBlocksReachTheHotContextAndTheGoalRefresh) {
  {
    std::lock_guard lock(world->mu);
    world->cards["task-7"] = "---\nid: task-7\ntype: task\n---\n\nMake it work.\n";
  }
  OwnWorkflow("map-1", "");
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    domain::RawSession& raw = c.Agent()->Session().Record().Raw();
    domain::SessionGoal g;
    g.Condition = "ship";
    g.Confirmed = true;
    g.MaxTurns = 10;
    // The binding decides which block the goal gets: with a task card it is "Bound Task Card",
    // without one "Active Goal".
    g.BoundTaskCardID = "task-7";
    raw.Goal = g;
    // One task in progress and one completed; the board must show only the first, as "◐ Write
    // (Writing)".
    raw.Tasks = {domain::TurnTask{"1", "Write", "in_progress", "Writing"},
                 domain::TurnTask{"2", "Done", "completed", ""}};
  }
  std::vector<domain::ContentBlock> hot;
  std::optional<domain::ContentBlock> refreshed;
  c.Run([&](const wa::ContextPtr& ctx) {
    hot = context::ResolveHotContext(ctx, c.Agent()->Run().Request().PromptContext(ctx));
    refreshed = BuildGoalBlock(*c.Agent(), ctx);
  });
  // At least three, since the prompt may carry further blocks after these; their order is task
  // card, workflow, task board.
  ASSERT_GE(hot.size(), 3u);
  // The block shows the card's text without its front matter and adds the status tree from the
  // hierarchy call.
  EXPECT_TRUE(hot[0].Text.starts_with("## Bound Task Card\n\n- Card ID: task-7\n")) << hot[0].Text;
  EXPECT_NE(hot[0].Text.find("### Task card body\n\nMake it work.\n\n### Card status tree\n\n- task-7 (doing)\n"),
            std::string::npos)
      << hot[0].Text;
  EXPECT_TRUE(world->Saw("hierarchy task-7 32"));
  EXPECT_EQ(
      hot[1].Text,
      "## Active Workflow\n\n- Map: map-1\n- Map status: doing\n- Frontier:\n  - t1 (todo)\n- Next: review pending "
      "workers, then assign only appropriate frontier tasks.\n");
  EXPECT_EQ(hot[2].Text, "## Current Task Board\n\n◐ Write (Writing)\n");
  ASSERT_TRUE(refreshed);
  // The block made for a refresh equals the one in the hot context, so exchanging one for the
  // other does not alter the text.
  EXPECT_EQ(refreshed->Text, hot[0].Text);

  // Without a workflow or its mode there is no workflow block; an unbound
  // goal gets the goal block.
  c.Run([&](const wa::ContextPtr& ctx) {
    {
      // Confined to this inner block, so the mutex is free when the mode is switched off and the
      // blocks are built.
      std::lock_guard lock(c.Agent()->Session().Mutex());
      domain::RawSession& raw = c.Agent()->Session().Record().Raw();
      raw.ActiveWorkflow.reset();
      raw.Goal->BoundTaskCardID.clear();
      raw.Tasks.clear();
    }
    c.Agent()->Mounted().DeactivateMode(ctx, components::kWorkflowModeCard);
    hot = BuildWorkBlocks(*c.Agent(), ctx);
  });
  // Exactly one, because BuildWorkBlocks is called directly here: no workflow, no tasks, just the
  // goal.
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_TRUE(hot[0].Text.starts_with("## Active Goal\n\nship\n\n- Turn limit: 10\n")) << hot[0].Text;
}

// Counts matches that do not overlap, as the search goes on behind each one. It moves on by the
// length of `what`, which therefore must not be empty.
std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A real turn on the loopback provider: the bound task's block, refreshed
// before the request, goes out once beside the workflow block.
TEST_F(WorkflowEndTest, AModelRequestCarriesEachWorkBlockOnce) {
  {
    std::lock_guard lock(world->mu);
    world->cards["task-7"] = "---\nid: task-7\ntype: task\n---\n\nMake it work.\n";
    // Set here and not through OwnWorkflow, which would also leave the agent with waiting turns;
    // the workflow block needs just the map's card, the active workflow and its mode.
    world->cards["map-1"] = "---\nid: map-1\nstatus: doing\n---\n";
  }
  c.Run([&](const wa::ContextPtr& ctx) {
    {
      std::lock_guard lock(c.Agent()->Session().Mutex());
      domain::RawSession& raw = c.Agent()->Session().Record().Raw();
      raw.ActiveWorkflow = domain::ActiveWorkflow{"map-1", ""};
      domain::SessionGoal g;
      g.Condition = "ship";
      g.Confirmed = true;
      g.MaxTurns = 1;
      // The goal already stands at its limit, turn 1 of 1, before the run starts.
      g.TurnCount = 1;
      g.BoundTaskCardID = "task-7";
      raw.Goal = g;
    }
    c.Agent()->Mounted().EnsureModeActive(ctx, components::kWorkflowModeCard);
  });
  domain::ManualCallableUnit u{};
  u.Model = "m1";
  u.ProviderName = "prov-workflow-blocks";
  u.MaxContextLength = 64000;
  c.Pool("system", {u});
  c.RunTurns();
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  // The provider is shared between tests, so requests and scripts of earlier ones are cleared
  // before requests[0] is relied on.
  fake.Reset();
  // Two stream chunks: one with text, one that only ends the answer with "stop", so the model asks
  // for no tool.
  fake.Script(llmclient::testing::ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Working."}}]})",
                                              R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "go on";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    ASSERT_TRUE(c.Agent()->Run().StartTurnWithName(ctx, "", in));
  });
  // The turn runs on after StartTurnWithName returns; the log line marks the point from which the
  // recorded requests can be read.
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  const std::vector<llmclient::testing::RecordedRequest> requests = fake.Requests();
  ASSERT_FALSE(requests.empty());
  const std::string& body = requests[0].body;
  // The block is made with the hot context and again by the refresh before the request, so a
  // refresh that added instead of replaced would show as 2.
  EXPECT_EQ(Occurrences(body, "## Bound Task Card"), 1u) << body;
  EXPECT_EQ(Occurrences(body, "## Active Workflow"), 1u) << body;
  EXPECT_NE(body.find("Make it work."), std::string::npos) << body;
  EXPECT_TRUE(world->Saw("hierarchy task-7 32"));
}

}  // namespace workflow_stop_test
}  // namespace quillnest::agent

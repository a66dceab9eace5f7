/*
 * Tests the agent actor in two ways: through calls sent into a booted app, and on an Actor built
 * directly over a temporary directory. For the first, Container boots a root actor that spawns a
 * CallsAgent, sends payloads to it through a gateway session and decodes the replies. The direct
 * tests change the actor's state, call TakeSnapshot and compare what it publishes. The two sides
 * of a Container share one Spawned record, which the start-up fills, so a call needs the agent to
 * have been spawned first.
 */
#include "pkg/actor/agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/domain/step_fold.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::MustRegister;

using testing::AgentConfig;
using testing::FileStore;
using testing::kActorID;

constexpr std::string_view kCallReadSnapshot = "read_snapshot";
// A stand-in for the turn engine: records a tool result as its steps and
// stores the whole result as a snapshot, as a large read does.
constexpr std::string_view kCallStoreResult = "test_store_result";

// The tests fill this by position, step id, then snapshot id, then content. The three fields are
// strings, so a changed order would still compile and swap their meaning.
struct StoreResultReq {
  std::string StepID;
  std::string SnapshotID;
  std::string Content;
};
ZARVO_RECORD(StoreResultReq, "agenttest", ZARVO_FIELD(StepID, "StepID", R"(json:"stepId")"),
             ZARVO_FIELD(SnapshotID, "SnapshotID", R"(json:"snapshotId")"),
             ZARVO_FIELD(Content, "Content", R"(json:"content")"));

// Both events of a stored result come from here with the same turn and step id, which is why they
// fold into one step and not two.
domain::StepEvent Event(std::string_view kind, std::string_view step_id) {
  domain::StepEvent e;
  e.Kind = std::string(kind);
  e.StepID = std::string(step_id);
  e.TurnID = "turn-1";
  e.Role = "tool";
  e.StepType = "tool_result";
  return e;
}

// The agent with this issue's calls registered as the start-up will
// register them, plus the engine stand-in.
class CallsAgent final : public Actor {
 public:
  using Actor::Actor;
  // The event kind is registered before the call that records step events, and the stored state is
  // loaded before the first snapshot is published. A refused registration ends the start with its
  // error.
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    if (zb::Status st = ctx->RegisterEventKind(domain::kStepEventKind, zs::Any(domain::StepEvent{}),
                                               {wa::WithVisibility(wa::kVisibilityPublic)});
        !st) {
      return st;
    }
    Storage().LoadMailbox(ctx);
    Storage().LoadRequestRecords();
    // Marked before TakeSnapshot so that the first published snapshot already reads as ready; an
    // Actor that skips this publishes ready as false, as a direct test below checks.
    MarkSnapshotReady();
    TakeSnapshot();
    MustRegister(ctx, kCallReadSnapshot,
                 [this](wa::PureContextPtr, session::ReadSnapshotReq req) { return Storage().HandleReadSnapshot(req); },
                 {wa::WithVisibility(wa::kVisibilityPublic)});
    // Opens the step, appends the block that names the snapshot, then stores the content and saves
    // the mailbox. A failure returns at once, so steps recorded before it stay recorded.
    MustRegister(ctx, kCallStoreResult,
                 [this](wa::ContextPtr c, StoreResultReq req) -> zb::Result<std::string> {
                   if (zb::Status st = RecordActorStepEvent(c, Event(domain::kStepOpened, req.StepID)); !st) {
                     return zb::Fail(st.error());
                   }
                   domain::StepEvent result = Event(domain::kStepBlockAppended, req.StepID);
                   domain::ContentBlock block;
                   block.Type = "tool_result";
                   block.ToolUseID = "tu-1";
                   block.Text = "[full result stored as snapshot " + req.SnapshotID + "]";
                   result.Block = block;
                   if (zb::Status st = RecordActorStepEvent(c, result); !st) return zb::Fail(st.error());
                   if (zb::Status st = Storage().SaveSnapshot(req.SnapshotID, req.Content); !st)
                     return zb::Fail(st.error());
                   Storage().SaveMailbox(c);
                   return std::string("stored");
                 },
                 {wa::WithVisibility(wa::kVisibilityPublic)});
    return {};
  }
};

// One agent in a running container, called as a gateway client would.
class Container {
 public:
  explicit Container(const TempDir& dir) {
    auto config = AgentConfig(dir);
    auto holder = agent_;
    auto made = wendrel::app::WithRootActor([config, holder] { return std::make_shared<Root>(config, holder); });
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::vector<wendrel::app::Option>{made});
    // Root's OnStart fills agent_->ref, which Call dereferences, so the constructor waits for the
    // start before it opens the session.
    EXPECT_TRUE(booted_->app->WaitForAllCellsStart(std::chrono::seconds(5)));
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // The reply of `call_id`, or the error text without the handler prefix.
  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload) {
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(session_, agent_->ref, call_id, payload)->Final(wc::Background());
    // The prefix is dropped so that a test can compare the whole error text with the agent's own
    // message.
    if (!v) return zb::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
    const zs::Bytes* bytes = v->Get<zs::Bytes>();
    // A reply may arrive as encoded bytes or as a value; the value is encoded here, so both reach
    // Resp through the same JSON decoding.
    const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
    Resp out{};
    if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) {
      return zb::Fail("decode " + json + ": " + st.error().Text());
    }
    return out;
  }

  std::shared_ptr<CallsAgent> Agent() const { return agent_->actor; }

 private:
  // Filled from two places: the props factory sets actor when it builds the agent, and
  // Root::OnStart sets ref once Spawn has returned.
  struct Spawned {
    wa::RefPtr ref;
    std::shared_ptr<CallsAgent> actor;
  };
  class Root final : public wa::Base {
   public:
    Root(quillnest::agent::Actor::Config config, std::shared_ptr<Spawned> spawned)
        : config_(std::move(config)), spawned_(std::move(spawned)) {}
    zb::Status OnStart(const wa::ContextPtr& ctx) override {
      // The factory captures its own copies and not this, so it does not depend on Root's
      // lifetime. Running it again would point actor at the newer agent.
      auto props = wa::Props([config = config_, spawned = spawned_] {
        auto a = std::make_shared<CallsAgent>(config);
        spawned->actor = a;
        return a;
      });
      auto ref = ctx->Spawn(props.WithRole("system"), "agent");
      if (!ref) return zb::Fail(ref.error());
      spawned_->ref = *ref;
      return {};
    }

   private:
    quillnest::agent::Actor::Config config_;
    std::shared_ptr<Spawned> spawned_;
  };

  std::shared_ptr<Spawned> agent_ = std::make_shared<Spawned>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr session_;
};

TEST(AgentActorTest, ASnapshotStoredBesideAStepIsReadBackByIdThroughTheCall) {
  TempDir dir;
  Container c(dir);
  const std::string big(70000, 'x');
  auto stored = c.Call<std::string>(kCallStoreResult, zs::Any(StoreResultReq{"step-1", "snap-1", big}));
  ASSERT_TRUE(stored) << stored.error().Text();

  auto read = c.Call<session::ReadSnapshotResp>(kCallReadSnapshot, zs::Any(session::ReadSnapshotReq{"snap-1"}));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Content.size(), big.size());
  // Compared as a bool because EXPECT_EQ would print both 70000-character strings on a mismatch;
  // the size check above gives the readable hint.
  EXPECT_TRUE(read->Content == big);

  // The step that names it is in the read-only snapshot, numbered once.
  auto snap = c.Agent()->Snapshot();
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(snap->ready);
  // Two events were recorded for step-1, the opening and the block, so one step with one block
  // proves that they were folded together.
  ASSERT_EQ(snap->steps.size(), 1u);
  EXPECT_EQ(snap->steps[0].ID, "step-1");
  EXPECT_EQ(snap->steps[0].Seq, 1);
  ASSERT_EQ(snap->steps[0].Content.size(), 1u);
  EXPECT_EQ(snap->steps[0].Content[0].Text, "[full result stored as snapshot snap-1]");
  EXPECT_TRUE(fs::exists(fs::path(dir / ".actors") / "agent" / kActorID / "snapshots" / "snap-1.snapshot"));
}

TEST(AgentActorTest, UnknownOrPathLikeSnapshotIdsAreNotFound) {
  TempDir dir;
  Container c(dir);
  // A file one folder up, which a path-like id would reach.
  auto stored = c.Call<std::string>(kCallStoreResult, zs::Any(StoreResultReq{"step-1", "real", "secret"}));
  ASSERT_TRUE(stored) << stored.error().Text();
  // From the snapshots folder, "../snapshots/real" leads back to the file just stored, so a
  // not-found answer there shows that the id itself was turned down. Both slash styles are tried
  // because backslash separates folders on Windows. The error text is the same as for an id that
  // was not stored.
  for (std::string id : {"never-stored", "../snapshots/real", "..\\snapshots\\real", "a/b", "a\\b"}) {
    auto read = c.Call<session::ReadSnapshotResp>(kCallReadSnapshot, zs::Any(session::ReadSnapshotReq{id}));
    ASSERT_FALSE(read) << id;
    EXPECT_EQ(read.error().Text(), fmt::format(session::kErrSnapshotNotFound, id)) << id;
  }
}

TEST(AgentActorTest, TheTurnReferenceAndTheSlotsReadWhatWasSet) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  EXPECT_EQ(a.Type(), "agent");
  EXPECT_EQ(a.ActiveTurnSnapshot(), (std::pair<std::string, std::int64_t>{"", 0}));
  a.SetActiveTurnRef("turn-3");
  a.SetActiveTurnOrder(3);
  EXPECT_EQ(a.GetActiveTurnRef(), "turn-3");
  EXPECT_EQ(a.ActiveTurnSnapshot(), (std::pair<std::string, std::int64_t>{"turn-3", 3}));
  a.TakeSnapshot();
  ASSERT_NE(a.Snapshot(), nullptr);
  EXPECT_EQ(a.Snapshot()->active_turn_ref, "turn-3");
  // This actor was built without running OnStart, so nothing has marked its snapshot ready.
  EXPECT_FALSE(a.Snapshot()->ready);
  a.SetActiveTurnRef("");
  EXPECT_EQ(a.Snapshot()->active_turn_ref, "turn-3") << "a snapshot never changes once published";

  domain::ModelUnit unit;
  unit.Model = "m1";
  unit.Provider = "p1";
  a.SetPendingChangeUnit(unit);
  auto taken = a.TakePendingChangeUnit();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Model, "m1");
  // Taking the unit also empties the slot, so a switch is handed out once.
  EXPECT_FALSE(a.TakePendingChangeUnit().has_value());
}

TEST(AgentActorTest, APendingPlanShowsInTheSnapshotsTurnStatus) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  {
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Document().plan.Status = "pending_approval";
    a.Session().Document().plan.Task = "tidy the docs";
  }
  a.TakeSnapshot();
  ASSERT_NE(a.Snapshot(), nullptr);
  // No plan mode is set by hand: the snapshot derives it from the plan's "pending_approval"
  // status.
  EXPECT_TRUE(a.Snapshot()->turn_status.PlanMode);
  EXPECT_EQ(a.Snapshot()->turn_status.PlanTask, "tidy the docs");
}

// Watchers read the "Session" component again only once a build found its
// turn records changed; a build for anything else leaves it as it was read.
TEST(AgentActorTest, TheSessionComponentChangesOnlyWithItsTurns) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  std::vector<wendrel::projection::DeclaredComponent> components = a.Components();
  // The iterator points into the local vector, which therefore has to live as long as session is
  // used.
  auto session = std::find_if(components.begin(), components.end(), [](const auto& c) { return c.Name == "Session"; });
  ASSERT_NE(session, components.end());
  const auto read = [&] { return *zarvo::transport::MarshalJSON(*session->Snapshot()); };
  a.TakeSnapshot();
  // The baseline for both halves: a build after a title change must leave this count as it is, and
  // a build after a new turn must move it.
  const std::uint64_t first = session->Changes();
  {
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Document().title = "A title";
  }
  a.TakeSnapshot();
  EXPECT_EQ(session->Changes(), first);
  {
    std::lock_guard lock(a.Session().Mutex());
    domain::Turn t;
    t.ID = "user-turn-1";
    t.UserInput = "hello";
    a.Session().Record().Turns().Turns.push_back(std::move(t));
  }
  // The component still shows the last build, which had no such turn.
  EXPECT_EQ(read().find("user-turn-1"), std::string::npos) << read();
  a.TakeSnapshot();
  // Checked for a difference and not for first + 1, so the test does not fix how far the count
  // moves.
  EXPECT_NE(session->Changes(), first);
  EXPECT_NE(read().find("user-turn-1"), std::string::npos) << read();
}

}  // namespace
}  // namespace quillnest::agent

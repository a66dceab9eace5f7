// A parent's side of its delegated children through the running agent
// beside the real AI manager and pool actors: the slot a child of each kind
// gets, and the registry the turn engine tracks, asks and cancels through,
// with stand-in children.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pkg/actor/agent/children/child_slot.h"
#include "pkg/actor/agent/children/children_wing.h"
#include "pkg/actor/agent/testing/agent_fixture.h"

namespace quillnest::agent::children_test {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;

std::string Unique(std::string_view base) {
  static std::atomic<int> n{0};
  return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
         std::to_string(n++);
}

domain::ModelSlot Pool(std::string id) {
  domain::ModelRef r;
  r.Kind = "aggregator";
  r.AggregatorID = std::move(id);
  domain::ModelSlot s;
  s.Candidates = {r};
  return s;
}

class ChildrenTest : public ::testing::Test {
 protected:
  void Start(ModelSlots slots) {
    domain::ManualCallableUnit u{};
    u.Model = "m1";
    u.ProviderName = provider;
    u.MaxContextLength = 64000;
    c.Pool("system", {u});
    c.Pool("fastpool", {u});
    c.Pool("primarypool", {u});
    c.Pool("reviewpool", {u});
    c.Spawn("coder", [&](Actor::Config& cfg) { cfg.slots = std::move(slots); });
  }

  AgentContainer c{/*with_manager=*/true};
  const std::string provider = Unique("prov");
};

TEST_F(ChildrenTest, AChildGetsTheFirstSlotOfItsKindThatResolves) {
  ModelSlots slots;
  slots.primary = Pool("primarypool");
  slots.fast = Pool("fastpool");
  slots.execution = Pool("nope");
  slots.review = Pool("reviewpool");
  slots.summary = Pool("system");
  Start(slots);
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    struct Case {
      std::string kind;
      std::string want;  // the pool of the chosen slot
    };
    for (const Case& k : std::vector<Case>{{"explorer", "fastpool"},
                                           {"scout", "fastpool"},
                                           {"dreamer", "fastpool"},
                                           {"reviewer", "reviewpool"},
                                           {"", "primarypool"},
                                           {"coder", "primarypool"}}) {
      children::ResolveChildSlotReq req;
      req.ChildKind = k.kind;
      zb::Result<children::ResolveChildSlotResp> resp = a.Children().HandleResolveChildSlot(ctx, req);
      ASSERT_TRUE(resp) << k.kind << ": " << resp.error().Text();
      ASSERT_EQ(resp->Slot.Candidates.size(), 1u) << k.kind;
      EXPECT_EQ(resp->Slot.Candidates[0].AggregatorID, k.want) << k.kind;
      EXPECT_EQ(resp->Fast.Candidates[0].AggregatorID, "fastpool");
      EXPECT_EQ(resp->Execution.Candidates[0].AggregatorID, "nope");
      EXPECT_EQ(resp->Review.Candidates[0].AggregatorID, "reviewpool");
      EXPECT_EQ(resp->Summary.Candidates[0].AggregatorID, "system");
    }

    // A given unit is taken as it is; without a provider it is an empty
    // slot, and no error.
    children::ResolveChildSlotReq pinned;
    pinned.Unit = domain::ModelUnit{"x1", "elsewhere", "high"};
    zb::Result<children::ResolveChildSlotResp> one = a.Children().HandleResolveChildSlot(ctx, pinned);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->Slot.Candidates.size(), 1u);
    EXPECT_EQ(one->Slot.Candidates[0].Kind, "unit");
    EXPECT_EQ(one->Slot.Candidates[0].Unit->ThinkLevel, "high");
    pinned.Unit = domain::ModelUnit{"x1", "", ""};
    zb::Result<children::ResolveChildSlotResp> none = a.Children().HandleResolveChildSlot(ctx, pinned);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Slot.Candidates.empty());

    // Nothing resolves.
    ModelSlots dead;
    dead.primary = dead.fast = dead.execution = dead.review = Pool("nope");
    a.SetSlots(dead);
    zb::Result<domain::ModelSlot> failed = a.Children().ResolveChildSlot(ctx, "general", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "agent: no model target available for child kind \"general\"");
  });
}

// A stand-in child: answers its status with `activity` and counts the
// cancellations of its turn.
struct Child {
  std::atomic<int> activity{0};
  std::atomic<int> cancels{0};
};

TEST_F(ChildrenTest, TrackedChildrenAreAskedAndCancelled) {
  Start({});
  auto state = std::make_shared<Child>();
  wa::RefPtr child = c.SpawnScripted("child", [state](const wa::ContextPtr& ctx) -> zb::Status {
    wendrel::app::testing::MustRegister(ctx, "agent_status", [state](wa::PureContextPtr) {
      domain::AgentStatusResp r;
      r.ChildLastActivitySec = state->activity.load();
      return r;
    });
    wendrel::app::testing::MustRegister(ctx, "turn_cancel", [state](wa::ContextPtr) -> zb::Status {
      ++state->cancels;
      return {};
    });
    return {};
  });
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    a.Children().TrackForkChild(ctx, "tu-1", child->ID().String());
    a.Children().TrackForkChild(ctx, "tu-2", "not-an-actor-id");
    a.Children().TrackForkChild(ctx, "", "ignored");
    EXPECT_EQ(a.ActiveChildren().Size(), 2u);

    zb::Result<zb::Time> none = a.Children().ChildLiveness(ctx, "tu-1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "child tu-1 has no activity timestamp");
    state->activity.store(1700000000);
    zb::Result<zb::Time> at = a.Children().ChildLiveness(ctx, "tu-1");
    ASSERT_TRUE(at) << at.error().Text();
    EXPECT_EQ(at->UnixSeconds(), 1700000000);
    // A child recorded without a reference, or not at all, is not active.
    for (std::string_view id : {"tu-2", "tu-9"}) {
      zb::Result<zb::Time> gone = a.Children().ChildLiveness(ctx, id);
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().Text(), "child " + std::string(id) + " is not active");
    }

    a.Children().CancelChild(ctx, "tu-2");
    a.Children().CancelChild(ctx, "tu-1");
    EXPECT_EQ(a.ActiveChildren().Size(), 0u);
  });
  EXPECT_TRUE(Eventually([&] { return state->cancels.load() == 1; }));
  int unresolved = 0;
  for (const auto& l : c.Logs()) {
    if (l.message == children::kLogForkChildUnresolved) ++unresolved;
  }
  EXPECT_EQ(unresolved, 1);
}

TEST(RecordExploreResultTest, OneEntryPerTurnAndStep) {
  std::vector<domain::ExploreResult> results;
  domain::ForkResult r;
  r.SearchCount = 2;
  r.ReadCount = 3;
  r.InputTokens = 40;
  r.OutputTokens = 5;
  children::RecordExploreResult(results, "turn-1", "s1", "first", r, "2025-01-02T03:04:05Z");
  children::RecordExploreResult(results, "turn-1", "s2", "other", r, "2025-01-02T03:04:06Z");
  r.ReadCount = 7;
  children::RecordExploreResult(results, "turn-1", "s1", "again", r, "2025-01-02T03:04:07Z");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Summary, "again");
  EXPECT_EQ(results[0].ReadCount, 7);
  EXPECT_EQ(results[0].InputTokens, 40);
  EXPECT_EQ(results[0].Timestamp, "2025-01-02T03:04:07Z");
  EXPECT_EQ(results[1].StepID, "s2");
}

TEST_F(ChildrenTest, AResultForAnEndedTurnStaysInTheExploreResults) {
  Start({});
  c.Run([&](const wa::ContextPtr& ctx) {
    Actor& a = *c.Agent();
    a.ActiveChildren().Track("tu-1", nullptr);
    children::ExploreCompleteReq req;
    req.ParentTurnID = "turn-9";
    req.ParentStepID = "step-1";
    req.ToolUseID = "tu-1";
    req.Result.SearchCount = 1;
    req.Result.ReadCount = 1;
    a.Children().HandleExploreComplete(ctx, req);
    EXPECT_EQ(a.ActiveChildren().Size(), 0u);
    // The turn that waited is active but has no engine: nothing reaches it,
    // the result is kept all the same.
    a.SetActiveTurnRef("turn-8");
    req.ParentTurnID = "turn-8";
    req.Result.Summary = "found it";
    a.Children().HandleExploreComplete(ctx, req);
    a.SetActiveTurnRef("");
  });
  std::vector<domain::ExploreResult> results;
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    results = c.Agent()->Session().Record().Raw().ExploreResults;
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].TurnID, "turn-9");
  EXPECT_EQ(results[0].Summary, children::kNoFindings);
  EXPECT_EQ(results[0].SearchCount, 1);
  EXPECT_EQ(results[1].Summary, "found it");
  EXPECT_EQ(c.LogCount(children::kLogResultPersisted), 1);
  EXPECT_EQ(c.LogCount(children::kLogNoTurnForResult), 1);
}

}  // namespace
}  // namespace quillnest::agent::children_test

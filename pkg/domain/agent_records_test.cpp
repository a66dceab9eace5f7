/*
 * Checks the rules for unloading an agent, listing it as a child, setting a call's mode and
 * reading model slots. Records are built in memory with just the fields a rule reads, and the
 * results are compared with literal strings instead of the header's constants, so a changed
 * constant value shows up as a failure. The status and model reference rules run from tables, one
 * row per combination.
 */
#include "pkg/domain/agent_records.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::domain {
namespace {

TEST(AgentRecordsTest, UnloadingPausesBusyAgents) {
  // "stuck" is no known status and stands for any other value, which must fall back to "idle"; the
  // empty status must stay empty.
  const std::pair<std::string, std::string> statuses[] = {
      {"running", "paused"}, {"waiting", "paused"}, {"paused", "paused"}, {"", ""}, {"idle", "idle"}, {"stuck", "idle"},
  };
  for (const auto& [before, after] : statuses) {
    AgentRef ref;
    ref.ID = "a1";
    ref.LoadState = "loaded";
    ref.Status = before;
    ref.Degraded = true;
    ref.DegradedReason = "slow";
    ref.ActiveTurnRef = "turn-3";
    const AgentRef out = UnloadedAgentRef(ref);
    EXPECT_EQ(out.Status, after) << before;
    EXPECT_EQ(out.LoadState, "unloaded");
    EXPECT_FALSE(out.Degraded);
    EXPECT_EQ(out.DegradedReason, "");
    EXPECT_EQ(out.ActiveTurnRef, "");
    // The id shows that fields outside the unloading rule pass through unchanged.
    EXPECT_EQ(out.ID, "a1");
  }
}

TEST(AgentRecordsTest, ChildRefs) {
  AgentRef child;
  child.ID = "c1";
  child.ActorID = "0123456789abcdef0123456789abcdef";
  child.ParentAgentID = "p1";
  child.Status = "running";
  auto ref = ChildRefOf(child);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->ConversationTarget, "actor:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(ref->Status, "running");

  // One record is altered step by step. The deletion mark is cleared again before the parent is
  // removed, so each refusal has a single cause.
  child.DeletionStatus = "deleting";
  EXPECT_FALSE(ChildRefOf(child).has_value());
  child.DeletionStatus.clear();
  child.ParentAgentID.clear();
  EXPECT_FALSE(ChildRefOf(child).has_value());
}

TEST(AgentRecordsTest, StreamingCallsStream) {
  CallableInterface call;
  SetCallableKind(call, "streaming");
  EXPECT_EQ(call.Kind, "streaming");
  EXPECT_TRUE(call.Stream);
  // Reuses the call that was just streaming, to show that the flag is switched off again and not
  // merely left at its default.
  SetCallableKind(call, "unary");
  EXPECT_FALSE(call.Stream);
}

TEST(AgentRecordsTest, ModelSlotsAndPools) {
  struct Case {
    std::string kind, aggregator;
    bool with_unit;
    std::string pool;
    bool usable;
  };
  // The pool and usability are judged separately: a "unit" without its unit still has the "system"
  // pool but is unusable, and "auto" ignores the "pool-1" it carries.
  const Case cases[] = {
      {"unit", "", true, "system", true},
      {"unit", "fast", true, "fast", true},
      {"unit", "", false, "system", false},
      {"aggregator", "", false, "system", true},
      {"aggregator", "pool-1", false, "pool-1", true},
      {"auto", "pool-1", false, "system", true},
      {"", "", false, "system", true},
      {"mystery", "", false, "system", false},
  };
  for (const Case& c : cases) {
    ModelRef ref;
    ref.Kind = c.kind;
    ref.AggregatorID = c.aggregator;
    if (c.with_unit) ref.Unit = ModelUnit{"m", "p", ""};
    EXPECT_EQ(ModelRefPool(ref), c.pool) << c.kind << "/" << c.aggregator;
    EXPECT_EQ(ModelRefUsable(ref), c.usable) << c.kind << "/" << c.aggregator;
  }
  // Here the unit is present but names no provider, which the table's rows with and without a unit
  // do not cover.
  ModelRef half;
  half.Kind = "unit";
  half.Unit = ModelUnit{"m", "", ""};
  EXPECT_FALSE(ModelRefUsable(half));

  const auto empty = SlotCandidates(ModelSlot{});
  // Must stop the test when the list is empty, because the next check reads its first element.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Kind, "auto");
}

}  // namespace
}  // namespace quillnest::domain

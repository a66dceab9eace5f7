/*
 * Drives the planner of a start context against a test cell and a fake target, whose stream is
 * loaded with its answers before the call is made. Whether the cell has a host decides the route:
 * with one, plan nodes can be spawned and calls go through it in the actor's name; without one,
 * calls reach the target's own reference and Plan is refused. The promises are awaited on the test
 * thread, and the fake stream is then asked whether it was closed or cancelled.
 */
#include "wendrel/internal/cell/planner.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/internal/cell/testing/context_fakes.h"
#include "wendrel/internal/cell/plan_node.h"
#include "wendrel/actor/plan_node.h"

namespace wendrel::internal::cell {
namespace {

using namespace testing;  // NOLINT: the test doubles

zs::Any Int(std::int64_t v) { return zs::Any(v); }

// Makes a new start context at every use, so what must last from one plan to the next, such as the
// correlation counter, has to live in the cell.
actor::PlannerPtr PlannerOf(TestCell& t) { return NewStartContext(t.cell)->Planner(); }

TestCell Planning(bool with_host = true) {
  return TestCell({.props = actor::Props().WithPlanner(), .with_host = with_host});
}

// ---------------------------------------------------------------------------
// Plan

TEST(Planner, UnnamedPlansNeverShareAName) {
  TestCell t = Planning();
  FakeTarget target(invoke::kModeUnary);
  auto first = PlannerOf(t)->Plan(target.ref, "job.run", Int(1), {});
  // Plan names draw on the cell's correlation counter: the first plan took 1, this takes 2, so the
  // second plan gets 3 and is named "_plan_3". Gaps are fine, repeats are not.
  t.cell->CorIDs()->Next();  // another call in between
  auto second = PlannerOf(t)->Plan(target.ref, "job.run", Int(2), {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto spawned = t.host->SpawnedChildren();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0].name, "_plan_1");
  EXPECT_EQ(spawned[1].name, "_plan_3");
  EXPECT_EQ(spawned[0].parent, t.self);
  // The node knows its own reference, and its props make the node itself.
  EXPECT_EQ((*first)->Ref(), spawned[0].ref);
  // The factory has to hand back this very node, not a fresh one; the cast brings both pointers to
  // the same type for the comparison.
  EXPECT_EQ(spawned[0].props.Factory()(), std::dynamic_pointer_cast<actor::Actor>(*first));
  EXPECT_EQ((*first)->CallID(), "job.run");
  EXPECT_EQ((*first)->Target(), target.ref);
  EXPECT_EQ((*first)->State(), plan::State::kPending);
}

TEST(Planner, PlanFailures) {
  TestCell t = Planning();
  FakeTarget target(invoke::kModeUnary);
  ASSERT_TRUE(PlannerOf(t)->Plan(target.ref, "job.run", {}, {plan::WithName("fetch")}));
  // A name given as an option is used as it stands, with no number added, so the second spawn
  // collides and its error comes back through Plan unchanged.
  auto taken = PlannerOf(t)->Plan(target.ref, "job.run", {}, {plan::WithName("fetch")});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(tree::kErrNameTaken));
  EXPECT_EQ(PlannerOf(t)->Plan(nullptr, "job.run", {}, {}).error().Text(), "plan: nil target");

  // The target is valid here, so only the absent host can cause the refusal.
  TestCell lonely = Planning(false);
  EXPECT_EQ(PlannerOf(lonely)->Plan(target.ref, "job.run", {}, {}).error().Text(), "plan: spawn not available");
}

// ---------------------------------------------------------------------------
// Call

struct CallCase {
  const char* name;
  std::string_view mode;
  std::vector<zb::Result<zs::Any>> answer;
  std::optional<std::int64_t> want;  // resolved value; none: resolved empty
  std::string error;                 // non-empty: rejected with this text
};

TEST(Planner, CallSettlesWithTheFinalValue) {
  const CallCase cases[] = {
      {"unary reply", invoke::kModeUnary, {Int(42), zb::Fail(zb::kEOF)}, 42, ""},
      {"unary without value", invoke::kModeUnary, {zb::Fail(zb::kEOF)}, std::nullopt, ""},
      {"stream drained", invoke::kModeStream, {Int(1), Int(2), zb::Fail(zb::kEOF)}, std::nullopt, ""},
      {"error frame", invoke::kModeUnary, {zb::Fail(zb::Error("boom"))}, std::nullopt, "boom"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestCell t = Planning(false);
    FakeTarget target(c.mode);
    // Everything is queued up front because Await reads the answer on this same thread: nobody
    // would be left to push it later.
    for (const auto& a : c.answer) target.stream->Push(a);
    zb::Result<zs::Any> got = PlannerOf(t)->Call(concurrency::Background(), target.ref, "job.run", {}).Await();
    EXPECT_EQ(target.Invoked(), "job.run");
    // Can be checked without waiting, since Call closes the stream before it settles the promise,
    // on success and on error alike.
    EXPECT_TRUE(target.stream->Closed());
    // The error has to be tested first: a rejected case leaves want empty too, and would otherwise
    // pass for one resolved without a value.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got->Get<std::int64_t>(), *c.want);
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->IsNil());
    }
  }
}

TEST(Planner, CallGoesThroughTheContainerOnTheActorsBehalf) {
  TestCell t = Planning();
  FakeTarget target(invoke::kModeUnary);
  target.stream->Push(Int(7));
  target.stream->End();
  zb::Result<zs::Any> got = PlannerOf(t)->Call(concurrency::Background(), target.ref, "job.run", {}).Await();
  ASSERT_TRUE(got);
  // Comparing the whole list also shows that the host was asked exactly once.
  EXPECT_EQ(t.host->InvokedAs(), std::vector<actor::RefPtr>{t.self});
}

// ---------------------------------------------------------------------------
// Stream

TEST(Planner, StreamHandsOverEveryChunkInOrder) {
  TestCell t = Planning(false);
  FakeTarget target(invoke::kModeStream);
  for (std::int64_t i = 1; i <= 3; ++i) target.stream->Push(Int(i));
  target.stream->End();
  // Filled on the stream's task and read here without a lock: the promise settles only after the
  // last callback has returned.
  std::vector<std::int64_t> seen;
  zb::Result<zs::Any> got = PlannerOf(t)
                                ->Stream(concurrency::Background(), target.ref, "job.feed", {},
                                         [&](const zs::Any& chunk) {
                                           seen.push_back(*chunk.Get<std::int64_t>());
                                           return zb::Status();
                                         })
                                .Await();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsNil());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(target.stream->Cancelled());
  EXPECT_TRUE(target.stream->Closed());
}

TEST(Planner, FailingChunkCallbackCancelsTheCallAndRejects) {
  TestCell t = Planning(false);
  FakeTarget target(invoke::kModeStream);
  // No end is queued, so the failing callback is what must stop the reading; chunks 4 and 5 would
  // push the count past 3 if it went on.
  for (std::int64_t i = 1; i <= 5; ++i) target.stream->Push(Int(i));
  int calls = 0;
  const zb::Error full("consumer full");
  zb::Result<zs::Any> got = PlannerOf(t)
                                ->Stream(concurrency::Background(), target.ref, "job.feed", {},
                                         [&](const zs::Any&) -> zb::Status {
                                           if (++calls == 3) return zb::Fail(full);
                                           return {};
                                         })
                                .Await();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(full));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(target.stream->Cancelled());
}

TEST(Planner, StreamRejectsWithTheCallersContextError) {
  TestCell t = Planning(false);
  FakeTarget target(invoke::kModeStream);
  target.stream->Push(Int(1));
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  actor::ValuePromise p =
      PlannerOf(t)->Stream(ctx, target.ref, "job.feed", {}, [](const zs::Any&) { return zb::Status(); });
  // Cancelling only once the second read has begun means the first chunk was already handed over,
  // and the cancellation has to end a read that has nothing to return.
  ASSERT_TRUE(target.stream->WaitReads(2));  // waiting for the second chunk
  cancel();
  zb::Result<zs::Any> got = p.Await();
  ASSERT_FALSE(got);
  // The caller sees its own context's error, not the cancelled-call error that the read ends with.
  EXPECT_TRUE(got.error().Is(concurrency::kCanceled));
  EXPECT_TRUE(target.stream->Cancelled());
}

TEST(Planner, GoneActorRejectsCalls) {
  actor::PlannerPtr kept;
  {
    // The test cell dies with this scope while the planner lives on, holding the cell only weakly.
    TestCell t = Planning(false);
    kept = PlannerOf(t);
  }
  FakeTarget target(invoke::kModeUnary);
  EXPECT_EQ(kept->Call(concurrency::Background(), target.ref, "job.run", {}).Await().error().Text(),
            "wendrel/cell: actor is gone");
  // The gone actor is noticed before anything is sent, so the target never hears of the call.
  EXPECT_TRUE(target.Invoked().empty());
}

}  // namespace
}  // namespace wendrel::internal::cell

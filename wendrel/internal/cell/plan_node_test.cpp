/*
 * These tests drive a PlanNodeActor by hand, without the cell that would normally own it. NodeRig
 * builds the node over a fake target, a fake clock and a projection store, and its StartActor and
 * StopActor play the actor's part by calling OnStart and OnStop directly. The call's answer is
 * scripted through the target's stream, either before Start, so that the run finds it ready, or
 * after the run is waiting in a read. Since the run has a task of its own, tests synchronise
 * through Recv, Result, Done or WaitReads before checking what it did.
 */
#include "wendrel/internal/cell/plan_node.h"

#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/internal/cell/testing/context_fakes.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/concurrency/testing/sync.h"

namespace wendrel::internal::cell {
namespace {

using namespace testing;  // NOLINT: the test doubles
using std::chrono::milliseconds;

// The parameter type turns a plain literal such as 42 into a 64-bit value, the type the tests
// later ask for with Get.
zs::Any IntValue(std::int64_t v) { return zs::Any(v); }

std::string StatusText(const zb::Status& st) { return st ? "ok" : st.error().Text(); }

// An actor context that names the node, its parent and its lifecycle and
// answers everything else with nothing.
class NodeContext final : public actor::ForwardingContext {
 public:
  // The mock base answers whatever OnStart doesn't need; the three overrides supply the id to
  // publish under, the caller id and the context for auto-start.
  NodeContext(actor::RefPtr self, actor::RefPtr parent, concurrency::ContextPtr lifecycle)
      : ForwardingContext(actor::testing::NewNiceMockContext()),
        self_(std::move(self)),
        parent_(std::move(parent)),
        lifecycle_(std::move(lifecycle)) {}
  actor::RefPtr Self() override { return self_; }
  actor::RefPtr Parent() override { return parent_; }
  concurrency::ContextPtr Lifecycle() override { return lifecycle_; }

 private:
  const actor::RefPtr self_, parent_;
  const concurrency::ContextPtr lifecycle_;
};

// A node over a fake target, as its own cell would run it.
struct NodeRig {
  std::shared_ptr<concurrency::testing::FakeClock> clock = std::make_shared<concurrency::testing::FakeClock>();
  std::shared_ptr<projection::StoreImpl> store = std::make_shared<projection::StoreImpl>();
  FakeTarget target;
  std::shared_ptr<FakeRef> self = NewRef();
  std::shared_ptr<FakeRef> parent = NewRef();
  std::shared_ptr<PlanNodeActor> node;

  // `tweak` runs after the defaults are set and before the node is built, so it can override any
  // of them; the node's configuration is const afterwards.
  explicit NodeRig(std::string_view mode, std::function<void(PlanNodeConfig&)> tweak = nullptr) : target(mode) {
    PlanNodeConfig cfg;
    cfg.target = target.ref;
    cfg.call_id = "job.run";
    cfg.payload = IntValue(5);
    cfg.projections = store;
    cfg.clock = clock;
    if (tweak) tweak(cfg);
    node = PlanNodeActor::New(std::move(cfg));
  }

  // The node actor's OnStart, with `lifecycle` as the actor's lifecycle.
  zb::Status StartActor(concurrency::ContextPtr lifecycle = concurrency::Background()) {
    // The node itself remembers whether OnStart has run, so the first call here is a first start
    // and a second call on the same rig is a restart.
    return node->OnStart(std::make_shared<NodeContext>(self, parent, std::move(lifecycle)));
  }
  // OnStop ignores its context, so a bare mock will do. With keep_after_done left false, this
  // returns once the node's Done is set.
  zb::Status StopActor() { return node->OnStop(actor::testing::NewNiceMockContext()); }
};

TEST(PlanNode, StartsOnlyOnce) {
  NodeRig rig(invoke::kModeStream);
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Start(concurrency::Background()));
  EXPECT_EQ(StatusText(rig.node->Start(concurrency::Background())), "wendrel.plan.start_wrong_state");
  EXPECT_EQ(rig.node->State(), plan::State::kRunning);
  // The stream has no answer, so without this the run would stay waiting in its read.
  ASSERT_TRUE(rig.node->Stop());
}

TEST(PlanNode, StopBeforeStart) {
  NodeRig rig(invoke::kModeUnary);
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Stop());
  EXPECT_EQ(rig.node->State(), plan::State::kCancelled);
  EXPECT_EQ(rig.node->Component().error_msg, "cancelled");
  EXPECT_TRUE(rig.node->Done().IsSet());
  // Done is already set, so Result returns at once, with an error rebuilt from the recorded text.
  EXPECT_EQ(StatusText(zb::Status(StatusOf(rig.node->Result()))), "cancelled");
  EXPECT_EQ(StatusText(rig.node->Start(concurrency::Background())), "wendrel.plan.start_wrong_state");
  // The refused Start returns before it launches a run, so the target sees no call.
  EXPECT_FALSE(rig.target.invoked.IsSet());
}

TEST(PlanNode, UnaryAnswerThroughResult) {
  NodeRig rig(invoke::kModeUnary);
  rig.target.stream->Push(IntValue(42));
  rig.target.stream->End();
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Start(concurrency::Background()));
  // Result waits for Done, so no other synchronisation is needed. By then the queue holds 42
  // followed by the end marker, and Result takes the front entry.
  zb::Result<zs::Any> got = rig.node->Result();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->Get<std::int64_t>(), 42);
  EXPECT_EQ(rig.node->State(), plan::State::kCompleted);
  EXPECT_EQ(rig.target.Invoked(), "job.run");
}

TEST(PlanNode, ValuesThroughRecvThenTheEnd) {
  NodeRig rig(invoke::kModeUnary);
  rig.target.stream->Push(IntValue(42));
  rig.target.stream->End();
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Start(concurrency::Background()));
  zb::Result<zs::Any> first = rig.node->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->Get<std::int64_t>(), 42);
  // The two rounds reach the end by different paths: the first takes the end marker that Complete
  // queued, the second finds the queue closed and empty with no error text recorded.
  for (int i = 0; i < 2; ++i) {
    zb::Result<zs::Any> end = rig.node->Recv();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(zb::kEOF));
  }
  EXPECT_EQ(rig.node->State(), plan::State::kCompleted);
}

TEST(PlanNode, FailedCallIsReportedEverywhere) {
  NodeRig rig(invoke::kModeUnary);
  const zb::Error boom("boom");
  rig.target.stream->Push(zb::Fail(boom));
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Start(concurrency::Background()));
  zb::Result<zs::Any> first = rig.node->Recv();
  ASSERT_FALSE(first);
  // The first Recv hands out the queued error itself, so its identity can be checked. Later
  // answers are rebuilt from error_msg and can be compared by text only.
  EXPECT_TRUE(first.error().Is(boom));
  EXPECT_EQ(rig.node->State(), plan::State::kFailed);
  EXPECT_EQ(rig.node->Component().error_msg, "boom");
  EXPECT_EQ(rig.node->Result().error().Text(), "boom");
  // The queued error is gone by now, so this Recv falls back to the recorded text instead of
  // reporting a normal end.
  EXPECT_EQ(rig.node->Recv().error().Text(), "boom");
}

TEST(PlanNode, TimesOutAndCancelsTheCall) {
  NodeRig rig(invoke::kModeStream, [](PlanNodeConfig& c) { c.timeout = milliseconds(100); });
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Start(concurrency::Background()));
  // The node stores its call before the first read, so once a read is waiting the time limit has a
  // call to cancel.
  ASSERT_TRUE(rig.target.stream->WaitReads(1));  // the call waits for its answer
  rig.clock->Advance(milliseconds(99));
  EXPECT_EQ(rig.node->State(), plan::State::kRunning);
  // 99 ms leaves the node running; one more makes the full 100 and ends it.
  rig.clock->Advance(milliseconds(1));
  EXPECT_EQ(rig.node->State(), plan::State::kCancelled);
  EXPECT_EQ(rig.node->Component().error_msg, "wendrel.plan.timeout");
  EXPECT_EQ(rig.node->Component().ended_at, rig.clock->Now());
  EXPECT_TRUE(rig.target.stream->Cancelled());
  EXPECT_EQ(rig.node->Result().error().Text(), "wendrel.plan.timeout");
}

TEST(PlanNode, AutoStartRunsUnderTheActorsLifeAndEndsWithIt) {
  NodeRig rig(invoke::kModeStream, [](PlanNodeConfig& c) { c.auto_start = true; });
  ASSERT_TRUE(rig.StartActor());
  EXPECT_EQ(rig.node->State(), plan::State::kRunning);
  ASSERT_TRUE(rig.target.stream->WaitReads(1));
  // Stop cancels the call before it sets Done, and OnStop waits for Done, so the checks below need
  // no wait.
  ASSERT_TRUE(rig.StopActor());
  EXPECT_EQ(rig.node->State(), plan::State::kCancelled);
  EXPECT_EQ(rig.node->Component().error_msg, "cancelled");
  EXPECT_TRUE(rig.target.stream->Cancelled());
  // Its projection goes with it.
  EXPECT_FALSE(rig.store->Has(rig.self->ID()));
}

TEST(PlanNode, StopWinsOverALateEnd) {
  NodeRig rig(invoke::kModeStream);
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Start(concurrency::Background()));
  ASSERT_TRUE(rig.target.stream->WaitReads(1));
  const concurrency::Signal done = rig.node->Done();
  ASSERT_TRUE(rig.node->Stop());
  // The node is already cancelled when this end arrives: the run's context has ended, and Complete
  // changes nothing in a terminal state.
  rig.target.stream->End();
  EXPECT_TRUE(done.IsSet());
  EXPECT_EQ(rig.node->State(), plan::State::kCancelled);
  EXPECT_EQ(rig.node->Component().error_msg, "cancelled");
}

// The planner's caller can start a node before the node's cell has run its
// first OnStart; that start finds the run, ended or not, and keeps it.
TEST(PlanNode, AFirstStartAfterTheRunKeepsIt) {
  {
    NodeRig rig(invoke::kModeUnary);
    rig.target.stream->Push(IntValue(42));
    rig.target.stream->End();
    // The node has no reference to itself yet, so this run publishes nothing until OnStart
    // supplies one.
    ASSERT_TRUE(rig.node->Start(concurrency::Background()));
    ASSERT_TRUE(rig.node->Done().WaitFor(concurrency::testing::kSafety));
    ASSERT_TRUE(rig.StartActor());
    ASSERT_EQ(rig.node->State(), plan::State::kCompleted);
    zb::Result<zs::Any> first = rig.node->Recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->Get<std::int64_t>(), 42);
    EXPECT_TRUE(rig.node->Recv().error().Is(zb::kEOF));
  }
  {
    NodeRig rig(invoke::kModeStream);
    ASSERT_TRUE(rig.node->Start(concurrency::Background()));
    // With no answer scripted yet, the run can't end before this first OnStart, which fills in the
    // caller id and leaves the state running.
    ASSERT_TRUE(rig.StartActor());
    ASSERT_EQ(rig.node->State(), plan::State::kRunning);
    EXPECT_EQ(rig.node->Component().caller_id, rig.parent->ID());
    rig.target.stream->Push(IntValue(7));
    rig.target.stream->End();
    zb::Result<zs::Any> got = rig.node->Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->Get<std::int64_t>(), 7);
    EXPECT_TRUE(rig.node->Recv().error().Is(zb::kEOF));
  }
}

TEST(PlanNode, RestartBeginsAfresh) {
  NodeRig rig(invoke::kModeUnary);
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Stop());
  // A restart replaces the signal rather than clearing it, so whoever holds this one still sees
  // the first run as ended.
  const concurrency::Signal old_done = rig.node->Done();
  ASSERT_TRUE(rig.StartActor());
  EXPECT_EQ(rig.node->State(), plan::State::kPending);
  EXPECT_FALSE(rig.node->Done().IsSet());
  EXPECT_FALSE(rig.node->Done() == old_done);
  EXPECT_TRUE(rig.node->Component().error_msg.empty());
}

TEST(PlanNode, PublishesEveryChangeInVersionOrder) {
  NodeRig rig(invoke::kModeUnary);
  // Watching starts before OnStart so that the very first publish is seen too.
  auto watch = rig.store->Watch(rig.self->ID());
  ASSERT_TRUE(watch);
  rig.target.stream->Push(IntValue(1));
  rig.target.stream->End();
  ASSERT_TRUE(rig.StartActor());
  ASSERT_TRUE(rig.node->Start(concurrency::Background()));
  // Complete publishes before it sets Done, so the final version is in the store once this wait
  // succeeds.
  ASSERT_TRUE(rig.node->Done().WaitFor(kPatience));

  std::vector<std::uint64_t> versions;
  std::vector<std::int64_t> states;
  // One update for each publish: OnStart gives version 1 with state 0 (pending), Start version 2
  // with 1 (running), Complete version 3 with 2 (completed).
  for (int i = 0; i < 3; ++i) {
    zb::Result<projection::Update> u = (*watch)->Recv();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->Kind, projection::kUpdateDelta);
    versions.push_back(u->Version);
    states.push_back(*u->Delta.at("comp").Fields.at("state").Get<std::int64_t>());
  }
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(states, (std::vector<std::int64_t>{0, 1, 2}));

  std::optional<projection::Snapshot> snap = rig.store->Get(rig.self->ID());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Version, 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snap->Fields.at("comp").Fields) keys.push_back(key);
  // The expected keys are in alphabetical order, not the order in which PlanNodeSnapshot adds
  // them.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"callID", "callerID", "endedAt", "errorMsg", "startedAt", "state", "targetID"}));
  EXPECT_EQ(*snap->Fields.at("comp").Fields.at("callID").Get<std::string>(), "job.run");
  EXPECT_TRUE(snap->Fields.at("host").Fields.empty());
  (void)(*watch)->Close();
}

}  // namespace
}  // namespace wendrel::internal::cell

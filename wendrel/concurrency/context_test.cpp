/*
 * Checks how contexts end: which relatives are affected, which error they report, and what is
 * released afterwards. Deadlines run on a FakeClock, so Advance decides when they pass and
 * PendingTimers shows whether a timer was left behind. Most checks go through Ended, which wants
 * the signal and the error to agree. The last tests use a parent of a foreign type and race
 * cancels from many threads.
 */
#include "wendrel/concurrency/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace wendrel::concurrency {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

bool Ended(const ContextPtr& ctx, const zarvo::base::Error& why) {
  auto err = ctx->Err();
  // Is also accepts an error that wraps `why`, which the foreign parent test relies on.
  return ctx->Done().IsSet() && err && err->Is(why);
}

TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = Background();
  EXPECT_TRUE(bg->Done().IsNever());
  EXPECT_EQ(bg->Err(), std::nullopt);
  EXPECT_EQ(bg->Deadline(), std::nullopt);
  EXPECT_EQ(bg, Background());
}

TEST(ContextTest, FixedErrorTexts) {
  EXPECT_EQ(kCanceled.Text(), "context canceled");
  EXPECT_EQ(kDeadlineExceeded.Text(), "context deadline exceeded");
}

TEST(ContextTest, CancelEndsTheContextAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Ended(child, kCanceled));
  EXPECT_TRUE(Ended(grandchild, kCanceled));
  // Ending travels downwards only, so neither the parent nor the sibling notices the cancelled
  // child.
  EXPECT_FALSE(parent->Done().IsSet());
  EXPECT_FALSE(sibling->Done().IsSet());

  cancel_child();  // idempotent
  cancel_parent();
  EXPECT_TRUE(Ended(sibling, kCanceled));
}

TEST(ContextTest, DeadlineFiresOnTheClockAndPropagates) {
  FakeClock clock;
  const MonoTime start = clock.MonotonicNow();
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx->Deadline(), start + 5s);
  EXPECT_EQ(child->Deadline(), start + 5s);  // inherited

  clock.Advance(4s);
  EXPECT_FALSE(ctx->Done().IsSet());
  clock.Advance(1s);
  EXPECT_TRUE(Ended(ctx, kDeadlineExceeded));
  EXPECT_TRUE(Ended(child, kDeadlineExceeded));  // the parent's reason, not "canceled"
  cancel();
  EXPECT_TRUE(Ended(ctx, kDeadlineExceeded));  // the first reason stays
}

TEST(ContextTest, EarlierParentDeadlineIsKept) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Background(), 1s, clock);
  auto [child, cancel_child] = WithTimeout(parent, 10s, clock);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_EQ(clock.PendingTimers(), 1u);  // the child needs no timer of its own
  // The child ends here through its callback on the parent, which passes on the parent's deadline
  // error.
  clock.Advance(1s);
  EXPECT_TRUE(Ended(child, kDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Background(), clock.MonotonicNow() - 1s, clock);
  // The time left is -1 s, so WithDeadline cancels directly and never arms a timer.
  EXPECT_TRUE(Ended(ctx, kDeadlineExceeded));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, ChildOfAnEndedParentEndsAtOnce) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(Background(), 1s, clock);
  clock.Advance(1s);
  // The parent's signal is already set, so the callback runs during registration and the child
  // comes back ended, with the deadline error.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(Ended(child, kDeadlineExceeded));
}

TEST(ContextTest, CancelAndDestructionReleaseTimers) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 1h, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  // Cancel stops the timer itself; ctx is still held here, so the destructor has no part in it.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(Ended(ctx, kCanceled));
  {
    // Both bindings own the context. When the block closes they go together, and the destructor
    // stops the timer although nobody cancelled.
    auto [dropped, unused] = WithTimeout(Background(), 1h, clock);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, DroppedChildDoesNotOutliveItsHandles) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::weak_ptr<const Context> weak;
  {
    auto [child, cancel_child] = WithCancel(parent);
    // A weak reference watches the child without prolonging its life; a copied ContextPtr would
    // defeat the test.
    weak = child;
  }
  EXPECT_TRUE(weak.expired());  // the parent holds no strong reference
  cancel_parent();              // and its callback copes with the child being gone
}

// Another object can stand in for a context and still be a parent.
class ForwardingContext final : public Context {
 public:
  Signal Done() const override { return done_; }
  std::optional<zarvo::base::Error> Err() const override {
    // Err is derived from the signal, so the two change in one step and a set Done can never be
    // seen without its error.
    if (!done_.IsSet()) return std::nullopt;
    // Wrapping keeps the match with kCanceled while giving a text of its own, so the test can tell
    // that the child took over this very error.
    return zarvo::base::Wrapf(kCanceled, "actor stopped: {}", kCanceled);
  }
  std::optional<MonoTime> Deadline() const override { return std::nullopt; }
  void End() const { done_.Notify(); }

 private:
  Signal done_;
};

TEST(ContextTest, ForeignParentEndsItsChildrenWithItsError) {
  auto parent = std::make_shared<ForwardingContext>();
  auto [child, cancel] = WithCancel(parent);
  parent->End();
  ASSERT_TRUE(Ended(child, kCanceled));
  EXPECT_EQ(child->Err()->Text(), "actor stopped: context canceled");
}

TEST(ContextTest, ConcurrentCancelsOfParentAndChildren) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    std::vector<std::pair<ContextPtr, CancelFunc>> children;
    for (int i = 0; i < 16; ++i) children.push_back(WithCancel(parent));
    std::vector<std::thread> threads;
    // Each thread gets its own copy of the cancel function, which also keeps that context alive
    // while the thread runs.
    threads.emplace_back([&, cancel = cancel_parent] { cancel(); });
    for (auto& c : children) threads.emplace_back([cancel = c.second] { cancel(); });
    // All 17 threads must be joined before checking: a child's own cancel may return early because
    // the parent's thread has set the error but not yet the signal.
    for (auto& t : threads) t.join();
    // Either route may win, but both give kCanceled, so the outcome does not depend on timing.
    for (auto& c : children) EXPECT_TRUE(Ended(c.first, kCanceled));
  }
}

}  // namespace
}  // namespace wendrel::concurrency

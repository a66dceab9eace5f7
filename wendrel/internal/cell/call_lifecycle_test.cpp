#include "wendrel/internal/cell/call_lifecycle.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::internal::cell {
namespace {

// A call lifecycle owned the way a call context owns it: as a member.
struct LifeHolder {
  CallLifecycle life;
};

std::shared_ptr<LifeHolder> StartedCall(concurrency::ContextPtr parent) {
  auto h = std::make_shared<LifeHolder>();
  h->life.Start(std::move(parent), std::shared_ptr<CallLifecycle>(h, &h->life));
  return h;
}

// The two kinds of parent: an actor lifecycle (linked) and any other
// context (a callback on its Done signal).
struct LifeParent {
  std::string name;
  concurrency::ContextPtr ctx;
  concurrency::CancelFunc cancel;
};

std::vector<LifeParent> LifeParents() {
  auto actor = std::make_shared<ActorLifecycle>();
  auto [other, cancel_other] = concurrency::WithCancel(nullptr);
  return {{"actor lifecycle", actor, [actor] { actor->Cancel(); }}, {"other context", other, cancel_other}};
}

TEST(CallLifecycleTest, EndsOnItsCancelOrWithItsParentAndNotBefore) {
  for (LifeParent p : LifeParents()) {
    SCOPED_TRACE(p.name);
    auto cancelled = StartedCall(p.ctx), kept = StartedCall(p.ctx), dropped = StartedCall(p.ctx);
    dropped.reset();  // leaves its parent; the parent's end must not reach it
    EXPECT_FALSE(kept->life.Done().IsSet());
    EXPECT_FALSE(kept->life.Err());
    cancelled->life.Cancel(concurrency::kDeadlineExceeded);
    EXPECT_TRUE(cancelled->life.Done().IsSet());
    EXPECT_EQ(cancelled->life.Err()->Text(), concurrency::kDeadlineExceeded.Text());
    EXPECT_FALSE(p.ctx->Done().IsSet()) << "a call's cancel stays with the call";
    EXPECT_FALSE(kept->life.Done().IsSet());
    p.cancel();
    ASSERT_TRUE(kept->life.Done().IsSet());
    EXPECT_EQ(kept->life.Err()->Text(), "context canceled");
    EXPECT_EQ(cancelled->life.Err()->Text(), concurrency::kDeadlineExceeded.Text()) << "the first end counts";
    auto late = StartedCall(p.ctx);
    EXPECT_TRUE(late->life.Done().IsSet()) << "a call started under an ended parent ends at once";
  }
}

// Calls start, end and are dropped on several threads while their actor's
// lifecycle ends: every call still held then ends, every later one ends at
// once, and none that was dropped is touched.
TEST(CallLifecycleTest, ActorEndReachesEveryHeldCallWhileCallsComeAndGo) {
  constexpr int kThreads = 4, kCalls = 2000;
  auto actor = std::make_shared<ActorLifecycle>();
  std::atomic<int> started{0};
  std::vector<std::vector<std::shared_ptr<LifeHolder>>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto call = StartedCall(actor);
        started.fetch_add(1);
        if (i % 4 == 0) {
          held[t].push_back(std::move(call));
        } else if (i % 4 == 1) {
          call->life.Cancel(concurrency::kCanceled);
        }
      }
    });
  }
  while (started.load() < kThreads * kCalls / 2) std::this_thread::yield();
  actor->Cancel();
  for (std::thread& th : threads) th.join();
  for (const auto& mine : held) {
    for (const auto& call : mine) ASSERT_TRUE(call->life.Done().IsSet());
  }
}

}  // namespace
}  // namespace wendrel::internal::cell

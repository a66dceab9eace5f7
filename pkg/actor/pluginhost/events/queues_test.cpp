// Tests of the per-plug-in host event queues: bounded, in order, one
// delivery at a time per plug-in and never waiting. What the hooks touch
// is shared with them, since a drain job may still be ending when a test
// returns.
#include "pkg/actor/pluginhost/events/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quillnest::pluginhost::events {
namespace {

namespace wc = wendrel::concurrency;

TEST(EventQueuesTest, ABlockedHookKeepsTheNewest256InOrder) {
  struct State {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> all;
    std::mutex mu;
    std::vector<std::string> seen;  // guarded by mu
    std::atomic<bool> first{true};
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
  };
  auto s = std::make_shared<State>();
  EventQueues queues([s](const std::string&, const HostEvent& e, const wc::ContextPtr&) {
    if (++s->concurrent > 1) s->overlapped = true;
    if (s->first.exchange(false)) {
      s->entered.set_value();
      s->released.wait();
    }
    --s->concurrent;
    std::lock_guard lk(s->mu);
    s->seen.push_back(e.payload);
    if (s->seen.size() == 257) s->all.set_value();
  });
  queues.Enqueue(nullptr, "notes", {"step", "blocker"});
  s->entered.get_future().wait();
  for (int i = 0; i < 300; ++i) queues.Enqueue(nullptr, "notes", {"step", std::to_string(i)});
  std::vector<HostEvent> pending = queues.Pending("notes");
  ASSERT_EQ(pending.size(), 256u);
  EXPECT_EQ(pending.front().payload, "44");
  EXPECT_EQ(pending.back().payload, "299");
  s->release.set_value();
  s->all.get_future().wait();
  std::lock_guard lk(s->mu);
  EXPECT_EQ(s->seen.front(), "blocker");
  for (std::size_t i = 1; i < s->seen.size(); ++i) EXPECT_EQ(s->seen[i], std::to_string(43 + i));
  EXPECT_FALSE(s->overlapped.load());
}

TEST(EventQueuesTest, OnePluginsBlockedHookDoesNotHoldUpAnother) {
  struct State {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> other;
  };
  auto s = std::make_shared<State>();
  EventQueues queues([s](const std::string& id, const HostEvent&, const wc::ContextPtr&) {
    if (id == "slow") s->released.wait();
    if (id == "fast") s->other.set_value();
  });
  queues.Enqueue(nullptr, "slow", {"step", "1"});
  queues.Enqueue(nullptr, "fast", {"step", "1"});
  s->other.get_future().wait();
  s->release.set_value();
}

}  // namespace
}  // namespace quillnest::pluginhost::events

// Tests of the per-plug-in host event queues: bounded, in order, one
// delivery at a time per plug-in and never waiting.
#include "pkg/actor/pluginhost/events/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quillnest::pluginhost::events {
namespace {

namespace wc = wendrel::concurrency;

TEST(EventQueuesTest, ABlockedHookKeepsTheNewest256InOrder) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> first{true};
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};
  std::promise<void> all;
  EventQueues queues([&](const std::string&, const HostEvent& e, const wc::ContextPtr&) {
    const int now = ++concurrent;
    max_concurrent = std::max(max_concurrent.load(), now);
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    {
      std::lock_guard lk(mu);
      seen.push_back(e.payload);
      if (seen.size() == 257) all.set_value();
    }
    --concurrent;
  });
  queues.Enqueue(nullptr, "notes", {"step", "blocker"});
  entered.get_future().wait();
  for (int i = 0; i < 300; ++i) queues.Enqueue(nullptr, "notes", {"step", std::to_string(i)});
  std::vector<HostEvent> pending = queues.Pending("notes");
  ASSERT_EQ(pending.size(), 256u);
  EXPECT_EQ(pending.front().payload, "44");
  EXPECT_EQ(pending.back().payload, "299");
  release.set_value();
  all.get_future().wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.front(), "blocker");
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::to_string(43 + i));
  EXPECT_EQ(max_concurrent.load(), 1);
}

TEST(EventQueuesTest, OnePluginsBlockedHookDoesNotHoldUpAnother) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> other;
  EventQueues queues([&](const std::string& id, const HostEvent&, const wc::ContextPtr&) {
    if (id == "slow") released.wait();
    if (id == "fast") other.set_value();
  });
  queues.Enqueue(nullptr, "slow", {"step", "1"});
  queues.Enqueue(nullptr, "fast", {"step", "1"});
  other.get_future().wait();
  release.set_value();
}

}  // namespace
}  // namespace quillnest::pluginhost::events

#include "pkg/actor/scheduler/fire_sender.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::scheduler {
namespace {

// Jobs are kept and run by hand, so each step of the sender can be seen.
struct Jobs {
  std::vector<wendrel::concurrency::Job> started;
  FireSender::Go Fn() {
    return [this](wendrel::concurrency::Job job) { started.push_back(std::move(job)); };
  }
};

std::vector<OutgoingFire> Fires(std::initializer_list<const char*> cards) {
  std::vector<OutgoingFire> out;
  for (const char* c : cards) out.push_back(OutgoingFire{nullptr, {c, "p"}});
  return out;
}

TEST(FireSenderTest, StartsAJobPerChunkUpToTheLimitAndSendsEachFireOnce) {
  Jobs jobs;
  std::vector<std::string> sent;
  auto sender = std::make_shared<FireSender>(
      2, 2, [&](const OutgoingFire& f) { sent.push_back(f.req.CardID); }, jobs.Fn());
  sender->Add({});
  EXPECT_TRUE(jobs.started.empty());
  sender->Add(Fires({"a"}));
  EXPECT_EQ(jobs.started.size(), 1u);
  sender->Add(Fires({"b", "c", "d", "e"}));  // three chunks waiting: one more job, at the limit
  EXPECT_EQ(jobs.started.size(), 2u);
  EXPECT_EQ(sender->Jobs(), 2u);
  // One job sends everything, a chunk at a time in the order added; the
  // other finds nothing left and ends.
  jobs.started[0]();
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(sender->Jobs(), 1u);
  jobs.started[1]();
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(sender->Jobs(), 0u);
  EXPECT_EQ(sender->Queued(), 0u);
  // An idle sender starts a job again for what comes next.
  sender->Add(Fires({"f"}));
  ASSERT_EQ(jobs.started.size(), 3u);
  jobs.started[2]();
  EXPECT_EQ(sent.back(), "f");
  EXPECT_EQ(sender->Jobs(), 0u);
}

}  // namespace
}  // namespace quillnest::scheduler

// The wait-for relation: firm cycles are refused, provisional edges hold an
// admission until their sender decides, and everything published ends with
// its scope.
#include "wendrel/concurrency/wait_for.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/sync.h"

namespace wendrel::concurrency {
namespace {

using testing::kSafety;

TEST(WaitForTest, RefusesAWaitThatClosesAFirmCycleAndForgetsEndedWaits) {
  WaitNode a, b, c;
  a.SetDescription([] { return std::string("lane \"owner\" of actor a"); });
  {
    ScopedWaitNode on_a(&a);
    EXPECT_TRUE(Admit(&a).refused) << "waiting on itself";
    WaitScope a_waits_b(&b);
    EXPECT_FALSE(a_waits_b.Refused());
    EXPECT_TRUE(a.Waiting());
    {
      ScopedWaitNode on_b(&b);
      WaitScope b_waits_c(&c);
      EXPECT_FALSE(b_waits_c.Refused());
      ScopedWaitNode on_c(&c);
      EXPECT_TRUE(Admit(&a).refused) << "c -> a -> b -> c";
      WaitScope c_waits_a(&a);
      EXPECT_TRUE(c_waits_a.Refused());
      EXPECT_FALSE(c.Waiting()) << "a refused wait publishes nothing";
    }
    // b stopped waiting on c: c may wait on a again.
    ScopedWaitNode on_c(&c);
    EXPECT_FALSE(Admit(&a).refused);
  }
  EXPECT_FALSE(a.Waiting());
  EXPECT_EQ(a.Describe(), "lane \"owner\" of actor a");
  EXPECT_EQ(b.Describe(), "a task");
}

TEST(WaitForTest, OutsideANodeNothingIsPublishedOrRefused) {
  WaitNode a;
  EXPECT_EQ(CurrentWaitNode(), nullptr);
  Admission outside = Admit(&a);
  EXPECT_FALSE(outside.refused);
  WaitScope waits(&a);
  EXPECT_FALSE(waits.Refused());
  ScopedWaitNode on_a(&a);
  EXPECT_EQ(CurrentWaitNode(), &a);
  WaitScope nothing(nullptr);
  EXPECT_FALSE(nothing.Refused());
  EXPECT_FALSE(a.Waiting());
}

TEST(WaitForTest, ServedByIsTakenOnceOnTheNotingThread) {
  auto lane = std::make_shared<const WaitNode>();
  NoteServedBy(lane, PendingWait());
  std::thread([] { EXPECT_EQ(TakeServedBy().node, nullptr); }).join();
  EXPECT_EQ(TakeServedBy().node, lane);
  EXPECT_EQ(TakeServedBy().node, nullptr);
}

// a sent a call served by b and has not decided yet whether to wait for it
// (a provisional edge a -> b). A call from b back to a is held in admission
// until a decides; how a decides settles the call back.
TEST(WaitForTest, AnAdmissionOnAProvisionalPathWaitsForTheSenderToDecide) {
  enum class Decision { kWaits, kReadsByCallback, kEndsItsWork };
  struct Case {
    const char* name;
    Decision decision;
    bool want_refused;
  };
  const Case cases[] = {
      {"the sender waits: the call back could never be served", Decision::kWaits, true},
      {"the sender reads the answer without waiting", Decision::kReadsByCallback, false},
      {"the sender's piece of work ends", Decision::kEndsItsWork, false},
  };
  for (const Case& tc : cases) {
    WaitNode a, b;
    Signal sent, decide;
    std::promise<bool> call_back_refused;
    std::thread sender([&] {
      std::optional<ScopedWaitNode> on_a(std::in_place, &a);
      Admission to_b = Admit(&b);
      ASSERT_FALSE(to_b.refused);
      sent.Notify();
      ASSERT_TRUE(decide.WaitFor(kSafety));
      switch (tc.decision) {
        case Decision::kWaits: {
          WaitScope waits(&b, &to_b.pending);
          EXPECT_FALSE(waits.Refused());
          // Holds the wait until the call back has been decided.
          (void)call_back_refused.get_future().wait_for(kSafety);
          break;
        }
        case Decision::kReadsByCallback: to_b.pending.Drop(); break;
        case Decision::kEndsItsWork: on_a.reset(); break;
      }
    });
    ASSERT_TRUE(sent.WaitFor(kSafety));
    std::thread serving_b([&] {
      ScopedWaitNode on_b(&b);
      call_back_refused.set_value(Admit(&a).refused);
    });
    // The call back is held: it cannot know yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    decide.Notify();
    serving_b.join();
    sender.join();
    EXPECT_FALSE(a.Waiting()) << tc.name;
  }
}

TEST(WaitForTest, ACallBackIsRefusedAtOnceWhenTheSenderAlreadyWaits) {
  WaitNode a, b;
  ScopedWaitNode on_a(&a);
  Admission to_b = Admit(&b);
  WaitScope waits(&b, &to_b.pending);
  std::thread([&] {
    ScopedWaitNode on_b(&b);
    EXPECT_TRUE(Admit(&a).refused);
  }).join();
}

// A wait takes over the provisional edge of the call it waits for, and ends
// it with itself; a provisional edge to another node is dropped.
TEST(WaitForTest, AWaitTakesOverItsCallsProvisionalEdge) {
  struct Case {
    const char* name;
    bool same_target;
  };
  const Case cases[] = {{"waits on the node its call went to", true}, {"waits on another node", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WaitNode a, b, c;
    a.SetDescription([] { return std::string("a"); });
    b.SetDescription([] { return std::string("b"); });
    c.SetDescription([] { return std::string("c"); });
    ScopedWaitNode on_a(&a);
    Admission to_b = Admit(&b);
    ASSERT_FALSE(to_b.refused);
    EXPECT_EQ(DescribeWaits().rfind("a may wait on", 0), 0u) << DescribeWaits();
    {
      WaitScope waits(tc.same_target ? &b : &c, &to_b.pending);
      EXPECT_FALSE(waits.Refused());
      EXPECT_EQ(DescribeWaits().rfind(tc.same_target ? "a waits on b\n" : "a waits on c\n", 0), 0u) << DescribeWaits();
      EXPECT_EQ(DescribeWaits().find("may wait"), std::string::npos) << DescribeWaits();
      to_b.pending.Drop();  // taken over or dropped already: nothing happens
      EXPECT_TRUE(a.Waiting());
    }
    EXPECT_FALSE(a.Waiting());
    EXPECT_EQ(DescribeWaits(), "");
  }
}

// A node that goes takes its edges with it, and the handle of an edge that
// went names nothing, even once another edge has taken its place.
TEST(WaitForTest, AGoneNodesEdgesGoWithItAndTheirHandlesNameNothing) {
  WaitNode target;
  bool refused = true;
  PendingWait stale;
  auto gone = std::make_unique<WaitNode>();
  stale = HoldQueuedWait(gone.get(), &target, refused);
  ASSERT_FALSE(refused);
  {
    ScopedWaitNode on_gone(gone.get());
    Admission call = Admit(&target);  // an edge while the node runs, then
    ASSERT_FALSE(call.refused);       // none once its work ended
  }
  EXPECT_TRUE(gone->Waiting());
  gone.reset();  // with its firm edge still held by `stale`
  EXPECT_EQ(DescribeWaits(), "");
  WaitNode next;
  PendingWait live = HoldQueuedWait(&next, &target, refused);
  ASSERT_FALSE(refused);
  stale.Drop();
  EXPECT_TRUE(next.Waiting()) << "a stale handle dropped another node's edge";
  {
    ScopedWaitNode on_target(&target);
    EXPECT_TRUE(Admit(&next).refused) << "next waits on target";
  }
  live.Drop();
  EXPECT_FALSE(next.Waiting());
  EXPECT_EQ(DescribeWaits(), "");
}

// Two nodes send to each other at the same moment and then both wait:
// however the threads interleave, exactly one of the two is refused (either
// its call in admission or its wait), and nothing hangs.
TEST(WaitForTest, OfTwoCrossingCallsExactlyOneFails) {
  for (int round = 0; round < 200; ++round) {
    WaitNode a, b;
    Signal go, a_done, b_done;
    bool failed_a = false, failed_b = false;
    auto send_and_wait = [&](const WaitNode* self, const WaitNode* other, bool& failed, const Signal& mine,
                             const Signal& theirs) {
      ScopedWaitNode on(self);
      ASSERT_TRUE(go.WaitFor(kSafety));
      Admission sent = Admit(other);
      if (sent.refused) {
        failed = true;
        mine.Notify();
        return;
      }
      WaitScope waiting(other, &sent.pending);
      failed = waiting.Refused();
      mine.Notify();
      // A wait that stands lasts until the other side has finished.
      if (!failed) (void)theirs.WaitFor(kSafety);
    };
    std::thread ta([&] { send_and_wait(&a, &b, failed_a, a_done, b_done); });
    std::thread tb([&] { send_and_wait(&b, &a, failed_b, b_done, a_done); });
    go.Notify();
    ta.join();
    tb.join();
    EXPECT_NE(failed_a, failed_b) << "round " << round;
  }
}

TEST(WaitForTest, CycleRefusalText) {
  EXPECT_EQ(CycleRefusal("t.inner", "lane \"owner\" of actor x"),
            "wendrel.cell: call \"t.inner\" refused: lane \"owner\" of actor x is waiting on its caller");
}

}  // namespace
}  // namespace wendrel::concurrency

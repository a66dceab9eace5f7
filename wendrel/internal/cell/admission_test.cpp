#include "wendrel/internal/cell/admission.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/sync.h"

namespace wendrel::internal::cell {
namespace {

using ::testing::ElementsAre;

actor::Envelope Call(std::string call_id) {
  actor::Envelope env;
  env.Frame.Kind = message::FrameKind::kCall;
  env.Frame.CallID = std::move(call_id);
  return env;
}

// While held, every call is parked (the hook sees each as it is parked and
// gives its node) and handed back in arrival order with its node; an open
// gate parks nothing.
TEST(AdmissionGateTest, HeldGateParksCallsInArrivalOrder) {
  std::vector<std::string> hooked;
  std::vector<std::shared_ptr<concurrency::WaitNode>> made;
  AdmissionGate gate([&](const actor::Envelope& env) {
    hooked.push_back(env.Frame.CallID);
    return made.emplace_back(std::make_shared<concurrency::WaitNode>());
  });
  actor::Envelope open = Call("open");
  EXPECT_EQ(gate.ParkIfHeld(open), nullptr);
  EXPECT_EQ(open.Frame.CallID, "open");                              // left to the caller
  EXPECT_EQ(gate.EnterStateless(), AdmissionGate::Entry::kEntered);  // counted
  gate.StatelessDone();

  gate.Hold();
  for (const char* id : {"a", "b"}) {
    actor::Envelope env = Call(id);
    EXPECT_NE(gate.ParkIfHeld(env), nullptr);
  }
  EXPECT_EQ(gate.EnterStateless(), AdmissionGate::Entry::kHeld);  // not counted: to be parked
  auto again = std::make_shared<concurrency::WaitNode>();
  actor::Envelope pure = Call("c");
  EXPECT_EQ(gate.ParkIfHeld(pure, again), again);  // parked as the node it had
  EXPECT_THAT(hooked, ElementsAre("a", "b", "c"));

  std::vector<std::string> released;
  std::vector<const concurrency::WaitNode*> nodes;
  for (AdmissionGate::Parked& p : gate.Release()) {
    released.push_back(p.env.Frame.CallID);
    nodes.push_back(p.node.get());
  }
  EXPECT_THAT(released, ElementsAre("a", "b", "c"));
  ASSERT_EQ(made.size(), 3u);  // the hook ran for "c" too, but "c" kept its node
  EXPECT_THAT(nodes, ElementsAre(made[0].get(), made[1].get(), again.get()));
  EXPECT_TRUE(gate.Release().empty());
  actor::Envelope after = Call("after");
  EXPECT_EQ(gate.ParkIfHeld(after), nullptr);
}

// A parked call can be taken out by whoever knows it (its sender gave up),
// and is then not handed back by Release.
TEST(AdmissionGateTest, ParkedCallTakenOutIsNotReleased) {
  AdmissionGate gate(nullptr);
  gate.Hold();
  for (const char* id : {"a", "b"}) {
    actor::Envelope env = Call(id);
    ASSERT_NE(gate.ParkIfHeld(env), nullptr);
  }
  auto is = [](std::string id) { return [id](const actor::Envelope& env) { return env.Frame.CallID == id; }; };
  EXPECT_TRUE(gate.NoteWatch(is("a"), 7));
  std::optional<AdmissionGate::Parked> a = gate.TakeParked(is("a"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->watch, 7u);
  EXPECT_FALSE(gate.TakeParked(is("a")).has_value());
  EXPECT_FALSE(gate.NoteWatch(is("a"), 8));
  std::vector<std::string> released;
  for (AdmissionGate::Parked& p : gate.Release()) released.push_back(p.env.Frame.CallID);
  EXPECT_THAT(released, ElementsAre("b"));
}

// A stateless call admitted before the gate is held is counted, so that
// whoever holds the gate can wait for it to end.
TEST(AdmissionGateTest, WaitStatelessWaitsForCountedCalls) {
  AdmissionGate gate(nullptr);
  ASSERT_EQ(gate.EnterStateless(), AdmissionGate::Entry::kEntered);
  gate.Hold();
  concurrency::testing::Journal journal;
  std::thread call([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    journal.Add("call ends");
    gate.StatelessDone();
  });
  gate.WaitStateless();
  journal.Add("wait returns");
  call.join();
  EXPECT_THAT(journal.Lines(), ElementsAre("call ends", "wait returns"));
}

}  // namespace
}  // namespace wendrel::internal::cell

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

// While held, every call is parked (the hook sees each as it is parked) and
// handed back in arrival order; an open gate parks nothing.
TEST(AdmissionGateTest, HeldGateParksCallsInArrivalOrder) {
  std::vector<std::string> hooked;
  AdmissionGate gate([&](const actor::Envelope& env) { hooked.push_back(env.Frame.CallID); });
  actor::Envelope open = Call("open");
  EXPECT_FALSE(gate.ParkIfHeld(open, CallChain()));
  EXPECT_EQ(open.Frame.CallID, "open");  // left to the caller

  gate.Hold();
  for (const char* id : {"a", "b"}) {
    actor::Envelope env = Call(id);
    EXPECT_TRUE(gate.ParkIfHeld(env, CallChain()));
  }
  actor::Envelope pure = Call("c");
  CallChain chain;
  EXPECT_FALSE(gate.EnterStateless(pure, chain));  // parked, not counted
  EXPECT_THAT(hooked, ElementsAre("a", "b", "c"));

  std::vector<std::string> released;
  for (AdmissionGate::Parked& p : gate.Release()) released.push_back(p.env.Frame.CallID);
  EXPECT_THAT(released, ElementsAre("a", "b", "c"));
  EXPECT_TRUE(gate.Release().empty());
  actor::Envelope after = Call("after");
  EXPECT_FALSE(gate.ParkIfHeld(after, CallChain()));
}

// A stateless call admitted before the gate is held is counted, so that
// whoever holds the gate can wait for it to end.
TEST(AdmissionGateTest, WaitStatelessWaitsForCountedCalls) {
  AdmissionGate gate(nullptr);
  actor::Envelope env = Call("s");
  CallChain chain;
  ASSERT_TRUE(gate.EnterStateless(env, chain));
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

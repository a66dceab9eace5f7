#include "wendrel/transport/local.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace wendrel::transport {
namespace {

using message::Envelope;
using message::Frame;
using zarvo::base::Error;
using zarvo::base::Status;

id::ActorID MustParse(std::string_view text) { return id::Parse(text).value(); }

const id::ActorID kA = MustParse("0123456789ABCDEF0123456789abcdef");
const id::ActorID kB = MustParse("00000000000000000000000000000002");

Frame CallTo(const id::ActorID& to, id::CorID cor = 7) {
  Frame f;
  f.From = kB;
  f.To = to;
  f.Kind = message::FrameKind::kCall;
  f.CorID = cor;
  f.CallID = "svc.ping";
  f.Body = "hi";
  return f;
}

TEST(LocalTest, SendWrapsTheFrameAloneAndReturnsTheReceiversAnswer) {
  Local t;
  std::vector<Envelope> got;
  const Error refused("cell: queue full");
  t.Register(kA, [&](Envelope env) -> Status {
    got.push_back(std::move(env));
    if (got.size() == 2) return zarvo::base::Fail(refused);
    return {};
  });

  ASSERT_TRUE(t.Send(CallTo(kA, 1)).has_value());
  Status second = t.Send(CallTo(kA, 2));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(refused));

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Frame, CallTo(kA, 1));
  EXPECT_EQ(got[0].Sender, nullptr);
  EXPECT_FALSE(got[0].Payload.HasValue());
  EXPECT_TRUE(got[0].EnqueuedAt.IsZero());
}

TEST(LocalTest, SendToAnUnregisteredIdNamesItInLowerCase) {
  Local t;
  t.Register(kB, [](Envelope) -> Status { return {}; });
  Status st = t.Send(CallTo(kA));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "wendrel/transport: target 0123456789abcdef0123456789abcdef not registered");
}

TEST(LocalTest, RegisterTwiceKeepsTheSecondAndUnregisterForgets) {
  Local t;
  int first = 0, second = 0;
  t.Register(kA, [&](Envelope) -> Status { ++first; return {}; });
  t.Register(kA, [&](Envelope) -> Status { ++second; return {}; });
  ASSERT_TRUE(t.Send(CallTo(kA)).has_value());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  ReceiverPtr r = t.Lookup(kA);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE((*r)(Envelope{}).has_value());
  EXPECT_EQ(second, 2);

  t.Unregister(kA);
  t.Unregister(kA);  // absent: nothing happens
  EXPECT_EQ(t.Lookup(kA), nullptr);
  EXPECT_FALSE(t.Send(CallTo(kA)).has_value());
}

TEST(LocalTest, CloseForgetsEveryReceiverAndRefusesSends) {
  Local t;
  t.Register(kA, [](Envelope) -> Status { return {}; });
  EXPECT_TRUE(t.Close().has_value());
  EXPECT_EQ(t.Lookup(kA), nullptr);
  Status st = t.Send(CallTo(kA));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrClosed));
  EXPECT_EQ(st.error().Text(), "wendrel/transport: transport is closed");

  // Registering after Close is stored but never handed out.
  t.Register(kB, [](Envelope) -> Status { return {}; });
  EXPECT_EQ(t.Lookup(kB), nullptr);
  EXPECT_TRUE(t.Close().has_value());
  EXPECT_EQ(t.Receive(), nullptr);
}

// A receiver runs without the transport's lock: it may change the table,
// forward to another actor, or even close the transport.
TEST(LocalTest, ReceiverMayUseTheTransportItIsCalledFrom) {
  Local t;
  std::atomic<int> b_got{0};
  t.Register(kB, [&](Envelope) -> Status { ++b_got; return {}; });
  t.Register(kA, [&](Envelope env) -> Status {
    t.Unregister(kA);
    t.Register(kA, [](Envelope) -> Status { return {}; });
    env.Frame.To = kB;
    Status forwarded = t.Send(std::move(env.Frame));
    if (!forwarded) return forwarded;
    return t.Close();
  });
  ASSERT_TRUE(t.Send(CallTo(kA)).has_value());
  EXPECT_EQ(b_got.load(), 1);
  EXPECT_EQ(t.Lookup(kA), nullptr);  // closed by the receiver
}

TEST(LocalTest, ConcurrentSendsAndRegistrations) {
  Local t;
  std::atomic<int> delivered{0};
  t.Register(kA, [&](Envelope) -> Status { ++delivered; return {}; });
  concurrency::WaitGroup wg;
  constexpr int kJobs = 4, kRounds = 500;
  for (int j = 0; j < kJobs; ++j) {
    wg.Add();
    concurrency::Go([&, j] {
      for (int i = 0; i < kRounds; ++i) {
        if (j == 0) {
          t.Register(kB, [](Envelope) -> Status { return {}; });
          t.Unregister(kB);
        } else {
          (void)t.Send(CallTo(kA));
          (void)t.Lookup(kB);
        }
      }
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(delivered.load(), (kJobs - 1) * kRounds);
}

}  // namespace
}  // namespace wendrel::transport

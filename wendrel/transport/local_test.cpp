/*
 * Exercises Local as a table from actor identifiers to receivers: Register and Unregister change
 * it, Lookup hands out an entry, and Send wraps a frame in an envelope, runs the receiver and
 * returns its answer. The lambdas count or label what they are given, so a test can tell which
 * registration answered. Close ends delivery for good, which the later tests check from outside
 * and from inside a receiver. The last test mixes sends with table changes on several jobs at
 * once.
 */
#include "wendrel/transport/local.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace wendrel::transport {
namespace {

using actor::Envelope;
using message::Frame;
using zarvo::base::Error;
using zarvo::base::Status;

id::ActorID MustParse(std::string_view text) { return id::Parse(text).value(); }

// The upper-case half makes the spelling visible: a message that prints this identifier shows
// whether it was normalised, and the unregistered-target test expects lower case throughout.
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
    // The first envelope is accepted and the second refused, which lets one registration show both
    // outcomes of Send.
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
  EXPECT_EQ(st.error().Text(), "wendrel/transport: target 0123456789abcdef0123456789abcdef not registered");
}

TEST(LocalTest, RegisterTwiceKeepsTheSecondAndUnregisterForgets) {
  Local t;
  int first = 0, second = 0;
  t.Register(kA, [&](Envelope) -> Status {
    ++first;
    return {};
  });
  t.Register(kA, [&](Envelope) -> Status {
    ++second;
    return {};
  });
  ASSERT_TRUE(t.Send(CallTo(kA)).has_value());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  ReceiverPtr r = t.Lookup(kA);
  ASSERT_NE(r, nullptr);
  // The pointer from Lookup can be called directly, without Send, and reaches the same second
  // lambda: its count goes from 1 to 2.
  ASSERT_TRUE((*r)(Envelope{}).has_value());
  EXPECT_EQ(second, 2);

  t.Unregister(kA);
  t.Unregister(kA);  // absent: nothing happens
  EXPECT_EQ(t.Lookup(kA), nullptr);
  EXPECT_FALSE(t.Send(CallTo(kA)).has_value());
}

// A thread remembers its last look-up; whatever changes the table after it
// (replacing, removing, closing, another transport in the same place) must
// show in the next look-up, and what it remembers keeps nothing alive.
TEST(LocalTest, RepeatedLookupsFollowEveryChangeOfTheTable) {
  auto answer = [](std::string text) {
    // Each receiver refuses with its own label as the error text; said reads that text back, so
    // the string names the registration that answered.
    return [text = std::move(text)](Envelope&&) -> Status { return zarvo::base::Fail(text); };
  };
  auto said = [](const ReceiverPtr& recv) {
    Envelope env;
    return recv ? (*recv)(std::move(env)).error().Text() : std::string("<none>");
  };
  {
    Local t;
    t.Register(kA, answer("first"));
    EXPECT_EQ(said(t.Lookup(kA)), "first");
    EXPECT_EQ(said(t.Lookup(kA)), "first");
    t.Register(kA, answer("second"));
    EXPECT_EQ(said(t.Lookup(kA)), "second");
    t.Register(kB, answer("other"));  // a change elsewhere in the table
    EXPECT_EQ(said(t.Lookup(kA)), "second");
    EXPECT_EQ(said(t.Lookup(kB)), "other");
    t.Unregister(kA);
    EXPECT_EQ(said(t.Lookup(kA)), "<none>");
    t.Register(kA, answer("third"));
    EXPECT_EQ(said(t.Lookup(kA)), "third");
    // Two receivers looked up turn about, one of them replaced meanwhile.
    for (int round = 0; round < 3; ++round) {
      // The replacements come at the end of a round: kB changes after round 0, so rounds 1 and 2
      // hear another; kA changes after round 1, so round 2 alone hears fourth.
      EXPECT_EQ(said(t.Lookup(kA)), round == 2 ? "fourth" : "third");
      EXPECT_EQ(said(t.Lookup(kB)), round == 0 ? "other" : "another");
      if (round == 0) t.Register(kB, answer("another"));
      if (round == 1) t.Register(kA, answer("fourth"));
    }
    ASSERT_TRUE(t.Close());
    EXPECT_EQ(said(t.Lookup(kA)), "<none>");
    EXPECT_EQ(said(t.Lookup(kB)), "<none>");
  }
  // A transport built where the last one was never answers with its receivers.
  struct alignas(Local) Place {
    unsigned char bytes[sizeof(Local)];
  };
  // Both transports are built in this one buffer and so share an address; a remembered look-up
  // that went by address alone would answer old for the second.
  auto storage = std::make_unique<Place>();
  auto* first = new (storage->bytes) Local();
  first->Register(kA, answer("old"));
  EXPECT_EQ(said(first->Lookup(kA)), "old");
  first->~Local();
  auto* second = new (storage->bytes) Local();
  EXPECT_EQ(said(second->Lookup(kA)), "<none>");
  second->~Local();

  // Removed receivers die with the table's last reference, not later.
  Local t;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  t.Register(kA, [held = std::move(alive)](Envelope&&) -> Status { return {}; });
  // The pointer returned here is gone at the end of the statement, so after Unregister a live
  // watch would mean that something else still holds the receiver.
  ASSERT_NE(t.Lookup(kA), nullptr);
  t.Unregister(kA);
  EXPECT_TRUE(watch.expired());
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
  t.Register(kB, [&](Envelope) -> Status {
    ++b_got;
    return {};
  });
  t.Register(kA, [&](Envelope env) -> Status {
    // The receiver replaces itself while it runs and goes on using its capture t afterwards, so it
    // has to stay alive until the call returns, although the table has dropped it.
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
  t.Register(kA, [&](Envelope) -> Status {
    ++delivered;
    return {};
  });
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
  // Job 0 changes kB alone and kA stays registered throughout, so no send may be lost: three
  // sending jobs of 500 rounds give 1500.
  EXPECT_EQ(delivered.load(), (kJobs - 1) * kRounds);
}

}  // namespace
}  // namespace wendrel::transport

/*
 * Runs Invoke against a real pending-call table and an in-process transport, with a scripted
 * callee in place of a remote actor. A call frame goes through Send into the handler registered
 * for kCallee, which puts its answer straight into the caller's table, and the test then reads
 * that answer from the returned stream. The tests rely on the handler having run by the time
 * Invoke returns: they read `received` and the table's counters at once, without waiting.
 */
#include "wendrel/invoke/invoke.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/transport/local.h"

namespace wendrel::invoke {
namespace {

using actor::Envelope;
using message::Frame;
using message::FrameKind;
using zarvo::base::Status;

id::ActorID MustParse(std::string_view text) { return id::Parse(text).value(); }
const id::ActorID kCaller = MustParse("000000000000000000000000000000c1");
const id::ActorID kCallee = MustParse("000000000000000000000000000000c2");

// A caller and a callee on one in-process transport; the callee records what
// it receives and, when asked to, answers at once into the caller's table.
struct InvokeTest : ::testing::Test {
  transport::Local local;
  std::shared_ptr<PendingTable> table = NewPendingTable();
  // New for each test, so the first call gets id 1, which the tests below use as a literal.
  id::CorIDGenerator cor_ids;
  std::vector<Frame> received;
  bool answer = true;
  int chunks = 1;  // reply frames per answer

  void SetUp() override {
    local.Register(kCallee, [this](Envelope env) -> Status {
      // Copied before the frame is moved into `received`, since the answer still needs its sender,
      // id and body.
      const Frame call = env.Frame;
      received.push_back(std::move(env.Frame));
      // A cancel frame also arrives here; it is recorded but gets no answer.
      if (answer && call.Kind == FrameKind::kCall) {
        Frame reply;
        reply.From = kCallee;
        reply.To = call.From;
        reply.Kind = FrameKind::kReply;
        reply.CorID = call.CorID;
        reply.Body = "re:" + call.Body;
        for (int i = 0; i < chunks; ++i) {
          reply.Seq = static_cast<std::uint32_t>(i);
          // Delivers a copy, so the same frame can be reused for the next chunk and then for the
          // end.
          table->Deliver(reply);
        }
        reply.Kind = FrameKind::kEnd;
        reply.Body.clear();
        table->Deliver(reply);
      }
      return {};
    });
  }

  SendFunc Send() {
    return [this](Frame f) { return local.Send(std::move(f)); };
  }
};

TEST_F(InvokeTest, RoundTripThroughTheTransport) {
  auto stream = Invoke("svc.echo", "unary", "ping", Send(), cor_ids, kCaller, kCallee, table);
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(received.size(), 1u);
  // The whole frame is compared, so the fields left unset here must equal what Invoke sends as
  // well.
  Frame want;
  want.From = kCaller;
  want.To = kCallee;
  want.Kind = FrameKind::kCall;
  want.CorID = 1;
  want.CallID = "svc.echo";
  want.Body = "ping";
  EXPECT_EQ(received[0], want);

  zarvo::base::Result<Any> value = Once(**stream);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->Get<zarvo::schema::Bytes>()->str(), "re:ping");
  ASSERT_TRUE((*stream)->Close());
  EXPECT_EQ(received.size(), 1u);  // the answer had ended: no cancel frame
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.Registered, 1u);
  EXPECT_EQ(s.Completed, 1u);
  EXPECT_EQ(s.ClosedEarly, 0u);
}

// The callee answers more than the reply queue holds before Invoke returns:
// the overflow and the end frame still reach the reader.
TEST_F(InvokeTest, AnAnswerLargerThanTheQueueBeforeInvokeReturns) {
  // 306 replies and one end frame: 256 fill the queue and 51 wait in overflow, far below the limit
  // that would evict the reader.
  chunks = static_cast<int>(kInvokeQueueSize) + 50;
  auto stream = Invoke("svc.burst", "stream", "x", Send(), cor_ids, kCaller, kCallee, table);
  ASSERT_TRUE(stream.has_value());
  // Taking the end frame into overflow already closes the call, although its last frames have not
  // reached the queue.
  EXPECT_FALSE(table->Has(1));  // ended already
  int got = 0;
  for (;;) {
    zarvo::base::Result<std::string> raw = (*stream)->RecvRaw();
    if (!raw) {
      EXPECT_TRUE(raw.error().SameAs(kEOF));
      break;
    }
    ++got;
  }
  EXPECT_EQ(got, chunks);
}

TEST_F(InvokeTest, FailedSendIsCountedAndReturned) {
  // The target is kCaller, which has no handler, so the send itself fails.
  auto stream = Invoke("svc.echo", "unary", "", Send(), cor_ids, kCaller, kCaller, table);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), "wendrel/transport: target 000000000000000000000000000000c1 not registered");
  InvokeStats s = table->Snapshot();
  EXPECT_EQ(s.SendFailed, 1u);
  EXPECT_EQ(s.InFlight, 0);
}

TEST_F(InvokeTest, ClosingAnOpenCallSendsOneCancelFrame) {
  // Without an answer the call stays open, so Close has something to cancel.
  answer = false;
  auto stream = Invoke("svc.watch", "stream", "", Send(), cor_ids, kCaller, kCallee, table);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->Close());
  ASSERT_TRUE((*stream)->Cancel());
  ASSERT_TRUE((*stream)->Close());
  // The call and one cancel: the second and third closings succeed but send nothing.
  ASSERT_EQ(received.size(), 2u);
  const Frame& cancel = received[1];
  EXPECT_EQ(cancel.Kind, FrameKind::kCancel);
  EXPECT_EQ(cancel.CorID, received[0].CorID);
  EXPECT_EQ(cancel.CallID, "svc.watch");
  EXPECT_EQ(cancel.From, kCaller);
  EXPECT_EQ(cancel.To, kCallee);
  EXPECT_EQ(table->Snapshot().ClosedEarly, 1u);
}

}  // namespace
}  // namespace wendrel::invoke

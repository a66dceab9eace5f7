/*
 * Drives call handles two ways: over a real reply queue and pending table, and over null or
 * counting streams that isolate what the handle itself decides. In the fixture, frames are put in
 * through the table and come out through the handle's reads, while a fake clock runs the final
 * time-out and a counter records the cancels meant for the callee. A blocking read runs on a task
 * of its own. The test waits until that read has begun (or its timer is set) before it delivers,
 * cancels or advances time, so the outcome does not hang on thread timing.
 */
#include "wendrel/invoke/call.h"

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/pending_table.h"

namespace wendrel::invoke {
namespace {

using concurrency::Background;
using concurrency::Signal;
using message::Frame;
using message::FrameKind;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::schema::Bytes;
using namespace std::chrono_literals;

// The id is fixed at 1, the one Open registers, so a fixture has one live call at a time.
Frame Answer(FrameKind kind, std::string body = "") {
  Frame f;
  f.Kind = kind;
  f.CorID = 1;
  f.Body = std::move(body);
  return f;
}

// Flattens value, nil and failure into one string, so that a single comparison also shows the
// error when a read fails unexpectedly.
std::string TextOf(const Result<Any>& r) {
  if (!r) return "error: " + r.error().Text();
  if (r->IsNil()) return "nil";
  if (auto* b = r->Get<Bytes>()) return "bytes: " + b->str();
  return "other";
}

// Announces each read, then passes everything to the real stream.
class Announcing final : public CancelableStream {
 public:
  Announcing(std::shared_ptr<CancelableStream> inner, Signal reading)
      : inner_(std::move(inner)), reading_(std::move(reading)) {}
  zarvo::base::Status Close() override { return inner_->Close(); }
  // Being cancelable matters: Call picks Cancel or Close by a dynamic_cast on the stream it holds,
  // so a plain Stream wrapper would have it close instead.
  zarvo::base::Status Cancel() override { return inner_->Cancel(); }
  Result<Any> Recv() override {
    // Set before the inner read, which may block. It tells that Next or Final has its context
    // watch in place and is about to read, not that it is waiting already.
    reading_.Notify();
    return inner_->Recv();
  }
  Result<std::string> RecvRaw() override { return inner_->RecvRaw(); }

 private:
  std::shared_ptr<CancelableStream> inner_;
  Signal reading_;
};

// A call over a real reply stream and table; `abandoned` counts the cancel
// frames the callee would get.
struct CallTest : ::testing::Test {
  concurrency::testing::FakeClock clock;
  std::shared_ptr<PendingTable> table = NewPendingTable();
  std::atomic<int> abandoned{0};

  // Copies share one state, and it stays set after the first read, so it can be waited on for only
  // one call in each test.
  Signal reading;  // set when the call first waits for its answer

  CallPtr Open(std::string_view mode, std::vector<CallOption> options = {}) {
    auto queue = std::make_shared<ReplyQueue>(16);
    table->Register(1, "svc.op", mode, queue);
    auto stream = NewStreamWithTypedDecode(queue, 1, table, nullptr, nullptr, [this] { ++abandoned; });
    // Pushed last, so the fake clock wins over a clock in `options`. The handle only points at it;
    // the fixture outlives the calls.
    options.push_back(WithClock(clock));
    return NewCall(CallMode(mode), std::make_shared<Announcing>(stream, reading), options);
  }
  // A failed assertion leaves only this helper; the test body goes on.
  void Deliver(FrameKind kind, std::string body = "") { ASSERT_TRUE(table->Deliver(Answer(kind, std::move(body)))); }
};

// Runs `fn` on a task of its own; Wait gives its outcome.
struct OnItsOwnTask {
  Signal done;
  Result<Any> out = Any();
  template <class Fn>
  explicit OnItsOwnTask(Fn fn) {
    // The task writes through `this`, so the object must stay in place until Wait has returned.
    // `out` is written before `done` is set, which lets Wait read it without a lock.
    concurrency::Go([this, fn = std::move(fn)]() mutable {
      out = fn();
      done.Notify();
    });
  }
  Result<Any> Wait() {
    done.Wait();
    return out;
  }
};

TEST_F(CallTest, UnaryFinalReadsOnceAndCaches) {
  CallPtr call = Open(kModeUnary);
  Deliver(FrameKind::kReply, "v");
  Deliver(FrameKind::kEnd);
  EXPECT_EQ(TextOf(call->Final(Background())), "bytes: v");
  EXPECT_TRUE(call->Done().IsSet());
  EXPECT_EQ(TextOf(call->Final(nullptr)), "bytes: v");
  EXPECT_FALSE(call->Err().has_value());
  // Finishing does not turn Cancel into a no-op: it would still record kErrCallCancelled, hence
  // the check of Err before it.
  call->Cancel();
  EXPECT_EQ(abandoned.load(), 0);  // the answer had ended
}

// Either task may win the read. The other waits for its outcome or, if it starts late, gets the
// stored one; a single reply serves both.
TEST_F(CallTest, ConcurrentFinalsShareOneRead) {
  CallPtr call = Open(kModeUnary);
  OnItsOwnTask first([&] { return call->Final(Background()); });
  OnItsOwnTask second([&] { return call->Final(Background()); });
  reading.Wait();
  Deliver(FrameKind::kReply, "v");
  Deliver(FrameKind::kEnd);
  EXPECT_EQ(TextOf(first.Wait()), "bytes: v");
  EXPECT_EQ(TextOf(second.Wait()), "bytes: v");
}

TEST_F(CallTest, UnaryFailuresAreRecorded) {
  CallPtr call = Open(kModeUnary);
  Deliver(FrameKind::kReply, "v");
  // The unary read goes on past the value to the end of the answer, so a failure after the value
  // replaces it.
  Deliver(FrameKind::kError, "svc: failed late");
  EXPECT_EQ(TextOf(call->Final(Background())), "error: svc: failed late");
  call->Cancel();
  EXPECT_EQ(call->Err()->Text(), "svc: failed late");  // the first error stays
}

TEST_F(CallTest, FinalTimeOutCancelsTheCallWithTheDeadlineError) {
  CallPtr call = Open(kModeUnary, {WithFinalTimeout(5s)});
  OnItsOwnTask final([&] { return call->Final(Background()); });
  // Final must have set its timer before time moves: one set after the advance would be due at 10s
  // and never fire.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  Result<Any> r = final.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(concurrency::kDeadlineExceeded));
  // The two errors differ: the watch's Cancel records kErrCallCancelled first, and Final then maps
  // that to the context's error for its caller only.
  EXPECT_TRUE(call->Err()->SameAs(kErrCallCancelled));
  EXPECT_TRUE(call->Done().IsSet());
  EXPECT_FALSE(table->Has(1));
  EXPECT_EQ(abandoned.load(), 1);  // the callee is told to stop
}

TEST_F(CallTest, ContextDeadlineReplacesTheFinalTimeOut) {
  // The zero option leaves the 5s in place. The context's own deadline, at 1h, is what keeps Final
  // from applying them.
  CallPtr call = Open(kModeUnary, {WithFinalTimeout(5s), WithFinalTimeout(0s)});
  auto [ctx, cancel] = concurrency::WithTimeout(Background(), 1h, clock);
  OnItsOwnTask final([&, ctx = ctx] { return call->Final(ctx); });
  reading.Wait();
  clock.Advance(10s);  // past the final time-out, which would have cancelled the call
  Deliver(FrameKind::kReply, "late");
  Deliver(FrameKind::kEnd);
  EXPECT_EQ(TextOf(final.Wait()), "bytes: late");
  cancel();
}

TEST_F(CallTest, CancellingTheContextOfFinalCancelsTheCall) {
  CallPtr call = Open(kModeStream);
  Deliver(FrameKind::kReply, "chunk");
  auto [ctx, cancel] = concurrency::WithCancel(Background());
  OnItsOwnTask final([&, ctx = ctx] { return call->Final(ctx); });
  reading.Wait();
  // May land before or after the queued chunk is dropped; Final reports the context's error either
  // way.
  cancel();
  Result<Any> r = final.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(concurrency::kCanceled));
  EXPECT_EQ(abandoned.load(), 1);
}

TEST_F(CallTest, StreamFinalDrainsEverything) {
  CallPtr call = Open(kModeStream);
  for (int i = 0; i < 3; ++i) Deliver(FrameKind::kReply, "c");
  Deliver(FrameKind::kEnd);
  EXPECT_EQ(TextOf(call->Final(Background())), "nil");
  EXPECT_TRUE(call->Done().IsSet());
  EXPECT_FALSE(call->Err().has_value());
}

TEST_F(CallTest, NextReadsChunksThenTheEnd) {
  CallPtr call = Open(kModeStream);
  Deliver(FrameKind::kReply, "a");
  Deliver(FrameKind::kEnd);
  EXPECT_EQ(TextOf(call->Next(Background())), "bytes: a");
  // The end is queued already, but Done waits for the Next that reads it.
  EXPECT_FALSE(call->Done().IsSet());
  Result<Any> end = call->Next(Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().SameAs(kEOF));
  EXPECT_TRUE(call->Done().IsSet());
}

TEST_F(CallTest, NextHonoursItsContext) {
  CallPtr call = Open(kModeStream);
  auto [ctx, cancel] = concurrency::WithCancel(Background());
  OnItsOwnTask next([&, ctx = ctx] { return call->Next(ctx); });
  reading.Wait();
  cancel();
  Result<Any> r = next.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(concurrency::kCanceled));
  EXPECT_TRUE(call->Err()->SameAs(kErrCallCancelled));
  EXPECT_TRUE(call->Done().IsSet());
  // The same ended context now gives another error, because Next looks at the call's own
  // cancellation before the context.
  EXPECT_TRUE(call->Next(ctx).error().SameAs(kErrCallCancelled));
  call->Cancel();
  EXPECT_EQ(abandoned.load(), 1);

  // A context that has ended already cancels the call before any read.
  CallPtr other = Open(kModeStream);
  EXPECT_TRUE(other->Next(ctx).error().SameAs(concurrency::kCanceled));
  EXPECT_TRUE(other->Err()->SameAs(kErrCallCancelled));
}

TEST_F(CallTest, CloseEndsTheReadsAndTellsTheCallee) {
  CallPtr call = Open(kModeStream);
  Deliver(FrameKind::kReply, "a");
  ASSERT_TRUE(call->Close());
  // Close cancelled the stream without marking the call cancelled, so this reaches the stream a
  // second time; the callee must still be told once.
  call->Cancel();
  EXPECT_EQ(abandoned.load(), 1);
  // Recv does not look at the call's state, so a chunk queued before the Close can still be read.
  EXPECT_EQ(TextOf(call->Recv()), "bytes: a");
}

TEST(CallModeTest, WhatEachModeRefuses) {
  struct Case {
    const char* mode;
    bool next;  // Next rather than Final
    std::string want;
  };
  // No case has a stream, so the first three show that the mode is checked before the stream is
  // missed.
  const Case cases[] = {
      {"unary", true, "error: invoke: Next only valid for streaming calls"},
      {"tell", true, "error: invoke: Next only valid for streaming calls"},
      {"tell", false, "error: invoke: Final not available for tell"},
      {"bogus", false, "error: invoke: unknown call mode"},
      {"unary", false, "error: invoke: no stream"},
      {"stream", false, "error: invoke: no stream"},
      {"stream", true, "error: invoke: no stream"},
  };
  for (const Case& c : cases) {
    CallPtr call = NewCall(c.mode, nullptr);
    Result<Any> r = c.next ? call->Next(Background()) : call->Final(Background());
    EXPECT_EQ(TextOf(r), c.want) << c.mode << (c.next ? " Next" : " Final");
  }
  CallPtr bare = NewCall("unary", nullptr);
  EXPECT_TRUE(bare->Recv().error().SameAs(kErrNoStream));
  EXPECT_TRUE(bare->RecvRaw().error().SameAs(kErrNoStream));
  EXPECT_TRUE(bare->Close());
}

// A stream that counts how it is stopped.
class CountingStream : public Stream {
 public:
  zarvo::base::Status Close() override {
    ++closes;
    return {};
  }
  Result<Any> Recv() override { return Fail(kEOF); }
  Result<std::string> RecvRaw() override { return Fail(kEOF); }
  int closes = 0;
};
class CountingCancelable final : public CancelableStream {
 public:
  zarvo::base::Status Close() override {
    ++closes;
    return {};
  }
  zarvo::base::Status Cancel() override {
    ++cancels;
    return {};
  }
  Result<Any> Recv() override { return Fail(kEOF); }
  Result<std::string> RecvRaw() override { return Fail(kEOF); }
  int closes = 0, cancels = 0;
};

TEST(CallCancelTest, CancelRunsOnceAndPrefersTheStreamsCancel) {
  auto cancelable = std::make_shared<CountingCancelable>();
  CallPtr call = NewCall("tell", cancelable);
  int done_callbacks = 0;
  // Registered before Cancel, so it counts how often the signal fires over both calls.
  call->Done().OnNotify([&] { ++done_callbacks; });
  EXPECT_FALSE(call->Done().IsSet());  // a tell call ends only by Cancel
  call->Cancel();
  call->Cancel();
  EXPECT_EQ(cancelable->cancels, 1);
  EXPECT_EQ(cancelable->closes, 0);
  EXPECT_EQ(done_callbacks, 1);
  EXPECT_TRUE(call->Err()->SameAs(kErrCallCancelled));

  auto plain = std::make_shared<CountingStream>();
  CallPtr other = NewCall("stream", plain);
  other->Cancel();
  // Without a Cancel of its own, the stream is closed instead.
  EXPECT_EQ(plain->closes, 1);
  // A cancelled stream call reports the cancellation, not the end.
  EXPECT_TRUE(other->Final(Background()).error().SameAs(kErrCallCancelled));
  // The stream would answer kEOF, so this error shows that Next refuses before reading.
  EXPECT_TRUE(other->Next(Background()).error().SameAs(kErrCallCancelled));
}

}  // namespace
}  // namespace wendrel::invoke

/*
 * Checks reply streams by pushing answer frames for call 1 through a pending table and its queue,
 * then reading them back as values or raw bytes. The fixture registers the queue with the table
 * before it builds the stream over the same queue, because the stream takes its hold on the call's
 * overflow at construction. A shared counter records how often the stream reports that its reader
 * gave up early. Scripted and fixed-error streams cover the unary read and the failed call without
 * a table, and held values travel the same path as encoded frames.
 */
#include "wendrel/invoke/stream.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "wendrel/codec/codec.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/message/held_value.h"

namespace wendrel::invoke {
namespace {

using message::Encoding;
using message::Frame;
using message::FrameKind;
using message::PayloadMode;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::schema::Bytes;

// Decodes schema id 5 as the text "decoded:<body>"; fails on any other id.
class FakeCodec final : public codec::Codec {
 public:
  // A stream decodes raw bodies through DecodeByID alone, so the other operations only have to
  // satisfy the interface.
  Result<Any> Decode(const zarvo::schema::TypeDesc&, std::string_view) const override { return Fail("unused"); }
  Result<Any> DecodeByID(std::uint64_t schema_id, message::Encoding, std::string_view bytes) const override {
    if (schema_id != 5) return Fail(zarvo::base::Errorf("fake: unknown schema {}", schema_id));
    return Any(std::string("decoded:").append(bytes));
  }
  zarvo::base::Status DecodeByIDInto(std::uint64_t, message::Encoding, std::string_view,
                                     codec::TargetRef) const override {
    return Fail("unused");
  }
  Result<std::string> Encode(const zarvo::schema::TypeDesc&, codec::ValueRef) const override { return Fail("unused"); }
  message::Encoding Encoding() const override { return message::Encoding::kJSON; }
};

// The call id matches the one Open registers, otherwise the table would not route the frame to the
// queue. The defaults, an empty body in value mode with schema id 0, describe a reply that carries
// no value.
Frame Answer(FrameKind kind, std::string body = "", PayloadMode mode = PayloadMode::kValue,
             std::uint64_t schema_id = 0) {
  Frame f;
  f.Kind = kind;
  f.CorID = 1;
  f.PayloadMode = mode;
  f.SchemaID = schema_id;
  f.Encoding = Encoding::kJSON;
  f.Body = std::move(body);
  return f;
}
Frame Reply(std::string body) { return Answer(FrameKind::kReply, std::move(body)); }
Frame End() { return Answer(FrameKind::kEnd); }

// The close callback captures the fixture by pointer, so a stream must not be closed or cancelled
// after its fixture is gone. Open uses whatever table and queue are set at that moment, so a test
// that needs others replaces them first.
struct StreamTest : ::testing::Test {
  std::shared_ptr<PendingTable> table = NewPendingTable();
  std::shared_ptr<ReplyQueue> queue = std::make_shared<ReplyQueue>(4);
  int abandoned = 0;

  std::shared_ptr<CancelableStream> Open(std::shared_ptr<const codec::Codec> codec = nullptr,
                                         TypedDecode typed = nullptr) {
    table->Register(1, "svc.op", "stream", queue);
    return NewStreamWithTypedDecode(queue, 1, table, std::move(codec), std::move(typed), [this] { ++abandoned; });
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on, and a following Recv
  // could then block on an empty queue.
  void Deliver(Frame f) { ASSERT_TRUE(table->Deliver(std::move(f))); }
};

// The prefix tells which path made the value: a value-mode body arrives as Bytes, while the codec
// and the typed decoders here produce std::string.
std::string TextOf(const Result<Any>& r) {
  if (!r) return "error: " + r.error().Text();
  if (r->IsNil()) return "nil";
  if (auto* b = r->Get<Bytes>()) return "bytes: " + b->str();
  if (auto* s = r->Get<std::string>()) return "text: " + *s;
  return "other";
}

TEST_F(StreamTest, DecodesEachKindOfFrame) {
  struct Case {
    const char* name;
    Frame frame;
    std::string want;
  };
  // None of these frames is an error or end frame, so no outcome is kept and one stream can serve
  // every case, even after a failed decode. The first two differ only in schema id: an empty body
  // with id 0 reads as nil, with id 7 as empty bytes.
  const Case cases[] = {
      {"no value", Answer(FrameKind::kReply), "nil"},
      {"empty bytes with a schema id", Answer(FrameKind::kReply, "", PayloadMode::kValue, 7), "bytes: "},
      {"value body", Reply("abc"), "bytes: abc"},
      {"raw by codec", Answer(FrameKind::kReply, "{}", PayloadMode::kRaw, 5), "text: decoded:{}"},
      {"raw codec error", Answer(FrameKind::kReply, "{}", PayloadMode::kRaw, 6), "error: fake: unknown schema 6"},
      {"typed decode first", Answer(FrameKind::kReply, "{}", PayloadMode::kRaw, 8), "text: typed"},
      {"bad payload mode", Answer(FrameKind::kReply, "x", static_cast<PayloadMode>(5)),
       "error: invoke: unexpected payload mode 5"},
      {"bad frame kind", Answer(static_cast<FrameKind>(9)), "error: invoke: unexpected frame kind 9"},
  };
  auto stream = Open(std::make_shared<FakeCodec>(),
                     [](const codec::Codec&, std::uint64_t id, Encoding, std::string_view) -> std::optional<Any> {
                       // The codec rejects id 8, so the text "typed" shows that this decoder is
                       // asked first. For ids 5 and 6 it returns nullopt and the codec decides.
                       if (id == 8) return Any(std::string("typed"));
                       return std::nullopt;
                     });
  for (const Case& c : cases) {
    Deliver(c.frame);
    EXPECT_EQ(TextOf(stream->Recv()), c.want) << c.name;
  }
}

TEST_F(StreamTest, RawReplyWithoutCodecFails) {
  auto stream = Open();
  Deliver(Answer(FrameKind::kReply, "{}", PayloadMode::kRaw, 5));
  Result<Any> r = stream->Recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrRawReplyNeedsCodec));
  EXPECT_EQ(r.error().Text(), "invoke: raw reply requires codec");
}

TEST_F(StreamTest, EndIsRepeatedWithoutWaiting) {
  auto stream = Open();
  Deliver(Reply("a"));
  Deliver(End());
  EXPECT_EQ(TextOf(stream->Recv()), "bytes: a");
  // The first pass takes the end frame and stores its outcome; the next two are answered from what
  // was stored.
  for (int i = 0; i < 3; ++i) {
    Result<Any> r = stream->Recv();  // the queue is empty: this would block if not kept
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(kEOF));
  }
  // Both kinds of read share the stored outcome, so an end seen by Recv also ends RecvRaw.
  Result<std::string> raw = stream->RecvRaw();
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().SameAs(kEOF));
  ASSERT_TRUE(stream->Close());
  EXPECT_EQ(abandoned, 0);  // the answer had ended: nothing to cancel
}

TEST_F(StreamTest, ErrorFrameIsTheFailureFromThenOn) {
  auto stream = Open();
  // With no codec, Recv would refuse this raw frame; RecvRaw hands out the body without looking at
  // the payload mode.
  Deliver(Answer(FrameKind::kReply, "raw-bytes", PayloadMode::kRaw, 5));
  Deliver(Answer(FrameKind::kError, "svc: no such thing"));
  Result<std::string> raw = stream->RecvRaw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "raw-bytes");  // whatever the payload mode
  Result<Any> first = stream->Recv();
  Result<std::string> again = stream->RecvRaw();
  ASSERT_FALSE(first);
  ASSERT_FALSE(again);
  EXPECT_EQ(first.error().Text(), "svc: no such thing");
  // Identity is compared, not text: the first read stores the error made from the frame's body,
  // and later reads return that same error.
  EXPECT_TRUE(again.error().SameAs(first.error()));
}

TEST_F(StreamTest, CloseKeepsQueuedFramesThenEnds) {
  auto stream = Open();
  Deliver(Reply("a"));
  ASSERT_TRUE(stream->Close());
  // The second Close returns before it touches the table or the callback, which keeps both counts
  // below at 1.
  ASSERT_TRUE(stream->Close());
  EXPECT_FALSE(table->Has(1));
  EXPECT_EQ(table->Snapshot().ClosedEarly, 1u);
  EXPECT_EQ(TextOf(stream->Recv()), "bytes: a");
  // With the queue drained and the stream closed but not cancelled, the read gives up with the end
  // of the answer.
  Result<Any> r = stream->Recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(kEOF));
  EXPECT_EQ(abandoned, 1);
}

TEST_F(StreamTest, CancelWakesABlockedReaderOnce) {
  auto stream = Open();
  concurrency::Signal read;
  // Starts as a success, so the check below fails unless the reader really stored an error.
  Result<Any> got = Any();
  concurrency::Go([&] {
    got = stream->Recv();
    read.Notify();
  });
  // The reader may or may not be waiting yet. Either way it finds no frame and a set stop signal,
  // and the cancelled flag is stored before that signal, so it reports the cancellation. The later
  // Close does not change this.
  ASSERT_TRUE(stream->Cancel());
  ASSERT_TRUE(stream->Cancel());
  ASSERT_TRUE(stream->Close());
  read.Wait();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrCallCancelled));
  EXPECT_EQ(abandoned, 1);  // one cancel for the callee however often it is cancelled
  EXPECT_FALSE(table->Deliver(Reply("late")));
}

TEST_F(StreamTest, ReaderPumpsOverflowThroughASmallQueue) {
  // Must come before Open, which registers the current queue and builds the stream over it.
  queue = std::make_shared<ReplyQueue>(1);
  auto stream = Open();
  // Six frames meet a queue of one place, so all but the first overflow into the table. Each read
  // pumps after taking a frame, which refills the place; without that the second Recv would block
  // for good.
  for (int i = 0; i < 5; ++i) Deliver(Reply(std::to_string(i)));
  Deliver(End());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TextOf(stream->Recv()), "bytes: " + std::to_string(i));
  Result<Any> r = stream->Recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(kEOF));
}

TEST_F(StreamTest, WhenReadyCompletesByCallback) {
  auto stream = Open();
  concurrency::Signal ready;
  stream->WhenReady([&] { ready.Notify(); });
  EXPECT_FALSE(ready.IsSet());
  Deliver(Reply("a"));
  ready.Wait();
  // Empties the queue, so the next callback has to wait instead of running at once.
  EXPECT_EQ(TextOf(stream->Recv()), "bytes: a");

  concurrency::Signal on_cancel;
  stream->WhenReady([&] { on_cancel.Notify(); });
  ASSERT_TRUE(stream->Cancel());
  EXPECT_TRUE(on_cancel.IsSet());  // run by the cancelling thread
}

// A callback run by the cancellation stays registered with the reply queue,
// which nothing fills any more. What it holds must go once it has run: a
// caller's callback that holds its own call would otherwise keep the call,
// its stream and the queue alive in a cycle.
TEST_F(StreamTest, ACallbackRunByTheCancelLetsGoOfWhatItHolds) {
  auto stream = Open();
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  concurrency::Signal ran;
  // The callback now owns the only reference. The stream and queue still exist at the final check,
  // so expiry shows that the run itself released the captures.
  stream->WhenReady([held = std::move(held), &ran] { ran.Notify(); });
  ASSERT_TRUE(stream->Cancel());
  EXPECT_TRUE(ran.IsSet());
  EXPECT_TRUE(watch.expired()) << "the callback's captures outlived its run";
}

// A callback the answer ran is no longer watched by the stream's close:
// it runs once, and what it holds goes with its run.
TEST_F(StreamTest, ACallbackRunByTheAnswerRunsOnce) {
  auto stream = Open();
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  auto runs = std::make_shared<std::atomic<int>>(0);
  concurrency::Signal ran;
  stream->WhenReady([held = std::move(held), runs, &ran] {
    runs->fetch_add(1);
    ran.Notify();
  });
  Deliver(Reply("a"));
  ran.Wait();
  // The answer's run already removed the close watch and marked the job as fired, so this cancel
  // finds nothing to run.
  ASSERT_TRUE(stream->Cancel());
  EXPECT_EQ(runs->load(), 1);
  // The run ends on a runner thread just after it notified.
  for (int i = 0; i < 100000 && !watch.expired(); ++i) std::this_thread::yield();
  EXPECT_TRUE(watch.expired()) << "the callback's captures outlived its run";
}

TEST_F(StreamTest, OutlivesItsTable) {
  auto stream = Open();
  Deliver(Reply("a"));
  // The stream holds the table only weakly, so it does not keep it alive. The reply queued before
  // is not what the next read returns: it reports the flush.
  table.reset();  // the owner is gone: its open calls are failed
  EXPECT_EQ(TextOf(stream->Recv()), "error: invoke: pending table flushed: table destroyed");
  EXPECT_TRUE(stream->Close());
}

// A stream that hands out a fixed list of outcomes.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::vector<Result<Any>> script) : script_(std::move(script)) {}
  zarvo::base::Status Close() override { return {}; }
  // Past the end of the script every read gives kEOF, so a script lists the end only when it needs
  // a special form of it.
  Result<Any> Recv() override {
    if (next_ < script_.size()) return script_[next_++];
    return Fail(kEOF);
  }
  Result<std::string> RecvRaw() override { return Fail("unused"); }

 private:
  std::vector<Result<Any>> script_;
  std::size_t next_ = 0;
};

TEST(OnceTest, ExactlyOneValueThenTheEnd) {
  const Error boom("boom");
  // Once tests for the end with Is, which also matches a wrapped kEOF, so the value before it
  // still counts as a complete answer.
  const Error wrapped_eof = zarvo::base::Wrapf(kEOF, "reader: {}", kEOF);
  struct Case {
    const char* name;
    std::vector<Result<Any>> script;
    std::string want;
  };
  // With an empty script the first read already fails, and Once returns that EOF without reading
  // again. An error in second place replaces the value "v".
  const Case cases[] = {
      {"value then end", {Any(std::string("v"))}, "text: v"},
      {"end wrapped", {Any(std::string("v")), Fail(wrapped_eof)}, "text: v"},
      {"two values",
       {Any(std::string("v")), Any(std::string("w"))},
       "error: wendrel.invoke.unary_violation: stream returned multiple frames where one was expected"},
      {"error first", {Fail(boom)}, "error: boom"},
      {"value then error", {Any(std::string("v")), Fail(boom)}, "error: boom"},
      {"nothing", {}, "error: EOF"},
  };
  for (const Case& c : cases) {
    ScriptedStream s(c.script);
    EXPECT_EQ(TextOf(Once(s)), c.want) << c.name;
  }
  // The table above compares text only; this checks that the error matches the shared constant.
  ScriptedStream two({Any(std::string("v")), Any(std::string("w"))});
  EXPECT_TRUE(Once(two).error().Is(kErrUnaryViolation));
}

TEST(ErrorStreamTest, ReportsOnlyItsError) {
  const Error gone("target not found");
  StreamPtr s = NewErrorStream(gone);
  EXPECT_TRUE(s->Recv().error().SameAs(gone));
  EXPECT_TRUE(s->RecvRaw().error().SameAs(gone));
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace wendrel::invoke

namespace wendrel::invoke {
namespace {

// A value handed over in-process; its bytes are the text itself, in raw
// mode under schema id 5.
class HeldText final : public message::HeldValue {
 public:
  explicit HeldText(std::string text) : HeldValue(Any(std::move(text))) {}
  // HeldReply leaves the body empty, so the bytes "hi" can only come from here. The schema id is
  // left as set on the frame, and the codec needs its 5.
  zarvo::base::Status EncodeInto(Frame& frame) const override {
    frame.Body = *Value().Get<std::string>();
    frame.PayloadMode = PayloadMode::kRaw;
    frame.Encoding = Encoding::kJSON;
    return {};
  }
};

Frame HeldReply(std::string text) {
  Frame f = Answer(FrameKind::kReply, "", PayloadMode::kRaw, 5);
  f.Held = std::make_shared<HeldText>(std::move(text));
  return f;
}

// Where a typed decode would have made the value, the value itself is read;
// elsewhere, and for a reader of bytes, the frame is read as its bytes.
TEST_F(StreamTest, AHeldValueIsReadAsItsDecodeWouldHaveMadeIt) {
  struct Case {
    const char* label;
    bool typed;
    bool raw;
    std::string want;
  };
  // The prefix separates the paths: "hi" without "decoded:" is the held value taken directly,
  // while with no typed decoder the frame is turned into bytes and goes through the codec.
  const Case cases[] = {
      {"typed decode", true, false, "text: hi"},
      {"codec alone", false, false, "text: decoded:hi"},
      {"bytes", true, true, "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case registers call 1 anew, so it gets its own table and queue.
    table = NewPendingTable();
    queue = std::make_shared<ReplyQueue>(4);
    int typed_calls = 0;
    TypedDecode typed;
    if (c.typed) {
      typed = [&typed_calls](const codec::Codec&, std::uint64_t, Encoding, std::string_view) -> std::optional<Any> {
        ++typed_calls;
        return std::nullopt;
      };
    }
    auto s = Open(std::make_shared<FakeCodec>(), typed);
    Deliver(HeldReply("hi"));
    Deliver(End());
    if (c.raw) {
      Result<std::string> body = s->RecvRaw();
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, c.want);
    } else {
      EXPECT_EQ(TextOf(s->Recv()), c.want);
    }
    // Zero in each case: the held value bypasses the decoder, the codec-only case has none, and a
    // raw read decodes nothing.
    EXPECT_EQ(typed_calls, 0);
    EXPECT_EQ(TextOf(s->Recv()), "error: EOF");
  }
}

// Without a codec an encoded answer cannot be read as a value, held or not.
TEST_F(StreamTest, AHeldValueWithoutACodecFailsAsItsBytesWould) {
  // Without a codec the held value is not taken directly; the frame becomes raw bytes and meets
  // the same refusal as an encoded reply.
  auto s = Open();
  Deliver(HeldReply("hi"));
  EXPECT_EQ(TextOf(s->Recv()), "error: " + kErrRawReplyNeedsCodec.Text());
}

}  // namespace
}  // namespace wendrel::invoke

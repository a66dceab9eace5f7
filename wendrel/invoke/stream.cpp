#include "wendrel/invoke/stream.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "wendrel/codec/codec.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/message/held_value.h"

namespace wendrel::invoke {

using message::Frame;
using message::FrameKind;
using message::PayloadMode;
using zarvo::base::Error;
using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

const Error& kErrCallCancelled = *new Error("invoke: call cancelled");
const Error& kErrUnaryViolation =
    *new Error("wendrel.invoke.unary_violation: stream returned multiple frames where one was expected",
               "wendrel.invoke.unary_violation");
const Error& kErrNoStream = *new Error("invoke: no stream");
const Error& kErrRawReplyNeedsCodec = *new Error("invoke: raw reply requires codec");

Stream::~Stream() = default;

void Stream::WhenReady(concurrency::Job job) { job(); }

namespace {

Error UnexpectedFrameKind(FrameKind kind) { return Errorf("invoke: unexpected frame kind {}", static_cast<int>(kind)); }

Error UnexpectedPayloadMode(PayloadMode mode) {
  return Errorf("invoke: unexpected payload mode {}", static_cast<int>(mode));
}

bool IsTerminal(FrameKind kind) { return kind == FrameKind::kError || kind == FrameKind::kEnd; }

// Runs the job once, from whichever side fires first: the queue, which
// holds it, or the stream's close, which only watches it (a weak hold, so
// that the close's signal and this never keep each other alive). The job is
// let go as it runs: the other side stays registered (the queue may never
// be filled again), and a job that holds its own call would keep the call,
// the stream and the queue alive in a cycle. Each side's callback holds a
// single pointer, small enough to need no allocation of its own.
struct ReadyOnce {
  ReadyOnce(concurrency::Job j, concurrency::Signal d) : job(std::move(j)), done(std::move(d)) {}
  void Fire() {
    if (fired.exchange(true)) return;
    concurrency::Job run = std::move(job);
    run();
  }
  // The queue's side: the close's watch is no longer needed.
  void FireFromQueue() {
    done.RemoveOnNotify(on_done);
    Fire();
  }
  std::atomic<bool> fired{false};
  concurrency::Job job;  // touched only by the Fire that won
  const concurrency::Signal done;
  // Set before the queue's side is registered, read only by that side.
  concurrency::Signal::CallbackId on_done = 0;
};

class ReplyStream final : public CancelableStream {
 public:
  ReplyStream(std::shared_ptr<ReplyQueue> queue, id::CorID cor, const std::shared_ptr<PendingTable>& table,
              std::shared_ptr<const codec::Codec> codec, TypedDecode typed_decode, std::function<void()> on_abandon)
      : ch_(std::move(queue)),
        cor_(cor),
        pt_(table),
        codec_(std::move(codec)),
        typed_decode_(std::move(typed_decode)),
        on_abandon_(std::move(on_abandon)),
        pump_(table ? table->PumpFor(cor) : PendingTable::Pump([] {})) {}

  Result<Any> Recv() override {
    return Read<Any>([this](Frame& f) { return Decode(f); });
  }

  Result<std::string> RecvRaw() override {
    return Read<std::string>([](Frame& f) { return DecodeRaw(f); });
  }

  Status Close() override {
    CloseOnce();
    return {};
  }

  Status Cancel() override {
    cancelled_.store(true, std::memory_order_release);
    CloseOnce();
    return {};
  }

  void WhenReady(concurrency::Job job) override {
    if (Terminal() || done_.IsSet()) {
      job();
      return;
    }
    auto once = std::make_shared<ReadyOnce>(std::move(job), done_);
    once->on_done = done_.OnNotify([weak = std::weak_ptr<ReadyOnce>(once)] {
      if (std::shared_ptr<ReadyOnce> o = weak.lock()) o->Fire();
    });
    ch_->WhenReady([once] { once->FireFromQueue(); });
  }

 private:
  // The outcome of the answer's error or end frame, kept once read.
  std::optional<Error> Terminal() const {
    std::lock_guard lk(terminal_mu_);
    return terminal_;
  }

  // The waiting and draining shared by Recv and RecvRaw; `decode` turns a
  // frame into the result.
  template <class T, class DecodeFn>
  Result<T> Read(DecodeFn decode) {
    if (auto t = Terminal()) return Fail(*t);
    std::optional<Frame> frame = ch_->Pop(done_);
    if (frame) {
      if (done_.IsSet()) return decode(*frame);  // drained after close: nothing more to keep
      pump_();
      Result<T> out = decode(*frame);
      if (IsTerminal(frame->Kind)) {
        std::lock_guard lk(terminal_mu_);
        if (!terminal_) terminal_ = out.error();
        return Fail(*terminal_);
      }
      return out;
    }
    if (!ch_->Closed() && cancelled_.load(std::memory_order_acquire)) return Fail(kErrCallCancelled);
    return Fail(kEOF);
  }

  // Takes the body (or the value held) out of `f` rather than copying it.
  Result<Any> Decode(Frame& f) const {
    if (f.Held) {
      // A value handed over in-process is what the typed decode would have
      // made of its bytes; a stream that would decode otherwise reads the
      // bytes.
      if (codec_ && typed_decode_ && f.Kind == FrameKind::kReply) return message::TakeHeldValue(f);
      message::MaterializeBody(f);
    }
    switch (f.Kind) {
      case FrameKind::kReply: break;
      case FrameKind::kError: return Fail(Error(std::move(f.Body)));
      case FrameKind::kEnd: return Fail(kEOF);
      default: return Fail(UnexpectedFrameKind(f.Kind));
    }
    switch (f.PayloadMode) {
      case PayloadMode::kValue:
        if (f.CarriesNoValue()) return Any();
        return Any(zarvo::schema::Bytes(std::move(f.Body)));
      case PayloadMode::kRaw:
        if (!codec_) return Fail(kErrRawReplyNeedsCodec);
        if (typed_decode_) {
          if (std::optional<Any> v = typed_decode_(*codec_, f.SchemaID, f.Encoding, f.Body)) return std::move(*v);
        }
        return codec_->DecodeByID(f.SchemaID, f.Encoding, f.Body);
    }
    return Fail(UnexpectedPayloadMode(f.PayloadMode));
  }

  static Result<std::string> DecodeRaw(Frame& f) {
    message::MaterializeBody(f);
    switch (f.Kind) {
      case FrameKind::kReply: return std::move(f.Body);
      case FrameKind::kError: return Fail(Error(std::move(f.Body)));
      case FrameKind::kEnd: return Fail(kEOF);
      default: return Fail(UnexpectedFrameKind(f.Kind));
    }
  }

  // Shared by Close and Cancel: the table lets the call go, a reader blocked
  // in Read wakes up, and a callee still answering is told to stop.
  void CloseOnce() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    if (auto table = pt_.lock()) table->Unregister(cor_);
    done_.Notify();
    if (on_abandon_ && !Terminal()) on_abandon_();
  }

  const std::shared_ptr<ReplyQueue> ch_;
  const id::CorID cor_;
  const std::weak_ptr<PendingTable> pt_;  // the table may go before its readers
  const std::shared_ptr<const codec::Codec> codec_;
  const TypedDecode typed_decode_;
  const std::function<void()> on_abandon_;
  const PendingTable::Pump pump_;

  concurrency::Signal done_;  // set by Close or Cancel
  std::atomic<bool> closed_{false};
  std::atomic<bool> cancelled_{false};
  mutable std::mutex terminal_mu_;
  std::optional<Error> terminal_;
};

class ErrorStream final : public Stream {
 public:
  explicit ErrorStream(Error err) : err_(std::move(err)) {}
  Status Close() override { return {}; }
  Result<Any> Recv() override { return Fail(err_); }
  Result<std::string> RecvRaw() override { return Fail(err_); }

 private:
  const Error err_;
};

}  // namespace

std::shared_ptr<CancelableStream> NewStreamWithTypedDecode(std::shared_ptr<ReplyQueue> queue, id::CorID cor,
                                                           const std::shared_ptr<PendingTable>& table,
                                                           std::shared_ptr<const codec::Codec> codec,
                                                           TypedDecode typed_decode, std::function<void()> on_abandon) {
  return std::make_shared<ReplyStream>(std::move(queue), cor, table, std::move(codec), std::move(typed_decode),
                                       std::move(on_abandon));
}

StreamPtr NewErrorStream(Error err) { return std::make_shared<ErrorStream>(std::move(err)); }

Result<Any> Once(Stream& stream) {
  Result<Any> first = stream.Recv();
  if (!first) return first;
  Result<Any> second = stream.Recv();
  if (second) return Fail(kErrUnaryViolation);
  if (second.error().Is(kEOF)) return first;
  return second;
}

}  // namespace wendrel::invoke

#include "wendrel/invoke/call.h"

#include <utility>

#include "wendrel/concurrency/blocking.h"

namespace wendrel::invoke {

using concurrency::ContextPtr;
using concurrency::Duration;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

const Error& kErrNextNotStreaming = *new Error("invoke: Next only valid for streaming calls");
const Error& kErrFinalForTell = *new Error("invoke: Final not available for tell");
const Error& kErrUnknownCallMode = *new Error("invoke: unknown call mode");

namespace {

// Cancels a call when a context ends, for as long as it lives. It holds the
// call weakly: a dropped handle is not kept alive by the caller's context.
class ContextWatch {
 public:
  ContextWatch(const ContextPtr& ctx, std::weak_ptr<Call> call) : done_(ctx->Done()) {
    if (done_.IsNever()) return;
    // Runs at once (on this thread, no lock held) when ctx has ended already.
    id_ = done_.OnNotify([call = std::move(call)] {
      if (auto c = call.lock()) c->Cancel();
    });
  }
  ~ContextWatch() { done_.RemoveOnNotify(id_); }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

 private:
  concurrency::Signal done_;
  concurrency::Signal::CallbackId id_ = 0;
};

// Releases a derived context on every way out.
struct ReleaseOnExit {
  concurrency::CancelFunc cancel;
  ~ReleaseOnExit() {
    if (cancel) cancel();
  }
};

ContextPtr OrBackground(const ContextPtr& ctx) { return ctx ? ctx : concurrency::Background(); }

}  // namespace

CallOption WithFinalTimeout(Duration timeout) {
  return [timeout](Call& c) {
    if (timeout > Duration::zero()) c.final_timeout_ = timeout;
  };
}

CallOption WithClock(concurrency::Clock& clock) {
  return [&clock](Call& c) { c.clock_ = &clock; };
}

CallOption WithClock(std::shared_ptr<concurrency::Clock> clock) {
  if (!clock) return {};
  if (clock.get() == &concurrency::RealClock()) return WithClock(*clock);
  return [clock = std::move(clock)](Call& c) {
    c.clock_ = clock.get();
    c.kept_clock_ = clock;
  };
}

CallPtr NewCall(CallMode mode, StreamPtr stream, const std::vector<CallOption>& options) {
  auto call = std::make_shared<Call>(Call::Key(), std::move(mode), std::move(stream));
  for (const CallOption& opt : options) {
    if (opt) opt(*call);
  }
  return call;
}

Call::Call(Key, CallMode mode, StreamPtr stream)
    : mode_(std::move(mode)), stream_(std::move(stream)), clock_(&concurrency::RealClock()) {}

std::optional<Error> Call::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Call::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

concurrency::Signal Call::Done() const {
  std::lock_guard lk(mu_);
  if (!done_) {
    done_.emplace();
    // A fresh signal has no callbacks yet, so setting it here runs none
    // under the lock.
    if (done_closed_) done_->Notify();
  }
  return *done_;
}

void Call::CloseDone() {
  std::optional<concurrency::Signal> done;
  {
    std::lock_guard lk(mu_);
    if (done_closed_) return;
    done_closed_ = true;
    done = done_;  // a Done made after this sees done_closed_ and sets its own
  }
  if (done) done->Notify();  // runs Done callbacks: never under our lock
}

void Call::Cancel() {
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (!err_) err_ = kErrCallCancelled;
  }
  if (stream_) {
    if (auto* cancelable = dynamic_cast<CancelableStream*>(stream_.get())) {
      (void)cancelable->Cancel();
    } else {
      (void)stream_->Close();
    }
  }
  CloseDone();
}

Status Call::Close() {
  if (!stream_) return {};
  bool abandoned = false;
  {
    std::lock_guard lk(mu_);
    abandoned = mode_ == kModeStream && !done_closed_ && !end_read_ && !cancelled_;
  }
  if (abandoned) {
    if (auto* cancelable = dynamic_cast<CancelableStream*>(stream_.get())) return cancelable->Cancel();
  }
  return stream_->Close();
}

void Call::NoteEndRead() {
  std::lock_guard lk(mu_);
  end_read_ = true;
}

Result<Any> Call::Recv() {
  if (!stream_) return Fail(kErrNoStream);
  Result<Any> r = stream_->Recv();
  if (!r && r.error().SameAs(kEOF)) NoteEndRead();
  return r;
}

Result<std::string> Call::RecvRaw() {
  if (!stream_) return Fail(kErrNoStream);
  Result<std::string> r = stream_->RecvRaw();
  if (!r && r.error().SameAs(kEOF)) NoteEndRead();
  return r;
}

void Call::WhenReady(concurrency::Job job) {
  if (!stream_) {
    job();
    return;
  }
  stream_->WhenReady(std::move(job));
}

Result<Any> Call::Next(const ContextPtr& ctx_in) {
  if (mode_ != kModeStream) return Fail(kErrNextNotStreaming);
  if (Cancelled()) return Fail(kErrCallCancelled);
  const ContextPtr ctx = OrBackground(ctx_in);
  if (std::optional<Error> ended = ctx->Err()) {
    Cancel();
    return Fail(*ended);
  }
  if (!stream_) return Fail(kErrNoStream);

  Result<Any> r = [&] {
    ContextWatch watch(ctx, weak_from_this());
    return stream_->Recv();
  }();
  if (r) return r;
  if (std::optional<Error> ended = ctx->Err(); ended && (r.error().Is(kErrCallCancelled) || Cancelled())) {
    return Fail(*ended);
  }
  if (r.error().SameAs(kEOF)) CloseDone();
  return r;
}

void Call::ResolveUnary() {
  int idle = kUnaryIdle;
  if (!unary_state_.compare_exchange_strong(idle, kUnaryReading, std::memory_order_acq_rel)) {
    const concurrency::BlockingScope blocking;
    for (int s = idle; s != kUnaryRead; s = unary_state_.load(std::memory_order_acquire)) {
      unary_state_.wait(s, std::memory_order_acquire);
    }
    return;
  }
  // A fault while reading lets the next Final try again instead of leaving
  // its waiters stuck.
  struct Retry {
    std::atomic<int>& state;
    bool armed = true;
    ~Retry() {
      if (!armed) return;
      state.store(kUnaryIdle, std::memory_order_release);
      state.notify_all();
    }
  } retry{unary_state_};
  Result<Any> r = stream_ ? Once(*stream_) : Result<Any>(Fail(kErrNoStream));
  retry.armed = false;
  std::optional<concurrency::Signal> done;
  {
    std::lock_guard lk(mu_);
    if (!r && !err_) err_ = r.error();
    if (!done_closed_) done = done_;
    done_closed_ = true;
  }
  unary_ = std::move(r);
  unary_state_.store(kUnaryRead, std::memory_order_release);
  unary_state_.notify_all();
  if (done) done->Notify();
}

template <class MapFn>
Result<Any> Call::FinalStream(const MapFn& map) {
  for (;;) {
    Result<Any> r = stream_->Recv();
    if (r) continue;
    if (!r.error().SameAs(kEOF)) return Fail(map(r.error()));
    if (Cancelled()) return Fail(map(kErrCallCancelled));
    CloseDone();
    return Any();
  }
}

Result<Any> Call::Final(const ContextPtr& ctx_in) {
  if (mode_ == kModeTell) return Fail(kErrFinalForTell);
  if (mode_ != kModeUnary && mode_ != kModeStream) return Fail(kErrUnknownCallMode);
  if (mode_ == kModeStream) {
    // Checked before the context is watched: a context that has ended
    // already cancels the call, and that is reported as the context's error.
    if (Cancelled()) return Fail(kErrCallCancelled);
    if (!stream_) return Fail(kErrNoStream);
  }

  ContextPtr ctx = OrBackground(ctx_in);
  ReleaseOnExit release;
  bool timeout_applied = false;
  if (final_timeout_ > Duration::zero() && !ctx->Deadline()) {
    std::tie(ctx, release.cancel) = concurrency::WithTimeout(ctx, final_timeout_, *clock_);
    timeout_applied = true;
  }
  // Declared after `release`, so it is dropped first: releasing the derived
  // context on the way out must not cancel a call that has just finished.
  ContextWatch watch(ctx, weak_from_this());

  auto map = [&](const Error& err) -> Error {
    std::optional<Error> ended = ctx->Err();
    if (!ended) return err;
    if (err.Is(kErrCallCancelled)) return *ended;
    if (timeout_applied && err.Is(kEOF)) return *ended;
    return err;
  };

  if (mode_ == kModeStream) return FinalStream(map);
  ResolveUnary();
  if (unary_) return *unary_;
  return Fail(map(unary_.error()));
}

}  // namespace wendrel::invoke

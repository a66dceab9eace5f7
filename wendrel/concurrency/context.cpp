/*
 * Builds a tree of contexts in which an end travels from parent to child through Done callbacks,
 * and a deadline arrives through a clock timer. Both routes, and the cancel function, meet in
 * Cancel, where the first caller sets the error and later ones return. A child owns its parent,
 * while the callbacks hold the child weakly, so ownership runs upwards only. Construction comes
 * first and listening or arming second, because both need a shared_ptr to the finished object.
 */
#include "wendrel/concurrency/context.h"

#include <mutex>

namespace wendrel::concurrency {

const zarvo::base::Error& kCanceled = *new zarvo::base::Error("context canceled");
const zarvo::base::Error& kDeadlineExceeded = *new zarvo::base::Error("context deadline exceeded");

Context::~Context() = default;

namespace {

class BackgroundContext final : public Context {
 public:
  Signal Done() const override { return Signal::Never(); }
  std::optional<zarvo::base::Error> Err() const override { return std::nullopt; }
  std::optional<MonoTime> Deadline() const override { return std::nullopt; }
};

// A context that ends on cancel, on its own deadline (when it has one) or when
// its parent ends. It listens to the parent through one callback on the
// parent's Done signal, registered with a weak reference so that the parent
// never keeps a dropped child alive; the child removes that callback when it
// ends or is destroyed.
class CancelContext final : public Context {
 public:
  CancelContext(ContextPtr parent, std::optional<MonoTime> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  // Needs no lock: once the last shared_ptr is gone, weak.lock() in both callbacks gives null, so
  // neither can reach these members.
  ~CancelContext() override {
    parent_done_.RemoveOnNotify(parent_cb_);
    timer_.Stop();
  }

  Signal Done() const override { return done_; }

  std::optional<zarvo::base::Error> Err() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

  // An own deadline can be returned without comparing, since WithDeadline sets one only when it is
  // earlier than the parent's.
  std::optional<MonoTime> Deadline() const override { return deadline_ ? deadline_ : parent_->Deadline(); }

  // Ends the context with `err`; later calls do nothing.
  void Cancel(const zarvo::base::Error& err) {
    // The registrations are moved out under the lock and released after it. Notify can run a
    // child's callback, which calls Err() here and would deadlock if mu_ were still held.
    Signal parent_done = Signal::Never();
    Signal::CallbackId cb = 0;
    Timer timer;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (err_) return;
      err_ = err;
      parent_done = std::exchange(parent_done_, Signal::Never());
      cb = std::exchange(parent_cb_, 0);
      timer = std::exchange(timer_, Timer());
    }
    parent_done.RemoveOnNotify(cb);
    timer.Stop();
    // Comes after err_ is set, so whoever sees Done set also finds a reason in Err.
    done_.Notify();
  }

  static void ListenToParent(const std::shared_ptr<CancelContext>& self) {
    Signal parent_done = self->parent_->Done();
    if (parent_done.IsNever()) return;
    std::weak_ptr<CancelContext> weak = self;
    // If the parent has already ended, the callback runs inside this call and Cancel takes mu_, so
    // the lock may only be taken afterwards.
    Signal::CallbackId cb = parent_done.OnNotify([weak] {
      if (auto child = weak.lock()) child->Cancel(child->parent_->Err().value_or(kCanceled));
    });
    std::lock_guard<std::mutex> lk(self->mu_);
    if (self->err_) return;  // ended meanwhile; a stale id is harmless
    self->parent_done_ = parent_done;
    self->parent_cb_ = cb;
  }

  static void ArmTimer(const std::shared_ptr<CancelContext>& self, Duration d, Clock& clock) {
    std::weak_ptr<CancelContext> weak = self;
    Timer timer = clock.AfterFunc(d, [weak] {
      if (auto child = weak.lock()) child->Cancel(kDeadlineExceeded);
    });
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      if (!self->err_) {
        self->timer_ = timer;
        return;
      }
    }
    // The context ended before the timer could be stored, so Cancel never saw it; it is stopped
    // here instead of staying armed until the deadline.
    timer.Stop();
  }

 private:
  const ContextPtr parent_;
  const std::optional<MonoTime> deadline_;
  Signal done_;
  mutable std::mutex mu_;
  // Doubles as the ended flag; mu_ guards it together with the parent registration and the timer.
  std::optional<zarvo::base::Error> err_;
  Signal parent_done_ = Signal::Never();
  Signal::CallbackId parent_cb_ = 0;
  Timer timer_;
};

std::pair<ContextPtr, CancelFunc> Wrap(std::shared_ptr<CancelContext> ctx) {
  // The cancel function owns the context too, so the context lives as long as a copy of either
  // remains.
  CancelFunc cancel = [ctx] { ctx->Cancel(kCanceled); };
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace

ContextPtr Background() {
  static const ContextPtr* background = new ContextPtr(std::make_shared<BackgroundContext>());
  return *background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  if (!parent) parent = Background();
  auto ctx = std::make_shared<CancelContext>(std::move(parent), std::nullopt);
  CancelContext::ListenToParent(ctx);
  return Wrap(std::move(ctx));
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, MonoTime deadline, Clock& clock) {
  if (!parent) parent = Background();
  // With a parent due in 1 s and a request for 10 s, the child gets no timer and ends through the
  // parent.
  if (auto current = parent->Deadline(); current && *current <= deadline) {
    return WithCancel(std::move(parent));
  }
  auto ctx = std::make_shared<CancelContext>(std::move(parent), deadline);
  // Listening comes before the deadline check, so the error of a parent that has already ended
  // wins over kDeadlineExceeded.
  CancelContext::ListenToParent(ctx);
  Duration left = deadline - clock.MonotonicNow();
  if (left <= Duration::zero()) {
    ctx->Cancel(kDeadlineExceeded);
  } else if (deadline != MonoTime::max()) {
    CancelContext::ArmTimer(ctx, left, clock);
  }
  return Wrap(std::move(ctx));
}

std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration timeout, Clock& clock) {
  // A huge timeout saturates to MonoTime::max(), for which WithDeadline arms no timer.
  return WithDeadline(std::move(parent), AddSaturating(clock.MonotonicNow(), timeout), clock);
}

}  // namespace wendrel::concurrency

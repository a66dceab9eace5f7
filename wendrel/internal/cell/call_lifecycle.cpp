// The lifecycle contexts of an actor and of its calls.
#include "wendrel/internal/cell/call_lifecycle.h"

#include <utility>
#include <vector>

namespace wendrel::internal::cell {

namespace zb = zarvo::base;

std::optional<zb::Error> ActorLifecycle::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void ActorLifecycle::Cancel() {
  std::vector<std::shared_ptr<CallLifecycle>> calls;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = concurrency::kCanceled;
    // A call whose context is going away unlinks itself, under this lock,
    // once this walk is over; one that is still held ends below.
    for (CallLifecycle* at = first_; at != nullptr; at = at->next_) {
      if (auto live = at->self_.lock()) calls.push_back(std::move(live));
    }
  }
  done_.Notify();
  for (const std::shared_ptr<CallLifecycle>& call : calls) call->Cancel(concurrency::kCanceled);
}

CallLifecycle::~CallLifecycle() {
  Unlink();
  if (parent_done_) parent_done_->RemoveOnNotify(parent_cb_);
}

std::optional<zb::Error> CallLifecycle::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<concurrency::MonoTime> CallLifecycle::Deadline() const {
  return parent_ ? parent_->Deadline() : std::nullopt;
}

void CallLifecycle::Start(concurrency::ContextPtr parent, std::weak_ptr<CallLifecycle> self) {
  done_.emplace();
  parent_ = parent ? std::move(parent) : concurrency::Background();
  self_ = std::move(self);
  actor_ = std::dynamic_pointer_cast<ActorLifecycle>(std::const_pointer_cast<concurrency::Context>(parent_));
  if (actor_) {
    std::optional<zb::Error> ended;
    {
      std::lock_guard lk(actor_->mu_);
      if (actor_->err_) {
        ended = actor_->err_;
      } else {
        next_ = actor_->first_;
        if (next_ != nullptr) next_->prev_ = this;
        actor_->first_ = this;
        linked_ = true;
      }
    }
    if (ended) Cancel(*ended);
    return;
  }
  concurrency::Signal parent_done = parent_->Done();
  if (parent_done.IsNever()) return;
  // Called at once when the parent has ended already: nobody has seen this
  // lifecycle yet, so that ends it before it is handed out.
  concurrency::Signal::CallbackId cb = parent_done.OnNotify([weak = self_] {
    if (auto live = weak.lock()) live->Cancel(live->parent_->Err().value_or(concurrency::kCanceled));
  });
  std::lock_guard lk(mu_);
  if (err_) return;  // ended meanwhile; removing a spent id does nothing
  parent_done_ = parent_done;
  parent_cb_ = cb;
}

void CallLifecycle::Cancel(const zb::Error& err) {
  std::optional<concurrency::Signal> parent_done;
  concurrency::Signal::CallbackId cb = 0;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err;
    parent_done = std::exchange(parent_done_, std::nullopt);
    cb = std::exchange(parent_cb_, 0);
  }
  Unlink();
  if (parent_done) parent_done->RemoveOnNotify(cb);
  done_->Notify();
}

void CallLifecycle::Unlink() {
  if (!actor_) return;
  std::lock_guard lk(actor_->mu_);
  if (!linked_) return;
  linked_ = false;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    actor_->first_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

}  // namespace wendrel::internal::cell

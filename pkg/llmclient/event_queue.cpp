// The bounded event queue of one model stream.
#include "pkg/llmclient/event_queue.h"

#include "wendrel/concurrency/blocking.h"

namespace quillnest::llmclient {

// Tests for room first, so that the blocking scope is entered only by a call that is about to
// wait.
bool EventQueue::Push(Event ev) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && !abandoned_ && items_.size() >= capacity_) {
    const wendrel::concurrency::BlockingScope blocking;
    not_full_.wait(lk, [&] { return closed_ || abandoned_ || items_.size() < capacity_; });
  }
  // The wait ends for three reasons, so the state is tested again. Abandonment alone does not
  // refuse an event: with capacity 16, an abandoned queue takes one more at 15 items and drops it
  // at 16.
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(ev));
  // Must come before Ready, which gives up the lock that AfterWrite needs.
  AfterWrite();
  Ready(lk);
  return true;
}

bool EventQueue::TryPush(Event ev) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(ev));
  AfterWrite();
  Ready(lk);
  return true;
}

bool EventQueue::PushFor(Event ev, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && !abandoned_ && items_.size() >= capacity_) {
    const wendrel::concurrency::BlockingScope blocking;
    // The result of the wait is ignored: the test below looks at the queue itself, so room found
    // right at the deadline still counts.
    not_full_.wait_for(lk, d, [&] { return closed_ || abandoned_ || items_.size() < capacity_; });
  }
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(ev));
  AfterWrite();
  Ready(lk);
  return true;
}

bool EventQueue::Put(Event ev) {
  std::unique_lock<std::mutex> lk(mu_);
  // While the consumer is there, a full queue does not refuse, so 17 items in a queue of 16 are
  // possible.
  if (closed_ || (abandoned_ && items_.size() >= capacity_)) return false;
  items_.push_back(std::move(ev));
  AfterWrite();
  Ready(lk);
  return true;
}

// Only stores the hooks. On a queue that is already full, hold first runs at the next write.
void EventQueue::SetRoomHooks(std::function<void()> hold, std::function<void()> release) {
  std::lock_guard<std::mutex> lk(mu_);
  hold_ = std::move(hold);
  release_ = std::move(release);
}

void EventQueue::SetOnReady(std::function<void()> ready) {
  std::unique_lock<std::mutex> lk(mu_);
  ready_ = std::move(ready);
  // Storing and testing under one lock leaves no gap in which an event could arrive unannounced.
  if (!items_.empty() || closed_) {
    std::function<void()> cb = ready_;
    lk.unlock();
    if (cb) cb();
  }
}

void EventQueue::AfterWrite() {
  // holding_ makes hold run once per filling, however many more events Put adds, and pairs each
  // hold with one release.
  if (!holding_ && items_.size() >= capacity_ && hold_) {
    holding_ = true;
    hold_();
  }
}

// Wakes a waiting reader and tells a callback reader; releases the lock.
void EventQueue::Ready(std::unique_lock<std::mutex>& lk) {
  // Copied under the lock and called after it, because the callback may call TryPop, which takes
  // the same mutex.
  std::function<void()> cb = ready_;
  lk.unlock();
  not_empty_.notify_one();
  if (cb) cb();
}

std::optional<Event> EventQueue::TakeFront() {
  if (items_.empty()) return std::nullopt;
  std::optional<Event> out(std::move(items_.front()));
  items_.pop_front();
  // After an overshoot one read is not enough: from 17 items with capacity 16, release runs at the
  // second read, at 15.
  if (holding_ && items_.size() < capacity_) {
    holding_ = false;
    if (release_) release_();
  }
  return out;
}

std::optional<Event> EventQueue::TryPop() {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<Event> out = TakeFront();
  lk.unlock();
  if (out) not_full_.notify_one();
  return out;
}

bool EventQueue::WouldWait() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !closed_ && !abandoned_ && items_.size() >= capacity_;
}

bool EventQueue::Drained() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Once true it stays true: closed_ is not reset, and every write refuses a closed queue.
  return closed_ && items_.empty();
}

void EventQueue::Close() {
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  // A writer that closes leaves nothing to hold back.
  if (holding_) {
    holding_ = false;
    if (release_) release_();
  }
  std::function<void()> cb = ready_;
  lk.unlock();
  not_full_.notify_all();
  not_empty_.notify_all();
  if (cb) cb();
}

// Only writers are woken. A waiting Pop looks for an event or the close, not for abandonment.
void EventQueue::Abandon() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    abandoned_ = true;
  }
  not_full_.notify_all();
}

std::optional<Event> EventQueue::Pop() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && items_.empty()) {
    const wendrel::concurrency::BlockingScope blocking;
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
  }
  std::optional<Event> out = TakeFront();
  lk.unlock();
  if (out) not_full_.notify_one();
  return out;
}

std::optional<Event> EventQueue::PopFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && items_.empty()) {
    const wendrel::concurrency::BlockingScope blocking;
    not_empty_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
  }
  std::optional<Event> out = TakeFront();
  lk.unlock();
  if (out) not_full_.notify_one();
  return out;
}

bool EventQueue::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

std::size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

}  // namespace quillnest::llmclient

// The bounded event queue of one model stream.
#include "pkg/llmclient/event_queue.h"

#include "wendrel/concurrency/blocking.h"

namespace quillnest::llmclient {

bool EventQueue::Push(Event ev) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && !abandoned_ && items_.size() >= capacity_) {
    const wendrel::concurrency::BlockingScope blocking;
    not_full_.wait(lk, [&] { return closed_ || abandoned_ || items_.size() < capacity_; });
  }
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(ev));
  lk.unlock();
  not_empty_.notify_one();
  return true;
}

bool EventQueue::TryPush(Event ev) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(ev));
  lk.unlock();
  not_empty_.notify_one();
  return true;
}

bool EventQueue::PushFor(Event ev, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && !abandoned_ && items_.size() >= capacity_) {
    const wendrel::concurrency::BlockingScope blocking;
    not_full_.wait_for(lk, d, [&] { return closed_ || abandoned_ || items_.size() < capacity_; });
  }
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(ev));
  lk.unlock();
  not_empty_.notify_one();
  return true;
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  not_full_.notify_all();
  not_empty_.notify_all();
}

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
  if (items_.empty()) return std::nullopt;
  std::optional<Event> out(std::move(items_.front()));
  items_.pop_front();
  lk.unlock();
  not_full_.notify_one();
  return out;
}

std::optional<Event> EventQueue::PopFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && items_.empty()) {
    const wendrel::concurrency::BlockingScope blocking;
    not_empty_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
  }
  if (items_.empty()) return std::nullopt;
  std::optional<Event> out(std::move(items_.front()));
  items_.pop_front();
  lk.unlock();
  not_full_.notify_one();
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

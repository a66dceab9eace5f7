// Bounded multi-producer, multi-consumer queue with blocking, non-blocking and
// timed operations and a close that lets consumers drain what is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/clock.h"

namespace wendrel::concurrency {

template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 is treated as 1.
  explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false when the queue is (or becomes) closed.
  bool Push(T value) {
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock<std::mutex> lk(s.mu);
    if (!s.closed && s.items.size() >= s.capacity) {
      const BlockingScope blocking;
      s.not_full.wait(lk, [&] { return s.closed || s.items.size() < s.capacity; });
    }
    return PushLocked(lk, s, std::move(value));
  }
  // Pushes only if there is room now. `value` is moved from only on success,
  // so a refused caller still has it.
  bool TryPush(T&& value) {
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.closed || s.items.size() >= s.capacity) return false;
    return PushLocked(lk, s, std::move(value));
  }
  bool TryPush(const T& value) { return TryPush(T(value)); }
  // Waits at most `d` for room; `value` is moved from only on success.
  bool PushFor(T&& value, Duration d, Clock& clock = RealClock()) {
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock<std::mutex> lk(s.mu);
    bool room =
        detail::WaitFor(lk, s.not_full, keep, d, clock, [&] { return s.closed || s.items.size() < s.capacity; });
    if (!room || s.closed) return false;
    return PushLocked(lk, s, std::move(value));
  }
  bool PushFor(const T& value, Duration d, Clock& clock = RealClock()) { return PushFor(T(value), d, clock); }

  // Waits for an item. After Close the remaining items are still handed out;
  // nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock<std::mutex> lk(s.mu);
    if (!s.closed && s.items.empty()) {
      const BlockingScope blocking;
      s.not_empty.wait(lk, [&] { return s.closed || !s.items.empty(); });
    }
    return PopLocked(lk, s);
  }
  // An item if one is there now.
  std::optional<T> TryPop() {
    const std::shared_ptr<State> keep = state_;
    std::unique_lock<std::mutex> lk(keep->mu);
    return PopLocked(lk, *keep);
  }
  // Waits at most `d`; nullopt on time-out or when closed and empty (Closed()
  // tells which: a closed, empty queue never yields again).
  std::optional<T> PopFor(Duration d, Clock& clock = RealClock()) {
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock<std::mutex> lk(s.mu);
    detail::WaitFor(lk, s.not_empty, keep, d, clock, [&] { return s.closed || !s.items.empty(); });
    return PopLocked(lk, s);
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void Close() {
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::lock_guard<std::mutex> lk(s.mu);
    s.closed = true;
    s.not_full.notify_all();
    s.not_empty.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->closed;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->items.size();
  }
  std::size_t Capacity() const { return state_->capacity; }

 private:
  // Shared so that a fake clock's timer may wake a waiter after it returned.
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const std::size_t capacity;
    std::mutex mu;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> items;
    bool closed = false;
  };

  // Both release the lock before notifying; callers pin the state, since the
  // thread woken may destroy the queue before the notify returns.
  static bool PushLocked(std::unique_lock<std::mutex>& lk, State& s, T&& value) {
    if (s.closed) return false;
    s.items.push_back(std::move(value));
    lk.unlock();
    s.not_empty.notify_one();
    return true;
  }
  static std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk, State& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s.items.front()));
    s.items.pop_front();
    lk.unlock();
    s.not_full.notify_one();
    return out;
  }

  std::shared_ptr<State> state_;
};

}  // namespace wendrel::concurrency

// The bounded event queue of one model stream.
//
// One writer (the stream's decoder) fills it and closes it when the stream
// ends; one consumer reads it. Push waits for room, so a slow consumer slows
// the reading of the service's body; once the consumer has abandoned the
// stream (Close of the Stream), pushes no longer wait: an event that finds
// the queue full is dropped, so the writer can always finish.
//
// A writer that must not wait (a decoder on a transfer's delivery lane)
// uses Put and the room hooks instead: Put always queues, and the hooks
// pause the writer's source while the queue is full. A consumer that must
// not wait uses the ready hook and TryPop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "pkg/llmclient/types.h"

namespace quillnest::llmclient {

// The capacity of every stream's queue.
inline constexpr std::size_t kEventQueueCapacity = 16;

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Waits for room unless the queue was abandoned; false when the event was
  // not queued (closed, or abandoned and full).
  bool Push(Event ev);
  // Queues only if there is room now.
  bool TryPush(Event ev);
  // Waits at most `d` for room (not at all once abandoned).
  bool PushFor(Event ev, std::chrono::nanoseconds d);
  // Queues without waiting, past the capacity too; false once closed, or
  // once abandoned and full (dropped).
  bool Put(Event ev);
  // `hold` runs when a write fills the queue, `release` when a read makes
  // room again after it, one after the other. Both run under the queue's
  // lock: they must be quick and must not call back into the queue.
  void SetRoomHooks(std::function<void()> hold, std::function<void()> release);
  // Runs `ready` (outside the lock, on the writer's task) after each
  // queued event and at the close; once at once when an event or the close
  // is already there. For a consumer that reads by callback.
  void SetOnReady(std::function<void()> ready);
  // Ends the queue: the consumer drains what is left, then Pop says nullopt.
  void Close();
  // The consumer has gone: wakes a waiting Push and makes later pushes drop
  // when full.
  void Abandon();

  // Waits for the next event; nullopt once closed and drained.
  std::optional<Event> Pop();
  // Waits at most `d`; nullopt on time-out too (Closed() tells them apart).
  std::optional<Event> PopFor(std::chrono::nanoseconds d);
  // The next event if one is queued now.
  std::optional<Event> TryPop();
  // Closed and nothing left to read.
  bool Drained() const;
  // Whether a Push would wait now: full, neither closed nor abandoned.
  bool WouldWait() const;
  bool Closed() const;
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;   // guarded by mu_
  std::condition_variable not_empty_;  // guarded by mu_
  std::deque<Event> items_;            // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  bool abandoned_ = false;             // guarded by mu_
  bool holding_ = false;               // guarded by mu_
  std::function<void()> hold_;         // guarded by mu_
  std::function<void()> release_;      // guarded by mu_
  std::function<void()> ready_;        // guarded by mu_

  // REQUIRES: mu_ held.
  void AfterWrite();
  std::optional<Event> TakeFront();
  void Ready(std::unique_lock<std::mutex>& lk);
};

}  // namespace quillnest::llmclient

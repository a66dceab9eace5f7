// The bounded event queue of one model stream.
//
// One reader task writes it and closes it when the stream ends; one consumer
// reads it. Push waits for room, so a slow consumer slows the reading of the
// service's body; once the consumer has abandoned the stream (Close of the
// Stream), pushes no longer wait: an event that finds the queue full is
// dropped, so the reader can always finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
  // Ends the queue: the consumer drains what is left, then Pop says nullopt.
  void Close();
  // The consumer has gone: wakes a waiting Push and makes later pushes drop
  // when full.
  void Abandon();

  // Waits for the next event; nullopt once closed and drained.
  std::optional<Event> Pop();
  // Waits at most `d`; nullopt on time-out too (Closed() tells them apart).
  std::optional<Event> PopFor(std::chrono::nanoseconds d);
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
};

}  // namespace quillnest::llmclient

// The stall guard of one dispatch: when the stream stays silent for longer
// than its window, it cancels the dispatch and leaves a mark for the
// dispatch to find at its next check. The first window runs until the first
// event; from then on every event opens a fresh, shorter window.
//
// An event costs one clock reading and one atomic store: the timer is armed
// again only when it runs out, for what is left of the window after the
// last event, so a fast stream never touches the timer thread. mu_ guards
// the timer and the stop flag; the callback holds no lock while it cancels.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "wendrel/concurrency/clock.h"

namespace quillnest::aiaggregator {

class IdleWatchdog : public std::enable_shared_from_this<IdleWatchdog> {
 public:
  IdleWatchdog(wendrel::concurrency::Clock& clock, std::chrono::nanoseconds first_window,
               std::chrono::nanoseconds window, std::function<void()> on_idle);

  // Arms the first window.
  void Start();
  // The stream showed life.
  void Activity();
  // Whether the window ran out, taking the mark (later calls say false).
  bool TakeFired();
  // Disarms; the callback no longer runs.
  void Stop();

 private:
  void Arm(std::chrono::nanoseconds d);
  void Expired();
  std::int64_t NowNs() const;

  wendrel::concurrency::Clock& clock_;
  const std::chrono::nanoseconds first_window_;
  const std::chrono::nanoseconds window_;
  const std::function<void()> on_idle_;

  std::atomic<bool> active_{false};       // an event has been seen
  std::atomic<std::int64_t> last_ns_{0};  // monotonic time of the last event
  std::atomic<bool> fired_{false};

  std::mutex mu_;
  wendrel::concurrency::Timer timer_;  // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
};

}  // namespace quillnest::aiaggregator

/*
 * Runs a one-shot timer that ends in on_idle_ once events cease. Start arms it, Activity only
 * moves a timestamp after the first event, and Expired weighs that timestamp against window_ to
 * re-arm or fire. Firing and Stop both set stopped_, after which Arm does nothing.
 */
#include "pkg/actor/aiaggregator/core/idle_watchdog.h"

#include <utility>

namespace quillnest::aiaggregator {

IdleWatchdog::IdleWatchdog(wendrel::concurrency::Clock& clock, std::chrono::nanoseconds first_window,
                           std::chrono::nanoseconds window, std::function<void()> on_idle)
    : clock_(clock), first_window_(first_window), window_(window), on_idle_(std::move(on_idle)) {}

std::int64_t IdleWatchdog::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.MonotonicNow().time_since_epoch()).count();
}

void IdleWatchdog::Start() { Arm(first_window_); }

void IdleWatchdog::Arm(std::chrono::nanoseconds d) {
  // A pending timer must not keep the watchdog alive. The object has to be owned by a shared_ptr,
  // or this stays empty and the expiry does nothing.
  std::weak_ptr<IdleWatchdog> weak = weak_from_this();
  wendrel::concurrency::Timer previous;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    previous = std::exchange(timer_, clock_.AfterFunc(d, [weak] {
      if (auto w = weak.lock()) w->Expired();
    }));
  }
  previous.Stop();
}

void IdleWatchdog::Activity() {
  // Stored before active_ is set, so an Expired that sees active_ also sees a real event time.
  last_ns_.store(NowNs(), std::memory_order_relaxed);
  // The first event ends the first window at once (it may be much longer
  // than the one between events); later events only move the mark.
  if (!active_.load(std::memory_order_relaxed) && !active_.exchange(true)) Arm(window_);
}

void IdleWatchdog::Expired() {
  if (active_.load()) {
    const std::chrono::nanoseconds since(NowNs() - last_ns_.load(std::memory_order_relaxed));
    if (since < window_) {
      // With a 90 s window and the last event 60 s ago, 30 s are left.
      Arm(window_ - since);
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    timer_ = {};
  }
  // Set before the callback, so that whatever it cancels can already find the mark.
  fired_.store(true);
  on_idle_();
}

bool IdleWatchdog::TakeFired() { return fired_.load() && fired_.exchange(false); }

void IdleWatchdog::Stop() {
  wendrel::concurrency::Timer pending;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    pending = std::exchange(timer_, {});
  }
  pending.Stop();
}

}  // namespace quillnest::aiaggregator

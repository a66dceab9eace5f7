// The time limits of many calls in flight behind one timer.
//
// A context with a deadline per call costs a timer of its own, a done
// signal and a watch on its parent for every call. Here each limited call
// is an entry of one min-heap of deadlines, and the clock's timer is armed
// for the earliest deadline only: arming and disarming an entry is a heap
// step under one mutex, with no allocation of its own. Calls of equal
// limits, armed in order, never move the timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "wendrel/concurrency/clock.h"

namespace quillnest::appmanager::access {

class TimeLimits : public std::enable_shared_from_this<TimeLimits> {
 public:
  // What is limited: the caller's own object. While armed the heap holds a
  // reference to it, so it lives at least until it is disarmed or expired.
  class Entry {
   public:
    virtual ~Entry() = default;

   protected:
    // Its deadline passed before it was disarmed. Called once, on the
    // clock's timer job, holding no lock.
    virtual void Expire() = 0;

   private:
    friend class TimeLimits;
    static constexpr std::size_t kNotArmed = std::numeric_limits<std::size_t>::max();
    wendrel::concurrency::MonoTime deadline_{};  // set by Arm
    std::size_t slot_ = kNotArmed;               // the heap index; guarded by the owner's mu_
  };

  static std::shared_ptr<TimeLimits> Make(wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
  ~TimeLimits();
  TimeLimits(const TimeLimits&) = delete;
  TimeLimits& operator=(const TimeLimits&) = delete;

  // Limits `entry` to `timeout` from now. REQUIRES: it is not armed.
  void Arm(std::shared_ptr<Entry> entry, wendrel::concurrency::Duration timeout);
  // Lifts the limit; true when it was still armed (Expire will not be
  // called for it), false when it expired or was never armed.
  bool Disarm(Entry& entry);
  // Entries armed and neither disarmed nor expired.
  std::size_t Armed() const;

 private:
  struct Key {};

 public:
  TimeLimits(Key, wendrel::concurrency::Clock& clock) : clock_(clock) {}

 private:
  // The timer armed as `generation` went off.
  void Fire(std::uint64_t generation);
  // Puts the timer at the heap's earliest deadline unless it is there or
  // earlier already. REQUIRES: mu_ held.
  void ArmTimerLocked();
  // Heap steps; each keeps every entry's slot_ in step. REQUIRES: mu_ held.
  void Place(std::size_t at, std::shared_ptr<Entry> e);
  void SiftUp(std::size_t at);
  void SiftDown(std::size_t at);
  std::shared_ptr<Entry> RemoveAt(std::size_t at);

  wendrel::concurrency::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> heap_;  // guarded by mu_; earliest deadline first
  wendrel::concurrency::Timer timer_;         // guarded by mu_
  bool timer_armed_ = false;                  // guarded by mu_
  wendrel::concurrency::MonoTime timer_at_{};  // guarded by mu_; when timer_armed_
  std::uint64_t generation_ = 0;              // guarded by mu_; the timer that counts
};

}  // namespace quillnest::appmanager::access

// The time limits of many calls in flight behind one timer.
//
// A context with a deadline per call costs a timer of its own, a done
// signal and a watch on its parent for every call. Here the calls of one
// limit (30 s for every script call) are a list in the order they were
// armed, which is the order of their deadlines, and the clock's one timer
// is armed for the earliest head of these lists: arming and disarming an
// entry is a list step under one mutex, with no allocation of its own, and
// calls armed behind others never move the timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wendrel/concurrency/clock.h"

namespace quillnest::appmanager::access {

class TimeLimits : public std::enable_shared_from_this<TimeLimits> {
 public:
  // What is limited: the caller's own object. While armed it is kept alive
  // by the list it is in, so it lives at least until it is disarmed or has
  // expired.
  class Entry {
   public:
    virtual ~Entry() = default;

   protected:
    // Its deadline passed before it was disarmed. Called once, on the
    // clock's timer job, holding no lock.
    virtual void Expire() = 0;

   private:
    friend class TimeLimits;
    // All guarded by the owner's mu_.
    wendrel::concurrency::MonoTime deadline_{};
    std::size_t list_ = 0;  // index into the owner's lists_, while armed
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    std::shared_ptr<Entry> held_;  // set while armed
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
  // The entries of one limit, oldest (earliest deadline) first.
  struct List {
    wendrel::concurrency::Duration limit{};
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };
  // Lists kept for limits no call has at the moment, before they are
  // dropped to make room for a new limit.
  static constexpr std::size_t kIdleLists = 8;

  // The timer armed as `generation` went off.
  void Fire(std::uint64_t generation);
  // Puts the timer at the earliest deadline armed unless it is there or
  // earlier already. REQUIRES: mu_ held.
  void ArmTimerLocked();
  // The list of `limit`, made when there is none. REQUIRES: mu_ held.
  std::size_t ListOfLocked(wendrel::concurrency::Duration limit);
  // Takes `e` out of its list; returns what held it. REQUIRES: mu_ held
  // (or the limits being destroyed).
  std::shared_ptr<Entry> UnlinkLocked(Entry& e);

  wendrel::concurrency::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<List> lists_;                    // guarded by mu_
  std::size_t armed_ = 0;                      // guarded by mu_
  wendrel::concurrency::Timer timer_;          // guarded by mu_
  bool timer_armed_ = false;                   // guarded by mu_
  wendrel::concurrency::MonoTime timer_at_{};  // guarded by mu_; when timer_armed_
  std::uint64_t generation_ = 0;               // guarded by mu_; the timer that counts
};

}  // namespace quillnest::appmanager::access

// The real clock and its single timer thread.
//
// Timers sit in a min-heap ordered by due time. A stopped timer stays in the
// heap (its callback already released) until it reaches the top or until
// stopped entries make up more than half of the heap, when the heap is
// rebuilt without them; so a stream of short-lived time-outs that are nearly
// always stopped cannot make the heap grow without bound.
#include "wendrel/concurrency/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "wendrel/concurrency/counter_clock.h"
#include "wendrel/concurrency/runner.h"

namespace wendrel::concurrency {

TimerControl::~TimerControl() = default;
Clock::~Clock() = default;

MonoTime AddSaturating(MonoTime t, Duration d) {
  const auto rep = t.time_since_epoch().count();
  const auto add = std::chrono::duration_cast<MonoTime::duration>(d).count();
  using Rep = decltype(rep + add);
  if (add > 0 && rep > std::numeric_limits<Rep>::max() - add) return MonoTime::max();
  if (add < 0 && rep < std::numeric_limits<Rep>::min() - add) return MonoTime::min();
  return t + MonoTime::duration(add);
}

namespace {

enum TimerStatus : int { kPending = 0, kFired = 1, kStopped = 2 };

class RealClockImpl;

class RealTimer final : public TimerControl {
 public:
  RealTimer(RealClockImpl* owner, Job fn) : owner_(owner), fn_(std::move(fn)) {}
  bool Stop() override;

  // Called by the timer thread; the winner of pending -> fired takes fn.
  bool TryFire(Job& out) {
    int expected = kPending;
    if (!status_.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) return false;
    out = std::move(fn_);
    return true;
  }
  bool IsStopped() const { return status_.load(std::memory_order_acquire) == kStopped; }

 private:
  RealClockImpl* owner_;  // the process clock, never destroyed
  std::atomic<int> status_{kPending};
  Job fn_;  // touched only by whoever wins the status change
};

struct HeapEntry {
  MonoTime when;
  std::uint64_t seq;
  std::shared_ptr<RealTimer> timer;
};

// Min-heap order for std::push_heap & co (which build max-heaps).
bool Later(const HeapEntry& a, const HeapEntry& b) {
  if (a.when != b.when) return a.when > b.when;
  return a.seq > b.seq;
}

class RealClockImpl final : public Clock {
 public:
  // Off the time-stamp counter where the kernel keeps time with it: the
  // system's reading costs a fence that holds up the message path.
  zarvo::base::Time Now() const override {
    const std::int64_t ns = counter_.NowNs();
    return zarvo::base::Time::Unix(ns / CounterClock::kNsPerSecond, ns % CounterClock::kNsPerSecond);
  }
  MonoTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }

  Timer AfterFunc(Duration d, Job fn) override {
    auto timer = std::make_shared<RealTimer>(this, std::move(fn));
    MonoTime when = AddSaturating(std::chrono::steady_clock::now(), d);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
      heap_.push_back(HeapEntry{when, next_seq_++, timer});
      std::push_heap(heap_.begin(), heap_.end(), Later);
      wake = heap_.front().timer == timer;
    }
    if (wake) cv_.notify_one();
    return Timer(std::move(timer));
  }

  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  // A timer was stopped: compact the heap when stopped entries dominate.
  void NoteStopped() {
    std::lock_guard<std::mutex> lk(mu_);
    ++stopped_;
    if (stopped_ <= 64 || static_cast<std::size_t>(stopped_) * 2 <= heap_.size()) return;
    std::erase_if(heap_, [](const HeapEntry& e) { return e.timer->IsStopped(); });
    std::make_heap(heap_.begin(), heap_.end(), Later);
    stopped_ = 0;
  }

 private:
  CounterClock& counter_ = CounterClock::Process();

  void Loop() {
    std::vector<Job> due;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      MonoTime now = std::chrono::steady_clock::now();
      while (!heap_.empty() && (heap_.front().when <= now || heap_.front().timer->IsStopped())) {
        std::pop_heap(heap_.begin(), heap_.end(), Later);
        HeapEntry entry = std::move(heap_.back());
        heap_.pop_back();
        Job fn;
        if (entry.timer->TryFire(fn)) {
          due.push_back(std::move(fn));
        } else {
          --stopped_;
        }
      }
      if (!due.empty()) {
        lk.unlock();
        for (Job& fn : due) DefaultRunner().Go(std::move(fn));
        due.clear();
        lk.lock();
        continue;
      }
      if (heap_.empty()) continue;  // only stopped timers were left
      // By value: wait_until reads its deadline again after unlocking, when a
      // new timer may have reallocated the heap.
      const MonoTime next = heap_.front().when;
      cv_.wait_until(lk, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HeapEntry> heap_;
  std::uint64_t next_seq_ = 0;
  std::int64_t stopped_ = 0;  // stopped entries still in the heap (may dip below 0 briefly)
  bool thread_started_ = false;
};

bool RealTimer::Stop() {
  int expected = kPending;
  if (!status_.compare_exchange_strong(expected, kStopped, std::memory_order_acq_rel)) return false;
  Job released = std::move(fn_);
  owner_->NoteStopped();
  return true;
}

RealClockImpl* ProcessClock() {
  // Never destroyed: the timer thread runs until the process ends.
  static RealClockImpl* clock = new RealClockImpl();
  return clock;
}

}  // namespace

Clock& RealClock() { return *ProcessClock(); }

bool IsRealClock(const Clock& clock) { return &clock == ProcessClock(); }

}  // namespace wendrel::concurrency

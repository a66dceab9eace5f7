/*
 * Keeps time as a stored monotonic reading and a map of armed jobs, both guarded by the mutex of a
 * shared Core; wall time is computed from that reading. Arming a timer only inserts into the map,
 * and jobs run solely from the loop in Advance, which takes them out one by one. Timer handles
 * reach back into the same map to cancel. A sleeper is a timer too, so another thread has to call
 * Advance to wake it, even for a zero duration.
 */
#include "wendrel/concurrency/testing/fake_clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"

namespace wendrel::concurrency::testing {

namespace {
// 2024-01-01T00:00:00Z.
constexpr std::int64_t kDefaultStartUnix = 1704067200;
// Monotonic readings start well away from the epoch so that "now minus a
// little" never underflows.
constexpr MonoTime kMonoStart = MonoTime(std::chrono::hours(24));
}  // namespace

struct FakeClock::Core {
  using Key = std::pair<MonoTime, std::uint64_t>;  // due time, arming order

  explicit Core(zarvo::base::Time start) : wall_start(start) {}

  const zarvo::base::Time wall_start;
  mutable std::mutex mu;
  mutable std::condition_variable armed;  // a timer was armed
  MonoTime now = kMonoStart;
  Duration wall_shift{0};  // JumpWall's total
  std::uint64_t next_seq = 0;
  // The sequence number keeps keys unique, so timers due at the same instant never displace each
  // other.
  std::map<Key, Job> timers;
};

namespace {

class FakeTimer final : public TimerControl {
 public:
  FakeTimer(std::weak_ptr<FakeClock::Core> core, FakeClock::Core::Key key) : core_(std::move(core)), key_(key) {}

  bool Stop() override {
    auto core = core_.lock();
    if (!core) return false;
    Job released;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lk(core->mu);
    auto it = core->timers.find(key_);
    // Advance erases an entry before running it, so a callback that stops its own timer gets
    // false.
    if (it == core->timers.end()) return false;
    released = std::move(it->second);
    core->timers.erase(it);
    return true;
  }

 private:
  std::weak_ptr<FakeClock::Core> core_;
  FakeClock::Core::Key key_;
};

}  // namespace

FakeClock::FakeClock() : FakeClock(zarvo::base::Time::Unix(kDefaultStartUnix)) {}

FakeClock::FakeClock(zarvo::base::Time start) : core_(std::make_shared<Core>(start)) {}

FakeClock::~FakeClock() = default;

zarvo::base::Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  // After Advance(5s) and JumpWall(-2s) this reads wall_start + 3s.
  return core_->wall_start.Add(core_->now - kMonoStart + core_->wall_shift);
}

MonoTime FakeClock::MonotonicNow() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->now;
}

Timer FakeClock::AfterFunc(Duration d, Job fn) {
  Core& c = *core_;
  Core::Key key;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    key = Core::Key(AddSaturating(c.now, std::max(d, Duration::zero())), c.next_seq++);
    c.timers.emplace(key, std::move(fn));
  }
  c.armed.notify_all();
  return Timer(std::make_shared<FakeTimer>(core_, key));
}

void FakeClock::Sleep(Duration d) {
  Signal woke;
  AfterFunc(d, [woke] { woke.Notify(); });
  woke.Wait();
}

void FakeClock::Advance(Duration d) {
  Core& c = *core_;
  MonoTime target;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    target = AddSaturating(c.now, std::max(d, Duration::zero()));
  }
  // The earliest timer is looked up afresh each round. With Advance(10s), a job due at 3s that
  // arms another for 4s later sees it run at 7s in this same call; one due at 11s stays pending.
  for (;;) {
    Job fn;
    {
      std::lock_guard<std::mutex> lk(c.mu);
      auto it = c.timers.begin();
      if (it == c.timers.end() || it->first.first > target) {
        // A callback may itself have advanced the clock past target; time must not go back.
        if (c.now < target) c.now = target;
        return;
      }
      if (c.now < it->first.first) c.now = it->first.first;
      // The job leaves the map and runs unlocked, since callbacks may read the clock or arm and
      // stop timers, which take this non-recursive mutex.
      fn = std::move(it->second);
      c.timers.erase(it);
    }
    try {
      fn();
    } catch (...) {
      DefaultRunner().ReportPanic(DescribePanic(std::current_exception()));
    }
  }
}

void FakeClock::JumpWall(Duration d) {
  std::lock_guard<std::mutex> lk(core_->mu);
  core_->wall_shift += d;
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->timers.size();
}

bool FakeClock::WaitForTimers(std::size_t n, Duration limit) const {
  Core& c = *core_;
  std::unique_lock<std::mutex> lk(c.mu);
  // Counts timers pending now, so ones that fired or were stopped no longer help reach n.
  return c.armed.wait_for(lk, limit, [&] { return c.timers.size() >= n; });
}

}  // namespace wendrel::concurrency::testing

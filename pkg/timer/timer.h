// A hierarchical timing wheel of 10 ms ticks: one-shot, interval and cron
// timer nodes, armed, stopped and expired in constant time.
//
// The wheel keeps its nodes in a near wheel of 256 slots (the next 2.56 s)
// and four outer wheels of 64 slots each (reach: 163.84 s, 2.9 h, 7.8 days,
// 497 days); as time approaches, an outer slot's nodes are placed again one
// level further in (a cascade). Distances beyond the last wheel are clamped
// and the node is placed again at every cascade of its slot until in reach.
//
// Time comes from a wendrel::concurrency::Clock: wheel time is the clock's
// wall time in ticks, and the tick loop is an AfterFunc due at each 10 ms
// boundary of wall time, re-armed after each round, so it runs on the
// clock's timer (the one timer thread of the real clock), never on a
// thread of its own. Each round works off the ticks the wall clock has
// moved on, at most 100; after the clock jumps back the wheel waits until
// wall time has caught up again. Callbacks
// run on the executor (the default runner's jobs), never on the tick loop,
// so they may overlap each other and later firings of their own node. The
// callbacks of a tick's nodes go to the executor together: a few at most
// get a job each, more are worked off by a few jobs that each take the next
// one not yet taken (see internal/fire_batch.h). A node stopped before its
// callback starts does not fire.
//
// A repeating node is placed again before its callback starts. An interval
// node keeps its period (fires at its first expiry plus whole periods); a
// cron node's next time is computed in its zone when it fires, once per
// expression among the nodes due in the same tick, and the node fires in
// the round that starts as that time comes. A node whose
// periods were missed while the wheel caught up (a machine waking from
// sleep) fires once for all of them, and then at the first period after now.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/timer/location.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/function.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::timer {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kTick = std::chrono::milliseconds(10);
// Events a handle's queue holds before later ones are dropped.
inline constexpr std::size_t kEventQueueCapacity = 100;
// Ticks one round of the tick loop works off at most.
inline constexpr std::int64_t kMaxTicksPerRound = 100;

class TimeNode;  // timer.cpp
struct WheelCore;
struct HandlerState;
class TimeNoder;

using Callback = std::function<void(TimeNoder)>;

// A node as its holder sees it. Copies share the node; a default one is
// empty and answers zero values.
class TimeNoder {
 public:
  TimeNoder() = default;

  Callback GetCallback() const;
  Duration GetDelay() const;
  // The period of an interval node; for a cron node the delay last computed.
  Duration GetInterval() const;
  // The wheel's now plus the interval (a cron node: plus the delay to its
  // next fire time computed now); the zero time for a stopped node or one
  // whose handle has been retired or let go.
  zarvo::base::Time Next() const;
  // Unarms the node: it leaves its slot and its handle at once, or, when the
  // tick loop has just taken it, neither fires nor is armed again. Safe from
  // any thread, also while the node fires.
  void Stop() const;

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const TimeNoder& o) const { return node_ == o.node_; }

 private:
  friend class TimeHandler;
  friend struct WheelCore;
  friend class WheelProbe;
  explicit TimeNoder(std::shared_ptr<TimeNode> node) : node_(std::move(node)) {}
  std::shared_ptr<TimeNode> node_;
};

// What a handle's event queue receives after each callback returns.
struct TimeEventMsg {
  Callback callback;
  TimeNoder time_noder;
};
using TypeEventChan = std::shared_ptr<const TimeEventMsg>;
using EventQueue = wendrel::concurrency::BoundedQueue<TypeEventChan>;

// Applied to a new node before it is armed.
using TimerOption = std::function<void(TimeNode&)>;
// The node fires at most n times (0: without limit). Cron nodes repeat
// until stopped.
TimerOption WithLoop(std::uint64_t n);
// The zone a cron node's fields are read in (default: the machine's zone).
TimerOption WithLocation(Location loc);
// An interval node's first firing comes d from now instead of one period;
// its later ones keep the period from there (d <= 0: one period).
TimerOption WithDelay(Duration d);

// A cron field as given to Cron: a text, an int (-1 is "*"), a bool (true
// "*", false "?") or nothing ("?"); see cron.h.
using CronValue = std::any;

// The handle nodes are made through; it keeps a registry of its live nodes.
// Copies share the handle. Once every copy is gone, its armed nodes go on
// firing (and can be stopped) but deliver no events.
class TimeHandler {
 public:
  TimeHandler() = default;

  // Fires once, d from now.
  TimeNoder After(Duration d, Callback callback) const;
  // Fires once at t (on the next tick when t is less than a tick ahead).
  TimeNoder At(zarvo::base::Time t, Callback callback) const;
  // Fires whenever the six fields match (second, minute, hour, day of
  // month, month, weekday; one day field "?"). Fails with the first bad
  // field's error, arming nothing.
  zarvo::base::Result<TimeNoder> Cron(CronValue second, CronValue minute, CronValue hour, CronValue monthday,
                                      CronValue month, CronValue weekday, Callback callback,
                                      const std::vector<TimerOption>& options = {}) const;
  // Fires every d (d <= 0: every tick) until stopped or WithLoop's count.
  TimeNoder Schedule(Duration d, Callback callback, const std::vector<TimerOption>& options = {}) const;
  // Stops every node of this handle.
  void StopTimer() const;
  // Retires the handle: stops its nodes, closes its event queue and lets go
  // of the wheel; nothing made through it fires again.
  void DelTimer() const;
  // The handle's event queue (made on the first call, capacity 100, events
  // dropped while it is full); null once the handle is retired.
  std::shared_ptr<EventQueue> EventChan() const;
  // Prints "handler info, nodeCnt: <n>" and a line break on standard output.
  void PrintDebug() const;

 private:
  friend class TimeWheel;
  friend class WheelProbe;
  explicit TimeHandler(std::shared_ptr<HandlerState> state) : state_(std::move(state)) {}
  std::shared_ptr<HandlerState> state_;
};

// The wheel as its users see it.
class Timer {
 public:
  virtual ~Timer();
  virtual TimeHandler NewHandler() = 0;
  // Starts the tick loop and returns at once.
  virtual void Start() = 0;
  // Ends the tick loop for good; armed nodes stay and no longer fire.
  virtual void Stop() = 0;
};

struct WheelOptions {
  // RealClock() when null; must outlive the wheel.
  wendrel::concurrency::Clock* clock = nullptr;
  // Runs the jobs a tick's callbacks are handed over in (a callback each,
  // or a share of a batch); default: a job on the default runner. Tests
  // may run it inline.
  std::function<void(wendrel::concurrency::Job)> executor;
};

class TimeWheel final : public Timer {
 public:
  explicit TimeWheel(WheelOptions options = {});
  // Stops the wheel and lets go of its nodes.
  ~TimeWheel() override;
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;

  TimeHandler NewHandler() override;
  void Start() override;
  void Stop() override;
  // Starts the tick loop and blocks until Stop.
  void Run();
  // The wall time the wheel has reached, on the 10 ms grid.
  zarvo::base::Time Now() const;

 private:
  friend class WheelProbe;
  std::shared_ptr<WheelCore> core_;
};

std::unique_ptr<TimeWheel> NewTimeWheel(WheelOptions options = {});

}  // namespace quillnest::timer

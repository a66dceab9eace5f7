// The wheel's own records, shared by timer.cpp and the wheel's tests.
//
// Ownership: the wheel owns its slots; a slot's list links the nodes in it
// and a linked node holds a reference to itself (`pin`), so an armed node
// lives while it waits even when nobody else holds it. The handle's
// registry and every TimeNoder share the node too.
//
// Locks: each slot's mutex guards its list and count, and is held only to
// append, unlink or take the whole list; no two slot mutexes are held at
// once, and none is held while nodes are placed again or callbacks run.
// A handle's `event_mu` guards its event queue and `event_closed`,
// `noders_mu` its registry, `wheel_mu` its wheel pointer; none is held
// while a slot mutex is taken.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pkg/timer/cron.h"
#include "pkg/timer/list.h"
#include "pkg/timer/timer.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::timer {

struct Slot;
class CronMemo;

class TimeNode : public Head {
 public:
  // The tick (value of `jiffies`) at which the node is due: it fires as
  // that tick is worked off, when wall time reaches its end. Written by its
  // creator before it is first placed, then only by the tick loop.
  std::uint64_t expire = 0;
  Callback callback;
  // 0 while live; 1 once stopped (compare-and-swap only).
  std::atomic<std::uint32_t> stop{0};
  // The slot whose list holds the node, and that slot's version when it was
  // appended; a different version there means it was taken since.
  std::atomic<Slot*> list{nullptr};
  std::atomic<std::uint64_t> version{0};
  Duration delay{0};
  std::atomic<std::int64_t> interval_ns{0};
  std::uint64_t loop_cur = 0;  // tick loop only
  std::uint64_t loop_max = 0;
  bool is_cron = false;
  CronSpec cron;  // fields and zone of a cron node
  // Weak: the handle's registry and event queue hold nodes, and a node
  // holds nothing of a handle that all its holders have let go.
  std::weak_ptr<HandlerState> handler;
  // Set while the node is linked in a slot or taken by the tick loop.
  std::shared_ptr<TimeNode> pin;

  Duration Interval() const { return Duration(interval_ns.load(std::memory_order_relaxed)); }
  void SetInterval(Duration d) { interval_ns.store(d.count(), std::memory_order_relaxed); }
};

struct Slot {
  Head head;
  std::mutex mu;
  std::atomic<std::uint64_t> version{0};
};

struct HandlerState {
  std::mutex event_mu;
  std::shared_ptr<EventQueue> event_chan;  // guarded by event_mu
  bool event_closed = false;               // guarded by event_mu
  std::mutex wheel_mu;
  std::weak_ptr<WheelCore> wheel;  // guarded by wheel_mu; cleared by DelTimer
  std::mutex noders_mu;
  std::unordered_map<TimeNode*, std::shared_ptr<TimeNode>> noders;  // guarded by noders_mu

  std::shared_ptr<WheelCore> Wheel();
  void Register(const std::shared_ptr<TimeNode>& node);
  void Unregister(TimeNode* node);
  std::size_t Count();
};

struct WheelCore : std::enable_shared_from_this<WheelCore> {
  WheelCore(wendrel::concurrency::Clock& clock, std::function<void(wendrel::concurrency::Job)> executor);

  wendrel::concurrency::Clock& clock;
  const std::function<void(wendrel::concurrency::Job)> executor;

  // Ticks processed since creation; only the tick loop moves it.
  std::atomic<std::uint64_t> jiffies{0};
  std::array<Slot, 256> t1;
  std::array<std::array<Slot, 64>, 4> t2_to_t5;
  // The wall time in ticks the wheel has reached; only the tick loop moves it.
  std::atomic<std::int64_t> cur_time_point{0};
  // Wall time in ticks at creation: tick j stands for wall time base + j.
  std::int64_t base = 0;
  // The value `jiffies` will have once the wheel has caught up with the
  // clock's last reading (equal to it unless catching up).
  std::atomic<std::uint64_t> target{0};

  std::mutex loop_mu;
  bool started = false;                // guarded by loop_mu
  bool stopped = false;                // guarded by loop_mu
  wendrel::concurrency::Timer ticker;  // guarded by loop_mu
  wendrel::concurrency::Signal done;

  // The clock's wall time in ticks.
  std::int64_t ClockTicks() const;
  zarvo::base::Time Now() const;

  // Places `node` for its `expire`, `j` being the jiffies the caller read;
  // a stopped node is let go instead.
  void Add(TimeNode* node, std::uint64_t j);
  // Registers and places a new node for tick `expire`, `j` being the
  // jiffies the caller read.
  TimeNoder ArmNew(const std::shared_ptr<HandlerState>& h, const std::shared_ptr<TimeNode>& node, std::uint64_t j,
                   std::uint64_t expire);
  // The expire of a cron node whose next fire time lies `delay` (at least
  // a tick) after wall time `now_ticks`.
  std::uint64_t CronExpire(std::int64_t now_ticks, Duration delay) const;
  // One tick: cascade when the near wheel wraps, then fire the due slot.
  void MoveAndExec();
  // One round of the tick loop.
  void OnTicker();
  void Arm();
  // Lets go of every node in every slot.
  void Clear();

 private:
  bool LockPushBack(Slot& slot, TimeNode* node);
  void Cascade(Slot& slot);
  // Takes one node off the due list and places it again (or lets it go);
  // answers the job that runs its callback, none for a stopped node.
  // `now_j` and `now_ticks` are the tick and the wall time the wheel is
  // catching up with.
  wendrel::concurrency::Job Fire(TimeNode* node, Head& due, CronMemo& memo, std::uint64_t now_j,
                                 std::int64_t now_ticks);
};

// Lets a node go from the wheel: out of its handle's registry, pin dropped.
void Retire(TimeNode* node);

}  // namespace quillnest::timer

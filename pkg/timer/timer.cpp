// The timing wheel: placing, ticking, cascading and firing nodes, and the
// handle nodes are made through.
#include "pkg/timer/timer.h"

#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "pkg/timer/internal/cron_memo.h"
#include "pkg/timer/internal/fire_batch.h"
#include "pkg/timer/internal/wheel.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::timer {

namespace {

using wendrel::concurrency::Job;

constexpr std::int64_t kTickNs = std::chrono::duration_cast<Duration>(kTick).count();
constexpr std::uint64_t kMaxDistance = (std::uint64_t{1} << 32) - 1;

std::uint64_t TicksOf(Duration d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / kTickNs); }

zarvo::base::Time TimeOfTicks(std::int64_t ticks) {
  return zarvo::base::Time::Unix(ticks / 100, (ticks % 100) * kTickNs);
}

void PrintRecovered(std::string_view what) {
  fmt::print("{}{}\n", kRecoveredPrefix, what);
  std::fflush(stdout);
}

// The event is made only for a handle that has a queue: most never ask for
// one, and a firing should not pay for a message nobody reads.
void Deliver(const std::shared_ptr<HandlerState>& h, const Callback& callback, const TimeNoder& noder) {
  if (!h) return;
  std::lock_guard<std::mutex> lk(h->event_mu);
  if (h->event_closed || !h->event_chan) return;
  // Dropped while full.
  (void)h->event_chan->TryPush(std::make_shared<const TimeEventMsg>(TimeEventMsg{callback, noder}));
}

}  // namespace

// ---- Handle state ----------------------------------------------------------

std::shared_ptr<WheelCore> HandlerState::Wheel() {
  std::lock_guard<std::mutex> lk(wheel_mu);
  return wheel.lock();
}

void HandlerState::Register(const std::shared_ptr<TimeNode>& node) {
  std::lock_guard<std::mutex> lk(noders_mu);
  noders.emplace(node.get(), node);
}

void HandlerState::Unregister(TimeNode* node) {
  std::shared_ptr<TimeNode> released;  // let go outside the lock
  std::lock_guard<std::mutex> lk(noders_mu);
  if (auto it = noders.find(node); it != noders.end()) {
    released = std::move(it->second);
    noders.erase(it);
  }
}

std::size_t HandlerState::Count() {
  std::lock_guard<std::mutex> lk(noders_mu);
  return noders.size();
}

void Retire(TimeNode* node) {
  std::shared_ptr<TimeNode> keep = std::move(node->pin);
  if (auto h = node->handler.lock()) h->Unregister(node);
}

// ---- Wheel ----------------------------------------------------------------

WheelCore::WheelCore(wendrel::concurrency::Clock& c, std::function<void(Job)> exec)
    : clock(c), executor(std::move(exec)) {
  for (std::uint64_t i = 0; i < t1.size(); ++i) t1[i].version.store((std::uint64_t{1} << 48) | (i << 32));
  for (std::uint64_t level = 0; level < t2_to_t5.size(); ++level) {
    for (std::uint64_t i = 0; i < t2_to_t5[level].size(); ++i) {
      t2_to_t5[level][i].version.store(((level + 2) << 48) | (i << 32));
    }
  }
  base = ClockTicks();
  cur_time_point.store(base);
}

std::int64_t WheelCore::ClockTicks() const { return clock.Now().UnixNano() / kTickNs; }

zarvo::base::Time WheelCore::Now() const { return TimeOfTicks(cur_time_point.load()); }

bool WheelCore::LockPushBack(Slot& slot, TimeNode* node) {
  std::lock_guard<std::mutex> lk(slot.mu);
  if (node->stop.load() == 1) return false;
  slot.head.AddTail(node);
  node->list.store(&slot);
  node->version.store(slot.version.load());
  return true;
}

void WheelCore::Add(TimeNode* node, std::uint64_t j) {
  // A node is never placed behind the tick about to be processed.
  if (node->expire < j) node->expire = j;
  std::uint64_t d = node->expire - j;
  Slot* slot = nullptr;
  if (d < 256) {
    slot = &t1[node->expire & 255];
  } else {
    std::uint64_t x = node->expire;
    if (d > kMaxDistance) {
      // Out of reach: placed by the clamped distance, placed again at each
      // cascade of that slot until in reach.
      x = j + kMaxDistance;
      d = kMaxDistance;
    }
    for (unsigned i = 0; i < 4; ++i) {
      if (d < (std::uint64_t{1} << (14 + 6 * i))) {
        slot = &t2_to_t5[i][(x >> (8 + 6 * i)) & 63];
        break;
      }
    }
  }
  if (!LockPushBack(*slot, node)) Retire(node);
}

void WheelCore::Cascade(Slot& slot) {
  Head taken;
  {
    std::lock_guard<std::mutex> lk(slot.mu);
    if (slot.head.Empty()) return;
    slot.head.SpliceInto(taken);
    slot.version.fetch_add(1);
  }
  const std::uint64_t j = jiffies.load();
  taken.ForEachSafe([&](Head* e) {
    Head::DelInit(e);
    --taken.len;
    Add(Entry<TimeNode>(e), j);
  });
}

void WheelCore::MoveAndExec() {
  const std::uint64_t j = jiffies.load();
  const std::uint64_t idx = j & 255;
  if (idx == 0) {
    for (unsigned i = 0; i < 4; ++i) {
      const std::uint64_t c = (j >> (8 + 6 * i)) & 63;
      Cascade(t2_to_t5[i][c]);
      if (c != 0) break;
    }
  }
  jiffies.fetch_add(1);
  Slot& slot = t1[idx];
  Head due;
  {
    std::lock_guard<std::mutex> lk(slot.mu);
    if (slot.head.Empty()) return;
    slot.head.SpliceInto(due);
    slot.version.fetch_add(1);
  }
  // The clock reading the wheel is catching up with: missed periods are
  // counted from there, so they fire once, not once each.
  const std::uint64_t now_j = std::max(jiffies.load(), target.load());
  const std::int64_t now_ticks = std::max(cur_time_point.load(), base + static_cast<std::int64_t>(now_j));
  CronMemo memo(TimeOfTicks(now_ticks + 1));
  std::vector<Job> callbacks;
  callbacks.reserve(static_cast<std::size_t>(due.Len()));
  due.ForEachSafe([&](Head* e) {
    if (Job job = Fire(Entry<TimeNode>(e), due, memo, now_j, now_ticks)) callbacks.push_back(std::move(job));
  });
  // Every node of the tick is placed again before any of its callbacks is
  // handed over.
  FireBatch::Dispatch(std::move(callbacks), executor);
}

Job WheelCore::Fire(TimeNode* node, Head& due, CronMemo& memo, std::uint64_t now_j, std::int64_t now_ticks) {
  Head::DelInit(node);
  --due.len;
  std::shared_ptr<TimeNode> keep = node->pin;  // alive for the callback
  const std::uint64_t n = node->loop_cur++;
  const std::uint64_t j = jiffies.load();
  bool again = false;
  Duration delay{0};
  if (node->is_cron) {
    const CronDelay next = memo.Delay(node->cron, CronExpireFunc);
    again = next.ok;
    delay = next.ok ? next.delay + kTick : Duration(0);  // the memo counts from a tick ahead
    node->SetInterval(delay);
  } else {
    again = !(node->loop_max != 0 && n + 1 >= node->loop_max);
    delay = node->Interval();
  }
  if (node->stop.load() == 1) {
    Retire(node);
    return nullptr;
  }
  if (again) {
    if (node->is_cron) {
      node->expire = CronExpire(now_ticks, delay);
    } else {
      // Whole periods from the previous expiry. Periods missed by more than
      // a round (the clock jumped) are skipped to the first one after the
      // clock's now; a round that is merely late loses none.
      const std::uint64_t period = std::max<std::uint64_t>(TicksOf(delay), 1);
      std::uint64_t next = node->expire + period;
      if (next + kMaxTicksPerRound < now_j) next += (now_j - next + period - 1) / period * period;
      node->expire = next;
    }
    Add(node, j);
  } else {
    Retire(node);
  }
  return [keep] {
    // Stopped while its batch waited: it does not fire after Stop returned.
    if (keep->stop.load() == 1) return;
    const TimeNoder noder(keep);
    try {
      if (keep->callback) keep->callback(noder);
    } catch (...) {
      PrintRecovered(wendrel::concurrency::DescribePanic(std::current_exception()));
      return;
    }
    Deliver(keep->handler.lock(), keep->callback, noder);
  };
}

void WheelCore::OnTicker() {
  const std::int64_t a = ClockTicks();
  const std::int64_t b = cur_time_point.load();
  if (a >= b) {
    const std::int64_t n = std::min(a - b, kMaxTicksPerRound);
    target.store(static_cast<std::uint64_t>(a - base));
    cur_time_point.store(b + n);
    for (std::int64_t i = 0; i < n; ++i) MoveAndExec();
  }
  Arm();
}

void WheelCore::Arm() {
  std::lock_guard<std::mutex> lk(loop_mu);
  if (stopped) return;
  std::weak_ptr<WheelCore> weak = weak_from_this();
  // To the next 10 ms boundary of wall time, not 10 ms after this round:
  // the round that works off a tick then starts right as the tick is
  // over, and rounds do not drift by the time they take.
  const std::int64_t now_ns = clock.Now().UnixNano();
  const Duration to_boundary((now_ns / kTickNs + 1) * kTickNs - now_ns);
  ticker = clock.AfterFunc(to_boundary, [weak] {
    if (auto core = weak.lock()) core->OnTicker();
  });
}

void WheelCore::Clear() {
  auto clear = [](Slot& slot) {
    Head taken;
    {
      std::lock_guard<std::mutex> lk(slot.mu);
      if (slot.head.Empty()) return;
      slot.head.SpliceInto(taken);
      slot.version.fetch_add(1);
    }
    taken.ForEachSafe([&](Head* e) {
      Head::DelInit(e);
      Retire(Entry<TimeNode>(e));
    });
  };
  for (Slot& s : t1) clear(s);
  for (auto& row : t2_to_t5) {
    for (Slot& s : row) clear(s);
  }
}

Timer::~Timer() = default;

TimeWheel::TimeWheel(WheelOptions options) {
  wendrel::concurrency::Clock& clock = options.clock != nullptr ? *options.clock : wendrel::concurrency::RealClock();
  auto executor = options.executor
                      ? std::move(options.executor)
                      : std::function<void(Job)>([](Job job) { wendrel::concurrency::Go(std::move(job)); });
  core_ = std::make_shared<WheelCore>(clock, std::move(executor));
}

TimeWheel::~TimeWheel() {
  Stop();
  core_->Clear();
}

std::unique_ptr<TimeWheel> NewTimeWheel(WheelOptions options) {
  return std::make_unique<TimeWheel>(std::move(options));
}

TimeHandler TimeWheel::NewHandler() {
  auto state = std::make_shared<HandlerState>();
  state->wheel = core_;
  return TimeHandler(std::move(state));
}

void TimeWheel::Start() {
  {
    std::lock_guard<std::mutex> lk(core_->loop_mu);
    if (core_->started || core_->stopped) return;
    core_->started = true;
  }
  core_->Arm();
}

void TimeWheel::Stop() {
  wendrel::concurrency::Timer ticker;
  {
    std::lock_guard<std::mutex> lk(core_->loop_mu);
    core_->stopped = true;
    ticker = std::move(core_->ticker);
  }
  ticker.Stop();
  core_->done.Notify();
}

void TimeWheel::Run() {
  Start();
  core_->done.Wait();
}

zarvo::base::Time TimeWheel::Now() const { return core_->Now(); }

// ---- Nodes ------------------------------------------------------------------

Callback TimeNoder::GetCallback() const { return node_ ? node_->callback : Callback(); }
Duration TimeNoder::GetDelay() const { return node_ ? node_->delay : Duration(0); }
Duration TimeNoder::GetInterval() const { return node_ ? node_->Interval() : Duration(0); }

zarvo::base::Time TimeNoder::Next() const {
  if (!node_ || node_->stop.load() == 1) return {};
  auto h = node_->handler.lock();
  if (!h) return {};
  auto core = h->Wheel();
  if (!core) return {};
  const zarvo::base::Time now = core->Now();
  if (node_->is_cron) return now.Add(CronExpireFunc(node_->cron, now).delay);
  return now.Add(node_->Interval());
}

void TimeNoder::Stop() const {
  if (!node_) return;
  std::uint32_t live = 0;
  if (!node_->stop.compare_exchange_strong(live, 1)) return;
  Slot* slot = node_->list.load();
  if (slot == nullptr) return;
  std::shared_ptr<TimeNode> released;  // let go outside the lock
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    // Taken out of the slot since (cascaded or firing): the stop mark makes
    // the tick loop drop it.
    if (node_->version.load() != slot->version.load()) return;
    Head::DelInit(node_.get());
    --slot->head.len;
    node_->list.store(nullptr);
    released = std::move(node_->pin);
  }
  if (auto h = node_->handler.lock()) h->Unregister(node_.get());
}

TimerOption WithLoop(std::uint64_t n) {
  return [n](TimeNode& node) { node.loop_max = n; };
}

TimerOption WithLocation(Location loc) {
  return [loc](TimeNode& node) { node.cron.loc = loc; };
}

TimerOption WithDelay(Duration d) {
  return [d](TimeNode& node) { node.delay = d > Duration(0) ? d : Duration(0); };
}

// ---- Handle -----------------------------------------------------------------

std::uint64_t WheelCore::CronExpire(std::int64_t now_ticks, Duration delay) const {
  // Tick j is worked off as wall time reaches base + j + 1: the node goes
  // in the tick that ends at its fire time, so that it fires as that time
  // comes, not a tick after it. The search for that time started after the
  // tick under way, so the round that fires it cannot find it again.
  const std::int64_t due = now_ticks + static_cast<std::int64_t>(std::max<std::uint64_t>(TicksOf(delay), 1));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(due - 1 - base, 0));
}

TimeNoder WheelCore::ArmNew(const std::shared_ptr<HandlerState>& h, const std::shared_ptr<TimeNode>& node,
                            std::uint64_t j, std::uint64_t expire) {
  node->expire = expire;
  h->Register(node);  // before placing: a due node leaves the registry as it fires
  node->pin = node;
  Add(node.get(), j);
  return TimeNoder(node);
}

TimeNoder TimeHandler::Schedule(Duration d, Callback callback, const std::vector<TimerOption>& options) const {
  if (!state_) return {};
  auto node = std::make_shared<TimeNode>();
  node->callback = std::move(callback);
  node->SetInterval(d <= Duration(0) ? Duration(kTick) : d);
  node->handler = state_;
  for (const TimerOption& opt : options) {
    if (opt) opt(*node);
  }
  auto core = state_->Wheel();
  if (!core) return TimeNoder(node);  // a retired handle arms nothing
  const std::uint64_t j = core->jiffies.load();
  const std::uint64_t ticks = TicksOf(node->delay != Duration(0) ? node->delay : node->Interval());
  return core->ArmNew(state_, node, j, j + std::max<std::uint64_t>(ticks, 1));
}

TimeNoder TimeHandler::After(Duration d, Callback callback) const {
  return Schedule(d, std::move(callback), {WithLoop(1)});
}

TimeNoder TimeHandler::At(zarvo::base::Time t, Callback callback) const {
  auto core = state_ ? state_->Wheel() : nullptr;
  Duration d = core ? t.Sub(core->Now()) : Duration(0);
  if (d < kTick) d = kTick;
  return After(d, std::move(callback));
}

zarvo::base::Result<TimeNoder> TimeHandler::Cron(CronValue second, CronValue minute, CronValue hour, CronValue monthday,
                                                 CronValue month, CronValue weekday, Callback callback,
                                                 const std::vector<TimerOption>& options) const {
  if (!state_) return TimeNoder();
  auto node = std::make_shared<TimeNode>();
  node->callback = std::move(callback);
  node->handler = state_;
  node->is_cron = true;
  for (const TimerOption& opt : options) {
    if (opt) opt(*node);
  }
  std::string texts[6];
  const CronValue* values[6] = {&second, &minute, &hour, &monthday, &month, &weekday};
  for (int i = 0; i < 6; ++i) {
    auto text = ConvertIntToString(*values[i]);
    if (!text) return std::unexpected(text.error());
    texts[i] = std::move(*text);
  }
  if (auto st = ParseCron(node->cron, texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]); !st) {
    return std::unexpected(st.error());
  }
  auto core = state_->Wheel();
  if (!core) return TimeNoder(node);
  // Counted from the wheel time read here, whatever ticks the loop works
  // off meanwhile. The tick under way has begun: a fire time at its start
  // has passed, so the search starts at its end.
  const std::int64_t now_ticks = core->cur_time_point.load();
  const std::uint64_t j = core->jiffies.load();
  CronDelay first = CronExpireFunc(node->cron, TimeOfTicks(now_ticks + 1));
  if (first.ok) first.delay += kTick;
  // A time that cannot be computed counts as due now: the node fires once,
  // on the next tick.
  node->SetInterval(first.delay);
  return core->ArmNew(state_, node, j, first.ok ? core->CronExpire(now_ticks, first.delay) : j + 1);
}

void TimeHandler::StopTimer() const {
  if (!state_) return;
  std::vector<std::shared_ptr<TimeNode>> nodes;
  {
    std::lock_guard<std::mutex> lk(state_->noders_mu);
    nodes.reserve(state_->noders.size());
    for (auto& [ptr, node] : state_->noders) nodes.push_back(node);
  }
  for (auto& node : nodes) TimeNoder(node).Stop();
  // Nodes the tick loop held while they were stopped leave as it drops them.
}

void TimeHandler::DelTimer() const {
  if (!state_) return;
  StopTimer();
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard<std::mutex> lk(state_->event_mu);
    state_->event_closed = true;
    queue = std::move(state_->event_chan);
  }
  if (queue) queue->Close();
  std::lock_guard<std::mutex> lk(state_->wheel_mu);
  state_->wheel.reset();
}

std::shared_ptr<EventQueue> TimeHandler::EventChan() const {
  if (!state_) return nullptr;
  std::lock_guard<std::mutex> lk(state_->event_mu);
  if (state_->event_closed) return nullptr;
  if (!state_->event_chan) state_->event_chan = std::make_shared<EventQueue>(kEventQueueCapacity);
  return state_->event_chan;
}

void TimeHandler::PrintDebug() const {
  fmt::print("handler info, nodeCnt: {}\n", state_ ? state_->Count() : 0);
  std::fflush(stdout);
}

}  // namespace quillnest::timer

// The elastic runner: idle threads wait on their own slot in a LIFO stack, so
// a new job goes to the most recently idle thread and the least recently used
// ones are the ones that time out and exit when load drops.
//
// Growth. A job that finds no idle thread starts one at once while fewer
// threads are runnable (running a job and not blocked in a wait) than the
// process has cores. Past that it queues, and the busy threads take queued
// jobs as they finish, without a hand-off or a wake-up: a burst of short or
// CPU-bound jobs runs on about as many threads as there are cores.
//
// Blocking. A thread that blocks in a runtime wait says so (BlockingScope):
// it stops counting as runnable, and a queued job gets a thread at once.
// Waits the runtime cannot see (a plug-in's own lock, a sleep) are found by
// a watcher that runs only while jobs queue: a busy thread that got no
// processor time for a grace period counts as stuck, and a queued job gets a
// thread in its place. Processor time, not finished jobs, tells a stuck
// thread from a busy one, so long CPU-bound jobs never make the pool grow.
#include "wendrel/concurrency/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <execinfo.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/cores.h"
#include "wendrel/concurrency/defer_go.h"
#include "wendrel/concurrency/spin.h"
#include "wendrel/concurrency/wait_for.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {

struct RunnerWorker;

namespace {

// How long a queued job may wait before the watcher looks at busy threads.
constexpr Duration kGrace = std::chrono::milliseconds(2);
// How long a busy thread must go without processor time to count as stuck:
// long enough that a thread merely waiting for a core on a loaded machine is
// not taken for one.
constexpr Duration kStuckAfter = std::chrono::milliseconds(50);

// An idle thread's mailbox; lives on that thread's stack while it waits.
// Go takes the slot off the idle stack under the runner's lock, then fills
// it without any lock: it writes the job and exchanges the slot's word,
// which says whether the thread still polls for its job (nobody to wake),
// sleeps on the word, or was told to stop. A thread asleep on the word is
// woken with a futex call on its address. The exchange is Go's last touch of
// the slot: the thread may leave it at once, and a wake-up that then
// reaches whatever uses the address is a spurious one, which every waiter
// on a futex allows for. A slot lock held by Go while it woke the thread
// made the thread, once awake, often wait for that lock in turn: two
// wake-ups for one hand-off.
struct IdleSlot {
  enum : std::uint32_t {
    kPolling = 0,  // empty; the thread polls for its job
    kAsleep = 1,   // empty; the thread sleeps on the word, or is about to
    kFilled = 2,   // `job` is the thread's
    kStopped = 3,  // empty; the runner is going away
  };
  std::atomic<std::uint32_t> word{kPolling};
  Job job;                         // written by Go before the word says kFilled
  const void* site = nullptr;      // where Go was called from; written with `job`
  RunnerWorker* worker = nullptr;  // the thread waiting on this slot
};

// Sleeps while `word` holds `value`: returns when it changed, when `timeout`
// (nullopt: none) has passed, or for no reason at all, as a futex wait may.
void SleepOnWord(const std::atomic<std::uint32_t>& word, std::uint32_t value, std::optional<Duration> timeout) {
#if defined(__linux__)
  static_assert(sizeof(word) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
  timespec ts{};
  if (timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*timeout, Duration::zero())).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
            timeout ? &ts : nullptr, nullptr, 0);
#else
  // Without a futex, a nap: only the time a sleeping thread takes to see its
  // job grows.
  (void)value;
  std::this_thread::sleep_for(std::min<Duration>(timeout.value_or(Duration::max()), std::chrono::milliseconds(1)));
#endif
}

// Wakes a thread asleep on `word` (SleepOnWord). The word may be gone.
void WakeWord(const std::atomic<std::uint32_t>* word) {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}

struct Queued {
  Job job;
  MonoTime at;
  const void* site = nullptr;  // where Go was called from
};

// At most this many distinct thread-start stacks are kept; later new ones
// are counted together under an empty stack.
constexpr std::size_t kMaxThreadStartStacks = 256;
constexpr int kThreadStartDepth = 32;

std::size_t InstantThreads(std::size_t hard_cap) {
  const auto cores = static_cast<std::size_t>(AvailableCores());
  return std::min(hard_cap, std::max<std::size_t>(2, cores));
}

}  // namespace

// One live thread of the runner; lives on that thread's stack. Every field
// is guarded by the runner's lock.
struct RunnerWorker {
  Runner::State* state = nullptr;
  const std::shared_ptr<Runner::State>* owner = nullptr;  // the thread's own reference
  // Running a job, not idle. Changed under the lock, by the thread as it
  // goes idle and by Go as it hands the thread a job; atomic because the
  // thread reads it without the lock (CountedOn), also while idle.
  std::atomic<bool> busy{true};
  bool blocked = false;  // inside a BlockingScope
  int depth = 0;         // nested BlockingScopes; touched only by its thread
#if defined(__linux__)
  clockid_t cpu{};
  bool has_cpu = false;
#endif
  std::int64_t last_cpu_ns = -1;  // the watcher's last sample, -1: none
  bool stuck = false;             // no processor time between its last two samples
  // Where Go was called for the job it runs; null while idle. Written by its
  // thread, read by JobSites under the lock.
  std::atomic<const void*> site{nullptr};
  // The thread queued a job with GoDeferred since it last handed such jobs
  // off (or began its job). Touched only by its thread.
  bool deferred = false;
  // Open DeferGoScopes, and the jobs Go gave this thread inside them, oldest
  // first: it runs them next, before anything queued. Touched only by its
  // thread.
  int defer_go = 0;
  std::deque<Queued> hand_on;
};

struct Runner::State {
  explicit State(RunnerOptions o) : options(std::move(o)) {
    if (!options.on_warn) {
      options.on_warn = [name = options.name](const RunnerMetrics& m) {
        fmt::print(stderr, "{}: {} live threads (idle {}, blocked {}, queued {}, cap {})\n{}", name, m.live, m.idle,
                   m.blocked, m.queued, m.hard_cap, m.waits);
      };
    }
    if (!options.on_panic) {
      options.on_panic = [name = options.name](std::string_view what) {
        fmt::print(stderr, "{}: job panicked: {}\n", name, what);
      };
    }
    if (options.hard_cap == 0) options.hard_cap = 1;
    instant = InstantThreads(options.hard_cap);
  }

  RunnerOptions options;    // the limits change only under mu
  std::size_t instant = 1;  // runnable threads that may run at once
  mutable std::mutex mu;
  std::condition_variable all_exited;
  std::condition_variable monitor_cv;
  std::vector<IdleSlot*> idle;  // most recently idle last
  std::deque<Queued> queue;     // jobs no thread was free for
  // How many jobs at the front of `queue` were put there by GoFirst: they
  // keep their own order among themselves, ahead of the rest.
  std::size_t firsts = 0;

  // The front of `queue`, taken. REQUIRES: mu held; queue not empty.
  Queued PopFrontLocked() {
    Queued q = std::move(queue.front());
    queue.pop_front();
    if (firsts > 0) --firsts;
    return q;
  }
  std::vector<RunnerWorker*> workers;
  // The stacks that started threads, with how many each started.
  std::map<std::vector<std::uintptr_t>, std::size_t> thread_starts;
  std::size_t live = 0;
  std::size_t blocked = 0;  // live threads inside a BlockingScope
  std::size_t peak = 0;
  std::uint64_t jobs_run = 0;
  std::uint64_t panics = 0;
  bool warned = false;
  bool cap_warned = false;  // since the queue last ran empty
  bool stopping = false;
  bool monitoring = false;
  // The watcher waits for the queue to fill, not for its front to age: a
  // job queued now must wake it. While it waits out a grace period it
  // looks at the queue when that ends anyway, so waking it early for every
  // job that refills the queue would only cost a futex wake and a switch.
  bool monitor_parked = false;
  // When `live` last reached the hard cap, as steady-clock nanoseconds since
  // its epoch; 0 while below it. Written under mu, read without it.
  std::atomic<std::int64_t> at_cap_since_ns{0};

  // Keeps at_cap_since_ns current. REQUIRES: mu held, and called after every
  // change of `live` or of the hard cap.
  void NoteCapLocked() {
    if (live < options.hard_cap) {
      at_cap_since_ns.store(0, std::memory_order_relaxed);
    } else if (at_cap_since_ns.load(std::memory_order_relaxed) == 0) {
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      at_cap_since_ns.store(std::max<std::int64_t>(now, 1), std::memory_order_relaxed);
    }
  }

  RunnerMetrics MetricsLocked() const {
    RunnerMetrics m;
    m.live = live;
    m.idle = idle.size();
    m.peak = peak;
    m.queued = queue.size();
    m.jobs_run = jobs_run;
    m.panics = panics;
    m.blocked = blocked;
    m.hard_cap = options.hard_cap;
    return m;
  }

  // Threads running a job and not blocked in a wait.
  std::size_t RunnableLocked() const {
    const std::size_t busy = live - idle.size();
    return busy > blocked ? busy - blocked : 0;
  }

  // Shows the runnable count on the gauge, if any. REQUIRES: mu held, and
  // called after every change of `live`, `idle` or `blocked`.
  void PublishLocked() const {
    if (options.gauge != nullptr) options.gauge->Set(RunnableLocked());
  }

  // Counts a thread about to start. True when the warning hook must run
  // (outside the lock) with `snapshot`.
  bool AddThreadLocked(RunnerMetrics& snapshot) {
    ++live;
    PublishLocked();
    NoteCapLocked();
    peak = std::max(peak, live);
    if (warned || live <= options.warn_threshold) return false;
    warned = true;
    snapshot = MetricsLocked();
    return true;
  }

  // With a job just queued: true, once until the queue runs empty again,
  // when it queued because of the hard cap while threads are blocked (it may
  // be what they wait for). The warning then names what they wait on.
  bool CapReachedLocked(RunnerMetrics& snapshot) {
    if (cap_warned || live < options.hard_cap || blocked == 0) return false;
    cap_warned = true;
    snapshot = MetricsLocked();
    return true;
  }
};

namespace {

thread_local const Runner::State* tls_runner = nullptr;
thread_local RunnerWorker* tls_worker = nullptr;

void NameThread(const std::string& name) {
#if defined(__linux__)
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
#else
  (void)name;
#endif
}

// Processor time the worker's thread has used, -1 when unknown.
std::int64_t CpuNanos(const RunnerWorker& w) {
#if defined(__linux__)
  timespec ts{};
  if (!w.has_cpu || clock_gettime(w.cpu, &ts) != 0) return -1;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#else
  (void)w;
  return -1;
#endif
}

// Runs one job; returns false when it threw (after reporting it).
bool RunJob(Runner::State& s, Job& job) {
  try {
    job();
    return true;
  } catch (...) {
    s.options.on_panic(DescribePanic(std::current_exception()));
    return false;
  }
}

void StartWorker(const std::shared_ptr<Runner::State>& sp, Job job, const void* site);

// Takes the most recently idle thread off the idle stack and marks it busy;
// its slot is then the caller's to fill (FillSlot), after the runner's lock
// is released. REQUIRES: mu held and an idle thread.
IdleSlot* TakeIdleLocked(Runner::State& s) {
  IdleSlot* slot = s.idle.back();
  s.idle.pop_back();
  s.PublishLocked();
  RunnerWorker& w = *slot->worker;
  w.busy.store(true, std::memory_order_relaxed);
  w.last_cpu_ns = -1;
  w.stuck = false;
  return slot;
}

// Off the idle stack, the slot is ours to fill: its thread does not leave it
// without the job.
void FillSlot(IdleSlot* slot, Job job, const void* site) {
  slot->job = std::move(job);
  slot->site = site;
  std::atomic<std::uint32_t>* word = &slot->word;
  if (word->exchange(IdleSlot::kFilled, std::memory_order_acq_rel) != IdleSlot::kPolling) WakeWord(word);
}

struct Handed {
  IdleSlot* slot;
  Queued queued;
};

// Go on the runner whose state is `state`, as from any thread.
void GoOn(const std::shared_ptr<Runner::State>& state, Job job, const void* site, bool first = false);

// The jobs `w` was handed in DeferGoScopes go to the runner as ordinary
// ones: the thread is about to wait, maybe for what they do.
void ReleaseHandOn(RunnerWorker& w) {
  while (!w.hand_on.empty()) {
    Queued q = std::move(w.hand_on.front());
    w.hand_on.pop_front();
    GoOn(*w.owner, std::move(q.job), q.site);
  }
}

// Queued jobs for the idle threads, as many as both allow: an idle thread is
// free capacity (Go gives a job to one before it ever queues), and a job
// queued by GoDeferred may wait while threads idle. REQUIRES: mu held; fill
// the slots (FillSlot) once it is released.
std::vector<Handed> HandQueuedToIdleLocked(Runner::State& s) {
  std::vector<Handed> out;
  while (!s.queue.empty() && !s.idle.empty()) {
    IdleSlot* slot = TakeIdleLocked(s);
    out.push_back(Handed{slot, s.PopFrontLocked()});
  }
  if (s.queue.empty()) s.cap_warned = false;
  return out;
}

void FillHanded(std::vector<Handed>& handed) {
  for (Handed& h : handed) FillSlot(h.slot, std::move(h.queued.job), h.queued.site);
}

// Warns with what blocked threads wait on; outside the runner's lock.
void WarnCap(Runner::State& s, RunnerMetrics snapshot) {
  snapshot.waits = DescribeWaits();
  s.options.on_warn(snapshot);
}

void WorkerLoop(std::shared_ptr<Runner::State> sp, Job job, const void* site) {
  Runner::State& s = *sp;
  NameThread(s.options.name);
  tls_runner = &s;
  RunnerWorker self;
  self.state = &s;
  self.owner = &sp;
#if defined(__linux__)
  self.has_cpu = pthread_getcpuclockid(pthread_self(), &self.cpu) == 0;
#endif
  std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
  LockBriefly(lk);
  s.workers.push_back(&self);
  lk.unlock();
  tls_worker = &self;
  for (;;) {
    self.site.store(site, std::memory_order_relaxed);
    self.deferred = false;
    bool ok = RunJob(s, job);
    job = nullptr;  // release what the job captured before taking the lock
    self.site.store(nullptr, std::memory_order_relaxed);
    LockBriefly(lk);
    ++s.jobs_run;
    if (!ok) ++s.panics;
    if (!self.hand_on.empty()) {
      // Handed to this thread by the job it just ran (DeferGoScope).
      job = std::move(self.hand_on.front().job);
      site = self.hand_on.front().site;
      self.hand_on.pop_front();
      lk.unlock();
      continue;
    }
    if (!s.queue.empty()) {
      Queued q = s.PopFrontLocked();
      job = std::move(q.job);
      site = q.site;
      if (s.queue.empty()) s.cap_warned = false;
      lk.unlock();
      continue;
    }
    if (s.stopping) break;
    IdleSlot slot;
    slot.worker = &self;
    s.idle.push_back(&slot);
    s.PublishLocked();
    self.busy.store(false, std::memory_order_relaxed);
    // Work often follows work within microseconds (a call, then its answer):
    // wait for it awake for a moment, so Go needs no wake-up. Go marks the
    // thread busy when it takes the slot off the idle stack.
    lk.unlock();
    const auto filled = [&] { return slot.word.load(std::memory_order_acquire) == IdleSlot::kFilled; };
    if (!SpinUntil(WorkerSpins(), filled)) {
      std::uint32_t seen = IdleSlot::kPolling;
      if (slot.word.compare_exchange_strong(seen, IdleSlot::kAsleep, std::memory_order_acq_rel)) {
        const MonoTime deadline = AddSaturating(std::chrono::steady_clock::now(), s.options.idle_timeout);
        for (MonoTime now = std::chrono::steady_clock::now();
             slot.word.load(std::memory_order_acquire) == IdleSlot::kAsleep && now < deadline;
             now = std::chrono::steady_clock::now()) {
          SleepOnWord(slot.word, IdleSlot::kAsleep, deadline - now);
        }
      }
    }
    if (!filled()) {
      // Timed out, or the runner is going away. Go may have taken the slot
      // off the idle stack meanwhile: then its job is on the way.
      LockBriefly(lk);
      if (auto it = std::find(s.idle.begin(), s.idle.end(), &slot); it != s.idle.end()) {
        s.idle.erase(it);
        break;
      }
      lk.unlock();
    }
    // Taken off the idle stack by Go, which is filling the slot: said asleep,
    // so that Go wakes the thread.
    for (std::uint32_t seen = slot.word.load(std::memory_order_acquire); seen != IdleSlot::kFilled;
         seen = slot.word.load(std::memory_order_acquire)) {
      if (seen == IdleSlot::kPolling &&
          !slot.word.compare_exchange_strong(seen, IdleSlot::kAsleep, std::memory_order_acq_rel)) {
        continue;
      }
      SleepOnWord(slot.word, seen == IdleSlot::kPolling ? IdleSlot::kAsleep : seen, std::nullopt);
    }
    job = std::move(slot.job);
    site = slot.site;
  }
  tls_worker = nullptr;
  s.workers.erase(std::find(s.workers.begin(), s.workers.end(), &self));
  --s.live;
  s.PublishLocked();
  s.NoteCapLocked();
  if (s.live == 0) s.all_exited.notify_all();
  lk.unlock();
  tls_runner = nullptr;
}

struct WorkerStart {
  std::shared_ptr<Runner::State> state;
  Job job;
  const void* site = nullptr;
};

// Counts the calling stack as one that starts a thread. Threads start
// seldom (idle ones are kept a while), so the walk is paid rarely.
void NoteThreadStart(Runner::State& s) {
  std::vector<std::uintptr_t> pcs;
#if defined(__linux__)
  void* buf[kThreadStartDepth];
  const int n = ::backtrace(buf, kThreadStartDepth);
  // The first frame is this function's own.
  for (int i = 1; i < n; ++i) pcs.push_back(reinterpret_cast<std::uintptr_t>(buf[i]));
#endif
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.thread_starts.size() >= kMaxThreadStartStacks && !s.thread_starts.contains(pcs)) pcs.clear();
  ++s.thread_starts[pcs];
}

// Starts a worker thread for `job`; the thread is already counted in `live`.
// Should the thread fail to start, the job goes back to the queue.
void StartWorker(const std::shared_ptr<Runner::State>& sp, Job job, const void* site) {
  Runner::State& s = *sp;
  NoteThreadStart(s);
  // The start record is handed to the thread by raw pointer so that, should
  // the thread fail to start, the job is still ours to queue.
  auto start = std::make_unique<WorkerStart>(WorkerStart{sp, std::move(job), site});
  try {
    std::thread([raw = start.get()] {
      std::unique_ptr<WorkerStart> own(raw);
      WorkerLoop(std::move(own->state), std::move(own->job), own->site);
    }).detach();
    start.release();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lk(s.mu);
      --s.live;
      s.PublishLocked();
      s.NoteCapLocked();
      // Back at the front, where it came from, counted with the jobs put
      // first so that they keep their order behind it.
      s.queue.push_front(Queued{std::move(start->job), std::chrono::steady_clock::now(), start->site});
      ++s.firsts;
      if (s.live == 0) s.all_exited.notify_all();
    }
    s.options.on_panic(fmt::format("runner: cannot start a thread, job queued: {}", e.what()));
  }
}

// Takes up to `want` queued jobs, each counted as a thread about to start.
// REQUIRES: mu held.
std::vector<Queued> TakeForNewThreadsLocked(Runner::State& s, std::size_t want, bool& warn, RunnerMetrics& snapshot) {
  want = std::min({want, s.queue.size(), s.options.hard_cap > s.live ? s.options.hard_cap - s.live : 0});
  std::vector<Queued> jobs;
  for (std::size_t i = 0; i < want; ++i) {
    jobs.push_back(s.PopFrontLocked());
    warn = s.AddThreadLocked(snapshot) || warn;
  }
  if (s.queue.empty()) s.cap_warned = false;
  return jobs;
}

// Watches the queue while it has jobs, for threads stuck in waits the
// runtime cannot see; ends after `idle_timeout` without queued jobs.
void MonitorLoop(const std::shared_ptr<Runner::State>& sp) {
  Runner::State& s = *sp;
  NameThread(s.options.name + "-mon");
  std::unique_lock<std::mutex> lk(s.mu);
  MonoTime last_census{};
  for (;;) {
    if (s.queue.empty()) {
      s.monitor_parked = true;
      const bool more =
          s.monitor_cv.wait_for(lk, s.options.idle_timeout, [&] { return !s.queue.empty() || s.stopping; });
      s.monitor_parked = false;
      if (!more || s.queue.empty()) break;  // idle, or stopping with nothing queued
      continue;
    }
    s.monitor_cv.wait_for(lk, kGrace);
    if (s.queue.empty()) continue;
    if (s.queue.front().at > std::chrono::steady_clock::now() - kGrace) continue;
    if (!s.idle.empty()) {
      std::vector<Handed> handed = HandQueuedToIdleLocked(s);
      lk.unlock();
      FillHanded(handed);
      lk.lock();
      // Looked at again: what is queued now may have come while the lock
      // was let go, and not have waited its grace period (a sender that
      // serves its lane's calls in place queues a lane job again and
      // again), or idle threads may be back to take it. Neither is a reason
      // to start a thread.
      if (s.queue.empty() || !s.idle.empty() || s.queue.front().at > std::chrono::steady_clock::now() - kGrace) {
        continue;
      }
    }
    // A busy thread outside any BlockingScope that got no processor time
    // between two samples is stuck in a wait nobody announced.
    const MonoTime now = std::chrono::steady_clock::now();
    const bool census = now - last_census >= kStuckAfter;
    if (census) last_census = now;
    std::size_t stuck = 0;
    for (RunnerWorker* w : s.workers) {
      if (!w->busy.load(std::memory_order_relaxed) || w->blocked) {
        w->last_cpu_ns = -1;
        w->stuck = false;
        continue;
      }
      if (census) {
        const std::int64_t cpu_ns = CpuNanos(*w);
        w->stuck = cpu_ns >= 0 && cpu_ns == w->last_cpu_ns;
        w->last_cpu_ns = cpu_ns;
      }
      if (w->stuck) ++stuck;
    }
    const std::size_t runnable = s.RunnableLocked();
    const std::size_t running = runnable > stuck ? runnable - stuck : 0;
    if (running >= s.instant) continue;
    bool warn = false;
    RunnerMetrics snapshot;
    std::vector<Queued> jobs = TakeForNewThreadsLocked(s, s.instant - running, warn, snapshot);
    if (jobs.empty()) continue;
    lk.unlock();
    if (warn) s.options.on_warn(snapshot);
    for (Queued& q : jobs) StartWorker(sp, std::move(q.job), q.site);
    lk.lock();
  }
  s.monitoring = false;
}

// Starts the watcher of the queue. REQUIRES: `monitoring` set by the caller,
// under mu, which must not be held now.
void StartMonitor(const std::shared_ptr<Runner::State>& sp) {
  try {
    std::thread([sp] { MonitorLoop(sp); }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lk(sp->mu);
      sp->monitoring = false;
    }
    sp->options.on_panic(fmt::format("runner: cannot start the monitor thread: {}", e.what()));
  }
}

}  // namespace

void HandOffDeferred() {
  RunnerWorker* w = tls_worker;
  if (w != nullptr) ReleaseHandOn(*w);
  if (w == nullptr || !w->deferred) return;
  w->deferred = false;
  Runner::State& s = *w->state;
  bool warn = false;
  RunnerMetrics snapshot;
  std::vector<Queued> jobs;
  std::vector<Handed> handed;
  {
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    LockBriefly(lk);
    if (s.queue.empty()) return;
    handed = HandQueuedToIdleLocked(s);
    // This thread is about to wait: it does not count against the jobs that
    // may run at once.
    const std::size_t runnable = s.RunnableLocked();
    const std::size_t others = runnable > 0 ? runnable - 1 : 0;
    if (!s.queue.empty() && others < s.instant) jobs = TakeForNewThreadsLocked(s, s.instant - others, warn, snapshot);
  }
  FillHanded(handed);
  if (warn) s.options.on_warn(snapshot);
  for (Queued& q : jobs) StartWorker(*w->owner, std::move(q.job), q.site);
}

DeferGoScope::DeferGoScope() {
  if (RunnerWorker* w = tls_worker) ++w->defer_go;
}

DeferGoScope::~DeferGoScope() {
  if (RunnerWorker* w = tls_worker) --w->defer_go;
}

bool CountedOn(const RunnableGauge& gauge) {
  const RunnerWorker* w = tls_worker;
  // Only the thread itself writes blocked.
  return w != nullptr && w->state->options.gauge == &gauge && w->busy.load(std::memory_order_relaxed) && !w->blocked;
}

BlockingScope::BlockingScope() {
  RunnerWorker* w = tls_worker;
  if (w == nullptr || w->depth++ > 0) return;
  counted_ = true;
  Runner::State& s = *w->state;
  bool warn = false;
  RunnerMetrics snapshot;
  std::vector<Queued> jobs;
  std::vector<Handed> handed;
  w->deferred = false;
  {
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    LockBriefly(lk);
    w->blocked = true;
    ++s.blocked;
    s.PublishLocked();
    // This thread stops running: a queued job takes its place at once.
    if (!s.queue.empty()) handed = HandQueuedToIdleLocked(s);
    const std::size_t runnable = s.RunnableLocked();
    if (!s.queue.empty() && runnable < s.instant)
      jobs = TakeForNewThreadsLocked(s, s.instant - runnable, warn, snapshot);
  }
  FillHanded(handed);
  if (warn) s.options.on_warn(snapshot);
  for (Queued& q : jobs) StartWorker(*w->owner, std::move(q.job), q.site);
  ReleaseHandOn(*w);  // blocked by now, so they go to other threads
}

BlockingScope::~BlockingScope() {
  RunnerWorker* w = tls_worker;
  if (w == nullptr) return;
  --w->depth;
  if (!counted_) return;
  Runner::State& s = *w->state;
  std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
  LockBriefly(lk);
  w->blocked = false;
  --s.blocked;
  s.PublishLocked();
}

Runner::Runner(RunnerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Runner::~Runner() {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.stopping = true;
  for (IdleSlot* slot : s.idle) {
    // An idle thread leaves its slot only under this lock, so the slot lives.
    std::uint32_t seen = slot->word.load(std::memory_order_relaxed);
    while (seen != IdleSlot::kFilled &&
           !slot->word.compare_exchange_weak(seen, IdleSlot::kStopped, std::memory_order_acq_rel)) {}
    if (seen == IdleSlot::kAsleep) WakeWord(&slot->word);
  }
  s.monitor_cv.notify_all();
  if (tls_runner == &s) return;  // the last thread out releases the state
  s.all_exited.wait(lk, [&] { return s.live == 0; });
}

void Runner::Go(Job job) { GoFrom(std::move(job), __builtin_return_address(0)); }

namespace {

// Inside a DeferGoScope on one of `state`'s threads, hands `job` to that
// thread: no lock and no wake-up, it runs the job once its own is done.
// False (and `job` untouched) anywhere else.
bool HandOnToThisThread(const Runner::State* state, Job& job, const void* site) {
  RunnerWorker* w = tls_worker;
  if (w == nullptr || w->defer_go == 0 || w->state != state || w->blocked) return false;
  w->hand_on.push_back(Queued{std::move(job), MonoTime{}, site});
  return true;
}

}  // namespace

void Runner::GoFirst(Job job) {
  const void* site = __builtin_return_address(0);
  if (HandOnToThisThread(state_.get(), job, site)) return;
  GoOn(state_, std::move(job), site, /*first=*/true);
}

void Runner::GoFrom(Job job, const void* site) {
  if (HandOnToThisThread(state_.get(), job, site)) return;
  GoOn(state_, std::move(job), site);
}

namespace {

void GoOn(const std::shared_ptr<Runner::State>& state, Job job, const void* site, bool first) {
  Runner::State& s = *state;
  bool warn = false;
  bool warn_cap = false;
  bool queued = false;
  bool start_monitor = false;
  RunnerMetrics snapshot;
  {
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    LockBriefly(lk);
    if (!s.idle.empty()) {
      IdleSlot* slot = TakeIdleLocked(s);
      lk.unlock();
      FillSlot(slot, std::move(job), site);
      return;
    }
    if (s.RunnableLocked() >= s.instant || s.live >= s.options.hard_cap) {
      // Busy threads take it as they finish; a thread that blocks hands it
      // a thread of its own, and the watcher one stuck in a hidden wait.
      const auto now = std::chrono::steady_clock::now();
      if (first) {
        // Behind the jobs put first before it, ahead of the others, and
        // dated no later than the front: the watcher reads the front's age
        // to see how long the queue has waited, and a job put first must
        // not make an old wait look new.
        const auto at = s.queue.empty() ? now : std::min(now, s.queue.front().at);
        s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(s.firsts), Queued{std::move(job), at, site});
        ++s.firsts;
      } else {
        s.queue.push_back(Queued{std::move(job), now, site});
      }
      queued = true;
      warn_cap = s.CapReachedLocked(snapshot);
      if (!s.monitoring && s.live < s.options.hard_cap) {
        s.monitoring = true;
        start_monitor = true;
      } else if (s.monitor_parked) {
        s.monitor_cv.notify_one();
      }
    } else {
      warn = s.AddThreadLocked(snapshot);
    }
  }
  if (warn_cap) WarnCap(s, std::move(snapshot));
  if (start_monitor) StartMonitor(state);
  if (queued) return;
  if (warn) s.options.on_warn(snapshot);
  StartWorker(state, std::move(job), site);
}

}  // namespace

void Runner::GoDeferred(Job job) {
  State& s = *state_;
  const void* site = __builtin_return_address(0);
  RunnerWorker* w = tls_worker;
  if (w == nullptr || w->state != &s || w->blocked) {
    GoFrom(std::move(job), site);
    return;
  }
  bool start_monitor = false;
  {
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    LockBriefly(lk);
    s.queue.push_back(Queued{std::move(job), std::chrono::steady_clock::now(), site});
    if (!s.monitoring) {
      s.monitoring = true;
      start_monitor = true;
    } else if (s.monitor_parked) {
      s.monitor_cv.notify_one();
    }
  }
  w->deferred = true;
  if (start_monitor) StartMonitor(state_);
}

void Runner::SetLimits(std::size_t warn_threshold, std::size_t hard_cap) {
  State& s = *state_;
  std::lock_guard<std::mutex> lk(s.mu);
  s.options.warn_threshold = warn_threshold;
  s.options.hard_cap = std::max<std::size_t>(1, hard_cap);
  s.instant = InstantThreads(s.options.hard_cap);
  s.NoteCapLocked();
}

RunnerMetrics Runner::Metrics() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->MetricsLocked();
}

std::optional<MonoTime> Runner::AtCapSince() const {
  const std::int64_t ns = state_->at_cap_since_ns.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(ns)));
}

void Runner::ReportPanic(std::string_view what) const { state_->options.on_panic(what); }

std::vector<RunnerStack> Runner::JobSites() const {
  std::map<std::uintptr_t, std::size_t> by_site;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    for (const RunnerWorker* w : state_->workers) {
      if (const void* site = w->site.load(std::memory_order_relaxed)) ++by_site[reinterpret_cast<std::uintptr_t>(site)];
    }
  }
  std::vector<RunnerStack> out;
  for (const auto& [pc, n] : by_site) out.push_back(RunnerStack{{pc}, n});
  return out;
}

std::vector<RunnerStack> Runner::ThreadStarts() const {
  std::vector<RunnerStack> out;
  std::lock_guard<std::mutex> lk(state_->mu);
  for (const auto& [pcs, n] : state_->thread_starts) out.push_back(RunnerStack{pcs, n});
  return out;
}

Runner& DefaultRunner() {
  // Never destroyed: jobs and timer callbacks may still run while the process
  // exits.
  static Runner* runner = [] {
    RunnerOptions options;
    options.gauge = &DefaultRunnableGauge();
    return new Runner(std::move(options));
  }();
  return *runner;
}

void Go(Job job) { DefaultRunner().GoFrom(std::move(job), __builtin_return_address(0)); }

void GoFirst(Job job) { DefaultRunner().GoFirst(std::move(job)); }

std::string DescribePanic(std::exception_ptr e) {
  // What a fault says of itself when it carries no text.
  static constexpr std::string_view kUnknownException = "unknown exception";
  if (!e) return std::string(kUnknownException);
  try {
    std::rethrow_exception(e);
  } catch (const zarvo::base::Error& err) {
    return err.Text();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return std::string(text != nullptr ? std::string_view(text) : kUnknownException);
  } catch (...) {
    return std::string(kUnknownException);
  }
}

}  // namespace wendrel::concurrency

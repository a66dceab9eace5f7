// The elastic runner: idle threads wait on their own slot in a LIFO stack, so
// a new job goes to the most recently idle thread and the least recently used
// ones are the ones that time out and exit when load drops.
//
// Growth. A job that finds no idle thread starts one at once while fewer
// threads live than the process may use cores (at least four). Past that it
// queues, and the busy threads take queued jobs as they finish, without a
// hand-off or a wake-up: a burst of short jobs runs on about as many threads
// as there are cores instead of a thread per job. Jobs may block, so a
// monitor thread watches the queue while it is not empty: when no job at all
// finished during a grace period (every thread is blocked), it starts a
// thread for every job that has waited that long, a core's worth at a time;
// when work moves but the
// oldest job has waited twice as long, it adds one thread at a time up to
// twice the cores.
#include "wendrel/concurrency/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <pthread.h>
#endif

#include "wendrel/concurrency/cores.h"
#include "wendrel/concurrency/spin.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {

namespace {

// How long a queued job may wait before the monitor looks for stuck threads.
constexpr Duration kGrace = std::chrono::milliseconds(1);

// An idle thread's mailbox; lives on that thread's stack while it waits.
// `job` and `parked` change under the runner's lock; `filled` lets a thread
// that is still spinning see its job without taking the lock.
struct IdleSlot {
  std::condition_variable cv;
  Job job;
  std::atomic<bool> filled{false};
  bool parked = false;
};

struct Queued {
  Job job;
  MonoTime at;
};

std::size_t InstantThreads(std::size_t hard_cap) {
  const auto cores = static_cast<std::size_t>(AvailableCores());
  return std::min(hard_cap, std::max<std::size_t>(4, cores));
}

}  // namespace

struct Runner::State {
  explicit State(RunnerOptions o) : options(std::move(o)) {
    if (!options.on_warn) {
      options.on_warn = [name = options.name](const RunnerMetrics& m) {
        fmt::print(stderr,
                   "{}: {} live threads exceed the warning threshold (idle {}, queued {})\n", name,
                   m.live, m.idle, m.queued);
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

  RunnerOptions options;
  std::size_t instant = 1;  // threads started without waiting for the monitor
  mutable std::mutex mu;
  std::condition_variable all_exited;
  std::condition_variable monitor_cv;
  std::vector<IdleSlot*> idle;  // most recently idle last
  std::deque<Queued> queue;     // jobs no thread was free for
  std::size_t live = 0;
  std::size_t peak = 0;
  std::uint64_t jobs_run = 0;
  std::uint64_t panics = 0;
  bool warned = false;
  bool stopping = false;
  bool monitoring = false;

  RunnerMetrics MetricsLocked() const {
    return RunnerMetrics{live, idle.size(), peak, queue.size(), jobs_run, panics};
  }

  // Counts a thread about to start. True when the warning hook must run
  // (outside the lock) with `snapshot`.
  bool AddThreadLocked(RunnerMetrics& snapshot) {
    ++live;
    peak = std::max(peak, live);
    if (warned || live <= options.warn_threshold) return false;
    warned = true;
    snapshot = MetricsLocked();
    return true;
  }
};

namespace {

thread_local const Runner::State* tls_runner = nullptr;

void NameThread(const std::string& name) {
#if defined(__linux__)
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
#else
  (void)name;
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

void WorkerLoop(std::shared_ptr<Runner::State> sp, Job job) {
  Runner::State& s = *sp;
  NameThread(s.options.name);
  tls_runner = &s;
  std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
  for (;;) {
    bool ok = RunJob(s, job);
    job = nullptr;  // release what the job captured before taking the lock
    LockBriefly(lk);
    ++s.jobs_run;
    if (!ok) ++s.panics;
    if (!s.queue.empty()) {
      job = std::move(s.queue.front().job);
      s.queue.pop_front();
      lk.unlock();
      continue;
    }
    if (s.stopping) break;
    IdleSlot slot;
    s.idle.push_back(&slot);
    // Work often follows work within microseconds (a call, then its answer):
    // wait for it awake for a moment, so Go needs no wake-up.
    lk.unlock();
    SpinUntil(WorkerSpins(), [&] { return slot.filled.load(std::memory_order_acquire); });
    LockBriefly(lk);
    if (!slot.job) {
      slot.parked = true;
      slot.cv.wait_for(lk, s.options.idle_timeout, [&] { return slot.job || s.stopping; });
    }
    if (slot.job) {  // Go popped the slot from the idle stack when it filled it
      job = std::move(slot.job);
      lk.unlock();
      continue;
    }
    s.idle.erase(std::find(s.idle.begin(), s.idle.end(), &slot));
    break;
  }
  --s.live;
  if (s.live == 0) s.all_exited.notify_all();
  lk.unlock();
  tls_runner = nullptr;
}

struct WorkerStart {
  std::shared_ptr<Runner::State> state;
  Job job;
};

// Starts a worker thread for `job`; the thread is already counted in `live`.
// Should the thread fail to start, the job goes back to the queue.
void StartWorker(const std::shared_ptr<Runner::State>& sp, Job job) {
  Runner::State& s = *sp;
  // The start record is handed to the thread by raw pointer so that, should
  // the thread fail to start, the job is still ours to queue.
  auto start = std::make_unique<WorkerStart>(WorkerStart{sp, std::move(job)});
  try {
    std::thread([raw = start.get()] {
      std::unique_ptr<WorkerStart> own(raw);
      WorkerLoop(std::move(own->state), std::move(own->job));
    }).detach();
    start.release();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lk(s.mu);
      --s.live;
      s.queue.push_front(Queued{std::move(start->job), std::chrono::steady_clock::now()});
      if (s.live == 0) s.all_exited.notify_all();
    }
    s.options.on_panic(fmt::format("runner: cannot start a thread, job queued: {}", e.what()));
  }
}

// Watches the queue while it has jobs; ends after `idle_timeout` without any.
void MonitorLoop(const std::shared_ptr<Runner::State>& sp) {
  Runner::State& s = *sp;
  NameThread(s.options.name + "-mon");
  std::unique_lock<std::mutex> lk(s.mu);
  std::uint64_t seen = s.jobs_run;
  for (;;) {
    if (s.queue.empty()) {
      const bool more = s.monitor_cv.wait_for(lk, s.options.idle_timeout,
                                              [&] { return !s.queue.empty() || s.stopping; });
      if (!more || s.queue.empty()) break;  // idle, or stopping with nothing queued
      seen = s.jobs_run;
      continue;
    }
    s.monitor_cv.wait_for(lk, kGrace);
    if (s.queue.empty()) continue;
    const std::uint64_t finished = s.jobs_run - seen;
    seen = s.jobs_run;
    const MonoTime now = std::chrono::steady_clock::now();
    const MonoTime stale = now - kGrace;
    if (s.queue.front().at > stale) continue;
    const std::size_t busy = s.live - s.idle.size();
    std::size_t want = 0;
    if (finished == 0) {
      // Every thread is stuck, or all wait for one that holds a lock: one
      // for each job that has waited too long, at most a core's worth each
      // round (a long stall must not turn into thousands of threads).
      for (const Queued& q : s.queue) {
        if (q.at > stale || want == s.instant) break;
        ++want;
      }
    } else if (busy < 2 * s.instant && s.queue.front().at <= now - 2 * kGrace) {
      // Work moves, but slowly enough that some threads may be stuck: add
      // one and look again. Only up to twice the cores: beyond that, more
      // threads would only compete for the processor.
      want = 1;
    }
    want = std::min(want, s.options.hard_cap > s.live ? s.options.hard_cap - s.live : 0);
    if (want == 0) continue;
    std::vector<Job> jobs;
    RunnerMetrics snapshot;
    bool warn = false;
    for (std::size_t i = 0; i < want; ++i) {
      jobs.push_back(std::move(s.queue.front().job));
      s.queue.pop_front();
      warn = s.AddThreadLocked(snapshot) || warn;
    }
    lk.unlock();
    if (warn) s.options.on_warn(snapshot);
    for (Job& job : jobs) StartWorker(sp, std::move(job));
    lk.lock();
  }
  s.monitoring = false;
}

}  // namespace

Runner::Runner(RunnerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Runner::~Runner() {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.stopping = true;
  for (IdleSlot* slot : s.idle) slot->cv.notify_one();
  s.monitor_cv.notify_all();
  if (tls_runner == &s) return;  // the last thread out releases the state
  s.all_exited.wait(lk, [&] { return s.live == 0; });
}

void Runner::Go(Job job) {
  State& s = *state_;
  bool warn = false;
  bool queued = false;
  bool start_monitor = false;
  RunnerMetrics snapshot;
  {
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    LockBriefly(lk);
    if (!s.idle.empty()) {
      IdleSlot* slot = s.idle.back();
      s.idle.pop_back();
      slot->job = std::move(job);
      slot->filled.store(true, std::memory_order_release);
      if (slot->parked) slot->cv.notify_one();
      return;
    }
    if (s.live >= s.instant) {
      // Busy threads take it as they finish; the monitor adds threads when
      // they do not.
      s.queue.push_back(Queued{std::move(job), std::chrono::steady_clock::now()});
      queued = true;
      if (s.live < s.options.hard_cap && !s.monitoring) {
        s.monitoring = true;
        start_monitor = true;
      } else if (s.queue.size() == 1) {
        s.monitor_cv.notify_one();
      }
    } else {
      warn = s.AddThreadLocked(snapshot);
    }
  }
  if (start_monitor) {
    try {
      std::thread([sp = state_] { MonitorLoop(sp); }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard<std::mutex> lk(s.mu);
        s.monitoring = false;
      }
      s.options.on_panic(fmt::format("runner: cannot start the monitor thread: {}", e.what()));
    }
    return;
  }
  if (queued) return;
  if (warn) s.options.on_warn(snapshot);
  StartWorker(state_, std::move(job));
}

RunnerMetrics Runner::Metrics() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->MetricsLocked();
}

void Runner::ReportPanic(std::string_view what) const { state_->options.on_panic(what); }

Runner& DefaultRunner() {
  // Never destroyed: jobs and timer callbacks may still run while the process
  // exits.
  static Runner* runner = new Runner();
  return *runner;
}

void Go(Job job) { DefaultRunner().Go(std::move(job)); }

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

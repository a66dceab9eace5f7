// The elastic runner: idle threads wait on their own slot in a LIFO stack, so
// a new job goes to the most recently idle thread and the least recently used
// ones are the ones that time out and exit when load drops.
#include "wendrel/concurrency/runner.h"

#include <fmt/format.h>

#include <algorithm>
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

#include "zarvo/base/error.h"

namespace wendrel::concurrency {

namespace {

// An idle thread's mailbox; lives on that thread's stack while it waits.
struct IdleSlot {
  std::condition_variable cv;
  Job job;
};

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
  }

  RunnerOptions options;
  mutable std::mutex mu;
  std::condition_variable all_exited;
  std::vector<IdleSlot*> idle;  // most recently idle last
  std::deque<Job> queue;        // only used at the hard cap
  std::size_t live = 0;
  std::size_t peak = 0;
  std::uint64_t jobs_run = 0;
  std::uint64_t panics = 0;
  bool warned = false;
  bool stopping = false;

  RunnerMetrics MetricsLocked() const {
    return RunnerMetrics{live, idle.size(), peak, queue.size(), jobs_run, panics};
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
    lk.lock();
    ++s.jobs_run;
    if (!ok) ++s.panics;
    if (!s.queue.empty()) {
      job = std::move(s.queue.front());
      s.queue.pop_front();
      lk.unlock();
      continue;
    }
    if (s.stopping) break;
    IdleSlot slot;
    s.idle.push_back(&slot);
    slot.cv.wait_for(lk, s.options.idle_timeout, [&] { return slot.job || s.stopping; });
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

}  // namespace

Runner::Runner(RunnerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Runner::~Runner() {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.stopping = true;
  for (IdleSlot* slot : s.idle) slot->cv.notify_one();
  if (tls_runner == &s) return;  // the last thread out releases the state
  s.all_exited.wait(lk, [&] { return s.live == 0; });
}

void Runner::Go(Job job) {
  State& s = *state_;
  bool warn = false;
  RunnerMetrics snapshot;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.idle.empty()) {
      IdleSlot* slot = s.idle.back();
      s.idle.pop_back();
      slot->job = std::move(job);
      slot->cv.notify_one();
      return;
    }
    if (s.live >= s.options.hard_cap) {
      s.queue.push_back(std::move(job));
      return;
    }
    ++s.live;
    s.peak = std::max(s.peak, s.live);
    if (!s.warned && s.live > s.options.warn_threshold) {
      s.warned = true;
      warn = true;
      snapshot = s.MetricsLocked();
    }
  }
  if (warn) s.options.on_warn(snapshot);

  // The start record is handed to the thread by raw pointer so that, should
  // the thread fail to start, the job is still ours to queue.
  auto start = std::make_unique<WorkerStart>(WorkerStart{state_, std::move(job)});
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
      s.queue.push_back(std::move(start->job));
      if (s.live == 0) s.all_exited.notify_all();
    }
    s.options.on_panic(fmt::format("runner: cannot start a thread, job queued: {}", e.what()));
  }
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
  if (!e) return "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const zarvo::base::Error& err) {
    return err.Text();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace wendrel::concurrency

// The elastic runner: every "task of its own" in the process is a job on it.
//
// A job goes to an idle thread when there is one, otherwise a new thread is
// started at once while fewer threads are runnable (running a job and not
// blocked in a wait) than the process has cores (AvailableCores: the
// affinity mask and the cgroup quota). Beyond that the job queues and the
// busy threads take it as they finish. A thread that blocks in a runtime
// wait says so (BlockingScope, blocking.h) and a queued job gets a thread at
// once; CPU-bound jobs never make the pool grow. A thread with nothing to do
// for `idle_timeout` exits. Past `hard_cap` live threads, jobs queue until a
// thread frees up, and the warning hook is told, with what the blocked
// threads wait on; past `warn_threshold` the warning hook runs once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/function.h"

namespace wendrel::concurrency {

class RunnableGauge;

struct RunnerMetrics {
  std::size_t live = 0;        // threads alive (running a job or idle)
  std::size_t idle = 0;        // threads waiting for a job
  std::size_t peak = 0;        // highest `live` seen
  std::size_t queued = 0;      // jobs waiting for a thread to free up
  std::uint64_t jobs_run = 0;  // jobs finished (normally or by throwing)
  std::uint64_t panics = 0;    // jobs that threw
  std::size_t blocked = 0;     // threads blocked in a runtime wait
  std::size_t hard_cap = 0;    // the cap in force
  // For warnings only: what the blocked threads wait on, a line each.
  std::string waits;
};

struct RunnerOptions {
  // Thread name prefix shown by debuggers (at most 15 bytes are kept).
  std::string name = "qn-run";
  Duration idle_timeout = std::chrono::seconds(10);
  // The warning hook runs once, the first time more threads than this live.
  std::size_t warn_threshold = 512;
  // Never more live threads than this; later jobs wait in a queue.
  std::size_t hard_cap = 4096;
  // Called outside any lock of the runner: once when the warning threshold
  // is passed, and each time jobs start to queue at the hard cap while
  // threads are blocked (with `waits` filled in). Default: lines on stderr.
  std::function<void(const RunnerMetrics&)> on_warn = nullptr;
  // Called, on the thread that caught it, for every job that throws (and
  // whatever else is reported through ReportPanic), with the exception's
  // description; may run on several threads at once. Default: stderr.
  std::function<void(std::string_view what)> on_panic = nullptr;
  // Kept current with the number of runnable threads (running a job and not
  // blocked in a wait), when set; must outlive the runner. The default
  // runner's is DefaultRunnableGauge (spin.h).
  RunnableGauge* gauge = nullptr;
};

// A stack the runner recorded, as program counters (return addresses),
// innermost first, and how many times it was seen.
struct RunnerStack {
  std::vector<std::uintptr_t> pcs;
  std::size_t count = 0;
};

class Runner {
 public:
  explicit Runner(RunnerOptions options = {});
  // Waits until every running and queued job has finished (jobs may still
  // call Go meanwhile), then lets the threads go. Called from one of its own
  // jobs it does not wait; its threads end on their own.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs `job` on a thread of its own, soon. A job that throws is caught, its
  // description passed to the panic hook, and the thread carries on.
  void Go(Job job);
  // Go, naming `site` (a return address) as the place the job came from.
  void GoFrom(Job job, const void* site);
  // Go, for a job that finishes work already under way (the answer to a
  // call, handed to whoever waits for it): when it has to queue, it goes
  // ahead of the jobs queued so far (behind those put first before it), so
  // that calls answered are completed, in the order they were answered,
  // before calls newly sent are started. Such jobs are bounded by the
  // calls in flight, so they cannot keep the others waiting for good.
  void GoFirst(Job job);
  // Runs `job` soon, without waking a thread for it when called from one of
  // this runner's own threads running a job: it queues, and that thread
  // takes it when its job ends, a blocking wait there (BlockingScope) or
  // HandOffDeferred hands it a thread at once, and otherwise the watcher
  // gives it one after a grace period of a few milliseconds. For work the
  // calling thread will most likely do itself before then (a call it is
  // about to serve in place while it waits for the answer), so that no
  // thread is woken only to find the work gone. From any other thread, Go.
  void GoDeferred(Job job);

  // Changes the warning threshold and the hard cap (the container sets them
  // from its configuration). Threads beyond a lowered cap end as they finish.
  void SetLimits(std::size_t warn_threshold, std::size_t hard_cap);

  RunnerMetrics Metrics() const;
  // Since when the runner has had `hard_cap` live threads without a break;
  // nullopt while it has fewer. Reads no lock, so a health check may ask on
  // every request.
  std::optional<MonoTime> AtCapSince() const;
  // Hands a fault caught elsewhere (a lane, a signal callback) to the panic
  // hook.
  void ReportPanic(std::string_view what) const;

  // For profiles: the jobs running now, grouped by the place Go was called
  // from (one program counter each); and the stacks that started threads,
  // since the runner was made (at most 256 distinct ones, later new ones
  // counted under an empty stack).
  std::vector<RunnerStack> JobSites() const;
  std::vector<RunnerStack> ThreadStarts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide runner. It is never destroyed, so jobs may outlive main.
Runner& DefaultRunner();
// DefaultRunner().Go(job).
void Go(Job job);
// DefaultRunner().GoFirst(job).
void GoFirst(Job job);

// Text describing a caught exception: what() of a std::exception, the text of
// a thrown string or zarvo::base::Error, "unknown exception" otherwise.
std::string DescribePanic(std::exception_ptr e);

}  // namespace wendrel::concurrency

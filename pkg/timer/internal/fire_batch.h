// The callbacks of the nodes due in one tick, handed to the executor as a
// batch. Handing over one job per callback costs a hand-off each (on the
// runner: a lock and, mostly, waking a parked thread), and with thousands of
// nodes due in the same tick those hand-offs, made one after the other on
// the tick loop, are most of the time the last callback waits. A batch is
// instead worked off by a few executor jobs together, each taking the next
// callback not yet taken, so that a callback that blocks holds up only its
// own job: the others go on with the rest. Small batches still get a job
// per callback.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "wendrel/concurrency/function.h"

namespace quillnest::timer {

class FireBatch {
 public:
  using Job = wendrel::concurrency::Job;

  // Batches of at most this many callbacks get one job each.
  static constexpr std::size_t kAlone = 4;
  // Callbacks per job in a larger batch (rounded up).
  static constexpr std::size_t kPerJob = 32;

  // The executor jobs that work off a batch of `n` callbacks.
  static constexpr std::size_t JobsFor(std::size_t n) {
    if (n <= kAlone) return n;
    return std::min(n, std::max(kAlone, (n + kPerJob - 1) / kPerJob));
  }

  // The jobs must not throw.
  explicit FireBatch(std::vector<Job> jobs) : jobs_(std::move(jobs)) {}

  // Runs callbacks not yet taken, in the batch's order, until none is left;
  // any number of threads may drain at once, and each callback runs once.
  // A callback is let go as soon as it has run.
  void Drain() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= jobs_.size()) return;
      Job job = std::move(jobs_[i]);
      job();
    }
  }

  // Hands `jobs` to `executor`: each on its own when few, otherwise as one
  // batch drained by JobsFor(size) executor jobs.
  static void Dispatch(std::vector<Job> jobs, const std::function<void(Job)>& executor) {
    const std::size_t workers = JobsFor(jobs.size());
    if (jobs.size() <= kAlone) {
      for (Job& job : jobs) executor(std::move(job));
      return;
    }
    auto batch = std::make_shared<FireBatch>(std::move(jobs));
    for (std::size_t i = 0; i < workers; ++i) executor([batch] { batch->Drain(); });
  }

 private:
  // Slot i is touched only by the one drain that took index i.
  std::vector<Job> jobs_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quillnest::timer

// On-demand serial lane of jobs: jobs run one at a time, in posting order,
// on the runner. It is the serial lane of serial_lane.h with a job as its
// item: while the queue is non-empty exactly one drain job runs on the
// runner; it ends when the queue is empty, so an idle lane costs no thread.
// Jobs may block; the lane simply waits with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/serial_lane.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {

// Join called from a job of the same lane (it would wait for itself).
extern const zarvo::base::Error& kJoinFromOwnLane;  // "concurrency: lane joined from its own job"

struct SerialExecutorOptions {
  // Most jobs waiting to run (the running one not counted); 0 = unbounded.
  std::size_t capacity = 0;
  // Where drain jobs run; nullptr = DefaultRunner(). Must outlive the lane's
  // last job.
  Runner* runner = nullptr;
};

// Outcome of a post. Converts to true when the job was accepted.
struct PostResult {
  bool accepted = false;
  bool closed = false;    // refused because the lane is closed (else: full or timed out)
  std::size_t depth = 0;  // jobs waiting after this post (when accepted)
  explicit operator bool() const { return accepted; }
};

// Jobs waiting, capacity, high water, jobs accepted and finished (normally
// or by throwing), whether a drain job is scheduled or running, closed.
using SerialExecutorMetrics = SerialLaneMetrics;

class SerialExecutor {
 public:
  explicit SerialExecutor(SerialExecutorOptions options = {});
  // Closes the lane without waiting: jobs already queued still run (the drain
  // job owns the lane's state), which also makes it safe to destroy a lane
  // from one of its own jobs.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `job`, waiting for room while a bounded lane is full. Refused only
  // when the lane is closed.
  PostResult Post(Job job);
  // Queues `job` only if there is room right now.
  PostResult TryPost(Job job);
  // Queues `job`, waiting at most `d` for room.
  PostResult PostFor(Job job, Duration d, Clock& clock = RealClock());

  // Refuses further posts (waiting posters are refused too). Jobs already
  // queued still run.
  void Close();
  // Waits until no drain job is scheduled or running. After Close this is
  // final: every accepted job has finished. Fails with kJoinFromOwnLane when
  // called from a job of this lane.
  zarvo::base::Status Join();

  bool Closed() const;
  std::size_t Size() const;  // jobs waiting
  std::size_t Capacity() const;
  // True on the thread that is running a job of this lane.
  bool InLane() const;
  SerialExecutorMetrics Metrics() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wendrel::concurrency

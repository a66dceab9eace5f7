// Invariant: whenever the queue is non-empty, a drain job is scheduled
// (`active`). Both change only under the lane's lock, so a post either finds
// the drain job still looping or schedules a new one; never both, never
// neither.
#include "wendrel/concurrency/serial_executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace wendrel::concurrency {

const zarvo::base::Error kJoinFromOwnLane("concurrency: lane joined from its own job");

struct SerialExecutor::State {
  State(std::size_t cap, Runner* r) : capacity(cap), runner(r != nullptr ? r : &DefaultRunner()) {}

  const std::size_t capacity;
  Runner* const runner;
  mutable std::mutex mu;
  std::condition_variable not_full;  // posters waiting for room
  std::condition_variable idle;      // joiners waiting for the drain job to end
  std::deque<Job> queue;
  bool active = false;
  bool closed = false;
  std::size_t high_water = 0;
  std::uint64_t posted = 0;
  std::uint64_t completed = 0;

  bool HasRoom() const { return capacity == 0 || queue.size() < capacity; }
};

namespace {

thread_local const SerialExecutor::State* tls_lane = nullptr;

void Drain(const std::shared_ptr<SerialExecutor::State>& sp) {
  SerialExecutor::State& s = *sp;
  const SerialExecutor::State* outer = tls_lane;  // a lane job may run inline elsewhere
  tls_lane = &s;
  std::unique_lock<std::mutex> lk(s.mu);
  while (!s.queue.empty()) {
    Job job = std::move(s.queue.front());
    s.queue.pop_front();
    lk.unlock();
    if (s.capacity != 0) s.not_full.notify_one();
    try {
      job();
    } catch (...) {
      s.runner->ReportPanic(DescribePanic(std::current_exception()));
    }
    job = nullptr;
    lk.lock();
    ++s.completed;
  }
  s.active = false;
  lk.unlock();
  s.idle.notify_all();
  tls_lane = outer;
}

}  // namespace

SerialExecutor::SerialExecutor(SerialExecutorOptions options)
    : state_(std::make_shared<State>(options.capacity, options.runner)) {}

SerialExecutor::~SerialExecutor() { Close(); }

namespace {

// Appends under the lock; tells the caller whether it must schedule a drain.
PostResult Append(SerialExecutor::State& s, Job& job, bool& schedule) {
  s.queue.push_back(std::move(job));
  ++s.posted;
  s.high_water = std::max(s.high_water, s.queue.size());
  schedule = !s.active;
  s.active = true;
  return PostResult{true, false, s.queue.size()};
}

}  // namespace

PostResult SerialExecutor::Post(Job job) { return PostFor(std::move(job), Duration::max()); }

PostResult SerialExecutor::TryPost(Job job) { return PostFor(std::move(job), Duration::zero()); }

PostResult SerialExecutor::PostFor(Job job, Duration d, Clock& clock) {
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  PostResult result;
  bool schedule = false;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    bool room =
        detail::WaitFor(lk, s.not_full, keep, d, clock, [&] { return s.closed || s.HasRoom(); });
    if (s.closed) return PostResult{false, true, 0};
    if (!room) return PostResult{false, false, s.queue.size()};
    result = Append(s, job, schedule);
  }
  if (schedule) s.runner->Go([keep] { Drain(keep); });
  return result;
}

void SerialExecutor::Close() {
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.closed = true;
  }
  s.not_full.notify_all();
}

zarvo::base::Status SerialExecutor::Join() {
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  if (tls_lane == &s) return zarvo::base::Fail(kJoinFromOwnLane);
  std::unique_lock<std::mutex> lk(s.mu);
  s.idle.wait(lk, [&] { return !s.active; });
  return {};
}

bool SerialExecutor::Closed() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->closed;
}

std::size_t SerialExecutor::Size() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->queue.size();
}

std::size_t SerialExecutor::Capacity() const { return state_->capacity; }

bool SerialExecutor::InLane() const { return tls_lane == state_.get(); }

SerialExecutorMetrics SerialExecutor::Metrics() const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lk(s.mu);
  return SerialExecutorMetrics{s.queue.size(), s.capacity, s.high_water, s.posted,
                               s.completed,    s.active,   s.closed};
}

}  // namespace wendrel::concurrency

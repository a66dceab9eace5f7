// A SerialExecutor is a serial lane (serial_lane.h) whose items are jobs:
// the body runs each job, and the lane is open from the start.
#include "wendrel/concurrency/serial_executor.h"

#include <utility>

#include "wendrel/concurrency/serial_lane.h"

namespace wendrel::concurrency {

// Bound to a heap object that is never deleted, so the reference stays usable while other statics
// are being destroyed.
const zarvo::base::Error& kJoinFromOwnLane = *new zarvo::base::Error("concurrency: lane joined from its own job");

struct SerialExecutor::State : SerialLane<Job> {
  // The drain job holds a shared_ptr taken with shared_from_this, so a State has to be created by
  // make_shared, as the constructor below does.
  State(std::size_t capacity, Runner* runner)
      : SerialLane<Job>("serial executor", capacity, runner, /*open=*/true, [](Job& job) { job(); }) {}
};

namespace {

PostResult ToPost(SerialLane<Job>::AppendResult r) {
  using Admit = SerialLane<Job>::Admit;
  // A full lane or a time-out leaves both flags false; only a closed one sets `closed`. When
  // refused, `depth` is the count before the attempt.
  return PostResult{r.admit == Admit::kAccepted, r.admit == Admit::kClosed, r.depth};
}

}  // namespace

SerialExecutor::SerialExecutor(SerialExecutorOptions options)
    : state_(std::make_shared<State>(options.capacity, options.runner)) {}

SerialExecutor::~SerialExecutor() { Close(); }

// AppendFor adds the maximum to the current time with saturation, so the deadline is in effect
// never reached.
PostResult SerialExecutor::Post(Job job) { return PostFor(std::move(job), Duration::max()); }

PostResult SerialExecutor::TryPost(Job job) { return ToPost(state_->TryAppend(job)); }

PostResult SerialExecutor::PostFor(Job job, Duration d, Clock& clock) {
  // With `d` zero or negative, AppendFor returns after its first attempt, which makes this equal
  // to TryPost.
  return ToPost(state_->AppendFor(job, d, clock));
}

void SerialExecutor::Close() { state_->Close(); }

zarvo::base::Status SerialExecutor::Join() {
  // The lane's Join returns false only when called on the thread running one of its items.
  if (!state_->Join()) return zarvo::base::Fail(kJoinFromOwnLane);
  return {};
}

bool SerialExecutor::Closed() const { return state_->Closed(); }

std::size_t SerialExecutor::Size() const { return state_->Size(); }

std::size_t SerialExecutor::Capacity() const { return state_->Capacity(); }

bool SerialExecutor::InLane() const { return state_->InLane(); }

SerialExecutorMetrics SerialExecutor::Metrics() const { return state_->Metrics(); }

}  // namespace wendrel::concurrency

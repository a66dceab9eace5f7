// Lets go of a large immutable value on a job of the runner instead of the
// thread that replaced it. The agent list state of a thousand agents takes
// as long to free as to build; a change that publishes a new one hands the
// old one here so that the call which made the change does not pay for it.
//
// Only the reference passes to the job: if readers still hold the value, the
// last of them frees it wherever it lets go, as before. The value must not
// need its owner (no pointers back, no locks in its destructor).
#pragma once

#include <memory>
#include <utility>

#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::workspace {

class ReleaseOffPath {
 public:
  // Where the release jobs run; the process's runner unless a test says.
  using Go = wendrel::concurrency::MoveOnlyFunction<void(wendrel::concurrency::Job)>;

  ReleaseOffPath() : go_([](wendrel::concurrency::Job job) { wendrel::concurrency::Go(std::move(job)); }) {}
  explicit ReleaseOffPath(Go go) : go_(std::move(go)) {}

  // Drops `value` on a job; nothing for a null value. Safe from any thread
  // when `go` is (the runner's is).
  template <class T>
  void Release(std::shared_ptr<T> value) {
    if (!value) return;
    go_([held = std::shared_ptr<const void>(std::move(value))]() mutable { held.reset(); });
  }

 private:
  Go go_;
};

}  // namespace quillnest::workspace

// Closing script runtimes off the caller's path.
//
// Closing a runtime that ran a large package frees its whole program (tens
// of thousands of functions, their chunks and syntax trees): tens of
// milliseconds that nobody needs to wait for once the runtime is no longer
// used. A RuntimeCloser takes such a runtime and closes it on a runner job of
// its own.
//
// Guarantees:
//   - every runtime handed to CloseLater is closed and released exactly
//     once, on a runner thread;
//   - Wait returns once every close handed over before it has finished, and
//     the destructor waits the same way, so no close outlives its closer
//     (nor the owner that holds it);
//   - a close that throws is reported by the runner like any job's fault and
//     still counts as finished.
//
// Concurrency: CloseLater and Wait may be called from any thread. The count
// of closes in flight is a wait group shared with the jobs, which count
// themselves down on whatever thread they end; no other state is shared.
#pragma once

#include <memory>

namespace zarvo::script {
class Runtime;
}
namespace wendrel::concurrency {
class WaitGroup;
}

namespace quillnest::zarvoapp {

class RuntimeCloser {
 public:
  RuntimeCloser();
  ~RuntimeCloser();
  RuntimeCloser(const RuntimeCloser&) = delete;
  RuntimeCloser& operator=(const RuntimeCloser&) = delete;

  // Closes `runtime` on a job of its own; the caller must no longer use it.
  // A null runtime is ignored.
  void CloseLater(std::shared_ptr<zarvo::script::Runtime> runtime);
  // Returns once every close handed to CloseLater so far has finished.
  void Wait() const;

 private:
  const std::shared_ptr<wendrel::concurrency::WaitGroup> in_flight_;
};

}  // namespace quillnest::zarvoapp

// The cloud account's background renewal: one pass at once on a runner
// job, then one every period of the runtime's clock, until stopped. Each
// pass gets a context that ends when the loop is stopped, so a renewal in
// flight is cut short rather than waited out.
//
// Concurrency: `mu_` guards the flags and the timer. A pass runs without
// the lock; Stop returns only once no pass runs and none will start.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "wendrel/actor/clock.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::cloudaccount {

class SyncLoop : public std::enable_shared_from_this<SyncLoop> {
 public:
  using Pass = std::function<void(const wendrel::concurrency::ContextPtr&)>;

  static std::shared_ptr<SyncLoop> Start(wendrel::actor::ClockPtr clock, wendrel::concurrency::Duration period,
                                         Pass pass);

  SyncLoop(wendrel::actor::ClockPtr clock, wendrel::concurrency::Duration period, Pass pass);
  ~SyncLoop();
  // Ends the loop, cancels a pass in flight and waits for it. Idempotent;
  // never called from inside a pass.
  void Stop();

 private:
  void Fire();

  const wendrel::actor::ClockPtr clock_;
  const wendrel::concurrency::Duration period_;
  const Pass pass_;
  wendrel::concurrency::ContextPtr ctx_;  // set once before the first pass
  wendrel::concurrency::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;               // guarded by mu_
  bool busy_ = false;                  // guarded by mu_: a pass runs or is queued
  wendrel::concurrency::Timer timer_;  // guarded by mu_
};

}  // namespace quillnest::cloudaccount

// The failed state an actor may put itself in (actor::Context::MarkFailed):
// once set, every call its cell has a handler for is answered with the
// cause instead of being run. Dispatch reads the mark for every call, so an
// unset mark costs one atomic load; it is set and cleared rarely (a start
// that could not load the actor's state, a restart's fresh actor).
#pragma once

#include <atomic>
#include <optional>

#include "wendrel/actor/failed.h"
#include "wendrel/concurrency/small_mutex.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace wendrel::internal::cell {

class FailMark {
 public:
  struct Cause {
    zarvo::base::Error error;
    zarvo::base::Time since;
    actor::OwnedTargets owns;
  };

  // Sets the mark with `error`, made at `since`, owning `owns`; false, with
  // the first cause kept, when it is set already.
  bool Set(const zarvo::base::Error& error, zarvo::base::Time since, const actor::OwnedTargets& owns = {});
  void Clear();
  // Without a lock: true from a Set until the next Clear.
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // The cause; none while unset.
  std::optional<Cause> Get() const;

 private:
  std::atomic<bool> set_{false};  // whether cause_ holds one; written under mu_
  mutable concurrency::SmallMutex mu_;
  std::optional<Cause> cause_;  // guarded by mu_
};

}  // namespace wendrel::internal::cell

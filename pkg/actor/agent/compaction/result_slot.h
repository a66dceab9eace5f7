// The one result a receiving task hands to the caller waiting for it. The
// slot always has room, so the task can deliver and end even after the
// caller gave up; only the first result counts.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::compaction {

template <class T>
struct ResultSlot {
  std::mutex mu;
  std::optional<zarvo::base::Result<T>> result;  // guarded by mu
  wendrel::concurrency::Signal ready;            // raised once a result is in

  void Put(zarvo::base::Result<T> r) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result = std::move(r);
    }
    ready.Notify();
  }
  std::optional<zarvo::base::Result<T>> Take() {
    std::lock_guard lk(mu);
    return std::move(result);
  }
};

}  // namespace quillnest::agent::compaction

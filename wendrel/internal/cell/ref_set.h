// A set of actor references under a reader/writer lock: a cell's live
// children and the actors watching it. References are compared as objects,
// as everywhere in the runtime.
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/small_mutex.h"

namespace wendrel::internal::cell {

class RefSet {
 public:
  // Adding a member again changes nothing; null is ignored.
  void Add(const actor::RefPtr& ref) {
    if (!ref) return;
    std::unique_lock<concurrency::SmallSharedMutex> lk(mu_);
    refs_.insert(ref);
  }
  void Remove(const actor::RefPtr& ref) {
    std::unique_lock<concurrency::SmallSharedMutex> lk(mu_);
    refs_.erase(ref);
  }
  bool Has(const actor::RefPtr& ref) const {
    std::shared_lock<concurrency::SmallSharedMutex> lk(mu_);
    return refs_.contains(ref);
  }
  std::size_t Len() const {
    std::shared_lock<concurrency::SmallSharedMutex> lk(mu_);
    return refs_.size();
  }
  // A new list of the members, in no particular order.
  std::vector<actor::RefPtr> Snapshot() const {
    std::shared_lock<concurrency::SmallSharedMutex> lk(mu_);
    return {refs_.begin(), refs_.end()};
  }

 private:
  mutable concurrency::SmallSharedMutex mu_;
  std::unordered_set<actor::RefPtr> refs_;
};

}  // namespace wendrel::internal::cell

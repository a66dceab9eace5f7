// The failed state of an actor's cell.
#include "wendrel/internal/cell/fail_mark.h"

#include <mutex>

namespace wendrel::internal::cell {

bool FailMark::Set(const zarvo::base::Error& error, zarvo::base::Time since, const actor::OwnedTargets& owns) {
  std::lock_guard lk(mu_);
  // Tested under the lock, so of two racing calls just one returns true.
  if (cause_) return false;
  cause_ = Cause{error, since, owns};
  set_.store(true, std::memory_order_release);
  return true;
}

void FailMark::Clear() {
  std::lock_guard lk(mu_);
  cause_.reset();
  set_.store(false, std::memory_order_release);
}

std::optional<FailMark::Cause> FailMark::Get() const {
  if (!IsSet()) return std::nullopt;
  // A Clear may come between the check and the lock; the copy is then empty, as for an unset mark.
  std::lock_guard lk(mu_);
  return cause_;
}

}  // namespace wendrel::internal::cell

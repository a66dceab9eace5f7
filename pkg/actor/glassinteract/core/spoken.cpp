// The at-most-once table of spoken message ids.
#include "pkg/actor/glassinteract/core/spoken.h"

#include <algorithm>

namespace quillnest::glassinteract {

// Expired ids are dropped before the lookup, so a repeat after the window counts as new; seen_ and
// order_ change together under mu_.
bool Spoken::Suppress(zarvo::base::Time now, std::string_view id) {
  std::lock_guard lk(mu_);
  const zarvo::base::Time cutoff = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kSpokenWindow));
  std::erase_if(order_, [&](const std::string& k) {
    auto it = seen_.find(k);
    if (it == seen_.end() || !(it->second < cutoff)) return false;
    seen_.erase(it);
    return true;
  });
  if (seen_.contains(id)) return true;
  seen_.emplace(std::string(id), now);
  order_.emplace_back(id);
  if (order_.size() > kSpokenCap) {
    // The front id is the key for this erase, so it must be popped afterwards.
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

}  // namespace quillnest::glassinteract

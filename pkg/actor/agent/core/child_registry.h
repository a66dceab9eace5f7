// The live child agents the turns started, by child key: the tool-use id of
// the call that spawned each, "memory-sleep" for the memory dream. The
// children's calls fill it; steering a turn empties it when it cancels.
// Beside it, how a child's reference is found from its id.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"

namespace quillnest::agent {

// The child key of the memory dream.
inline constexpr std::string_view kMemorySleepChild = "memory-sleep";

// A child's reference by its canonical actor id; null when it does not
// parse or the runtime does not know it.
wendrel::actor::RefPtr ResolveChildRef(const wendrel::actor::PureContextPtr& ctx, std::string_view child_id);

// A child whose reference did not resolve is kept with a null reference.
// Any thread; never call out while holding its lock (take the entries out
// first).
class ChildRegistry {
 public:
  void Track(std::string key, wendrel::actor::RefPtr ref) {
    std::lock_guard lock(mu_);
    children_[std::move(key)] = std::move(ref);
  }
  // Removes the entry; true when there was one.
  bool Remove(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = children_.find(std::string(key));
    if (it == children_.end()) return false;
    children_.erase(it);
    return true;
  }
  wendrel::actor::RefPtr Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = children_.find(std::string(key));
    return it == children_.end() ? nullptr : it->second;
  }
  // Every entry, the registry left empty.
  std::vector<std::pair<std::string, wendrel::actor::RefPtr>> TakeAll() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, wendrel::actor::RefPtr>> out(children_.begin(), children_.end());
    children_.clear();
    return out;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return children_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, wendrel::actor::RefPtr> children_;  // guarded by mu_
};

}  // namespace quillnest::agent

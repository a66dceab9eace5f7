#include "wendrel/internal/cell/reply_registry.h"

#include <memory>
#include <utility>

namespace wendrel::internal::cell {

namespace {

void CancelLive(const ReplyRegistry::Target& target, id::CorID cor) {
  if (auto live = target.lock()) live->CancelCall(cor);
}

}  // namespace

bool ReplyRegistry::TakeEarlyCancelLocked(id::CorID cor, const id::ActorID& caller) {
  for (auto it = early_.begin(); it != early_.end(); ++it) {
    if (it->first != cor || it->second != caller) continue;
    early_.erase(it);
    return true;
  }
  return false;
}

void ReplyRegistry::Register(id::CorID cor, const id::ActorID& caller, Target target) {
  Entry replaced;  // let go of after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  Entry& entry = calls_[cor];
  replaced = std::exchange(entry, Entry{caller, {}, false});
  if (!target.expired()) entry.targets.push_back(std::move(target));
}

bool ReplyRegistry::Open(id::CorID cor, const id::ActorID& caller) {
  Entry replaced;  // let go of after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  const bool cancelled = !early_.empty() && TakeEarlyCancelLocked(cor, caller);
  auto [it, opened] = calls_.try_emplace(cor, Entry{caller, {}, cancelled});
  if (opened) return cancelled;
  if (it->second.caller == caller) return it->second.cancelled || cancelled;
  replaced = std::exchange(it->second, Entry{caller, {}, cancelled});  // another caller's stale call
  return cancelled;
}

void ReplyRegistry::Add(id::CorID cor, const id::ActorID& caller, Target target) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, opened] = calls_.try_emplace(cor, Entry{caller, {}, false});
    if (opened && !early_.empty() && TakeEarlyCancelLocked(cor, caller)) it->second.cancelled = true;
    if (!it->second.cancelled) {
      it->second.targets.push_back(std::move(target));
      return;
    }
  }
  CancelLive(target, cor);  // the call was cancelled before this target came
}

void ReplyRegistry::Unregister(id::CorID cor) {
  Entry removed;  // let go of after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  auto it = calls_.find(cor);
  if (it == calls_.end()) return;
  removed = std::move(it->second);
  calls_.erase(it);
}

bool ReplyRegistry::Cancel(id::CorID cor, const id::ActorID& from) {
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = calls_.find(cor);
    if (it == calls_.end()) {
      // The call may not have come yet: keep the cancel for it.
      if (cor == 0) return false;
      if (early_.size() == kEarlyCancels) early_.pop_front();
      early_.emplace_back(cor, from);
      return false;
    }
    if (it->second.caller != from || it->second.cancelled) return false;
    it->second.cancelled = true;
    targets.swap(it->second.targets);
  }
  for (const Target& target : targets) CancelLive(target, cor);
  return true;
}

bool ReplyRegistry::Cancelled(id::CorID cor) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = calls_.find(cor);
  return it != calls_.end() && it->second.cancelled;
}

void ReplyRegistry::Clear() {
  std::unordered_map<id::CorID, Entry> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken.swap(calls_);
  }
  for (const auto& [cor, entry] : taken) {
    for (const Target& target : entry.targets) CancelLive(target, cor);
  }
}

std::size_t ReplyRegistry::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::size_t live = 0;
  for (const auto& [cor, entry] : calls_) live += entry.cancelled ? 0 : 1;
  return live;
}

}  // namespace wendrel::internal::cell

#include "wendrel/internal/cell/reply_registry.h"

#include <memory>
#include <utility>

namespace wendrel::internal::cell {

namespace {

void CancelLive(const ReplyRegistry::Target& target, id::CorID cor) {
  if (auto live = target.lock()) live->CancelCall(cor);
}

// Enough for the calls a cell serves at once in the common case; more are
// allocated and freed as before.
constexpr std::size_t kSpareNodes = 8;

}  // namespace

bool ReplyRegistry::TakeEarlyCancelLocked(id::CorID cor, const id::ActorID& caller) {
  for (auto it = early_.begin(); it != early_.end(); ++it) {
    if (it->first != cor || it->second != caller) continue;
    early_.erase(it);
    early_count_.store(early_.size(), std::memory_order_release);
    return true;
  }
  return false;
}

ReplyRegistry::Table::iterator ReplyRegistry::InsertLocked(id::CorID cor, const id::ActorID& caller, bool cancelled) {
  Table::iterator it;
  if (spare_.empty()) {
    it = calls_.emplace(cor, Entry{caller, {}, cancelled}).first;
  } else {
    Table::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = cor;
    node.mapped().caller = caller;
    node.mapped().cancelled = cancelled;
    it = calls_.insert(std::move(node)).position;
  }
  size_.store(calls_.size(), std::memory_order_relaxed);
  return it;
}

void ReplyRegistry::EraseLocked(Table::iterator it) {
  Table::node_type node = calls_.extract(it);
  size_.store(calls_.size(), std::memory_order_relaxed);
  if (spare_.size() == kSpareNodes) return;  // freed here: targets are weak and run nothing as they go
  node.mapped().targets.clear();
  spare_.push_back(std::move(node));
}

void ReplyRegistry::Register(id::CorID cor, const id::ActorID& caller, Target target) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = calls_.find(cor);
  if (it == calls_.end()) {
    it = InsertLocked(cor, caller, false);
  } else {
    it->second.caller = caller;
    it->second.targets.clear();
    it->second.cancelled = false;
  }
  if (!target.expired()) it->second.targets.push_back(std::move(target));
}

bool ReplyRegistry::Open(id::CorID cor, const id::ActorID& caller) {
  std::lock_guard<std::mutex> lk(mu_);
  const bool cancelled = !early_.empty() && TakeEarlyCancelLocked(cor, caller);
  auto it = calls_.find(cor);
  if (it == calls_.end()) {
    InsertLocked(cor, caller, cancelled);
    return cancelled;
  }
  if (it->second.caller == caller) return it->second.cancelled || cancelled;
  // Another caller's stale call.
  it->second.caller = caller;
  it->second.targets.clear();
  it->second.cancelled = cancelled;
  return cancelled;
}

bool ReplyRegistry::TakeUp(id::CorID cor, const id::ActorID& caller) {
  std::lock_guard<std::mutex> lk(mu_);
  bool cancelled = !early_.empty() && TakeEarlyCancelLocked(cor, caller);
  auto it = calls_.find(cor);
  if (it == calls_.end()) return cancelled;
  // Parked, the call had nothing to stop yet: no target is dropped here.
  if (it->second.caller == caller) cancelled = cancelled || it->second.cancelled;
  EraseLocked(it);
  return cancelled;
}

void ReplyRegistry::Adopt(id::CorID cor, const id::ActorID& caller, std::vector<Target> targets, bool cancelled) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = calls_.find(cor);
    if (it == calls_.end()) {
      cancelled = (!early_.empty() && TakeEarlyCancelLocked(cor, caller)) || cancelled;
      it = InsertLocked(cor, caller, cancelled);
    } else if (cancelled && !it->second.cancelled) {
      it->second.cancelled = true;
      for (Target& target : it->second.targets) targets.push_back(std::move(target));
      it->second.targets.clear();
    }
    if (!it->second.cancelled) {
      for (Target& target : targets) it->second.targets.push_back(std::move(target));
      return;
    }
  }
  for (const Target& target : targets) CancelLive(target, cor);
}

void ReplyRegistry::Add(id::CorID cor, const id::ActorID& caller, Target target) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = calls_.find(cor);
    if (it == calls_.end()) {
      const bool cancelled = !early_.empty() && TakeEarlyCancelLocked(cor, caller);
      it = InsertLocked(cor, caller, cancelled);
    }
    if (!it->second.cancelled) {
      it->second.targets.push_back(std::move(target));
      return;
    }
  }
  CancelLive(target, cor);  // the call was cancelled before this target came
}

void ReplyRegistry::Unregister(id::CorID cor) {
  // The thread that ends a call made or saw its registration (or saw it
  // ended) before, so an empty table read here is one without this call.
  if (size_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = calls_.find(cor);
  if (it != calls_.end()) EraseLocked(it);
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
      early_count_.store(early_.size(), std::memory_order_release);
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
  Table taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken.swap(calls_);
    size_.store(0, std::memory_order_relaxed);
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

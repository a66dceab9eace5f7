#include "wendrel/internal/cell/reply_registry.h"

#include <utility>
#include <vector>

namespace wendrel::cell {

namespace {

// Spare nodes kept at most: enough for the calls of a busy cell, little
// memory for an idle one.
constexpr std::size_t kMaxSpareNodes = 8;

}  // namespace

void ReplyRegistry::Register(id::CorID cor, const id::ActorID& caller, CancelFunc cancel) {
  CancelFunc replaced;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = entries_.find(cor); it != entries_.end()) {
    it->second.caller = caller;
    replaced = std::exchange(it->second.cancel, std::move(cancel));
    return;
  }
  if (spare_.empty()) {
    entries_.emplace(cor, Entry{caller, std::move(cancel)});
    return;
  }
  Map::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = cor;
  node.mapped() = Entry{caller, std::move(cancel)};
  entries_.insert(std::move(node));
}

void ReplyRegistry::Unregister(id::CorID cor) {
  CancelFunc removed;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(cor);
  if (it == entries_.end()) return;
  Map::node_type node = entries_.extract(it);
  removed = std::move(node.mapped().cancel);
  if (spare_.size() < kMaxSpareNodes) spare_.push_back(std::move(node));
}

bool ReplyRegistry::Cancel(id::CorID cor, const id::ActorID& from) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find(cor);
    if (it == entries_.end() || it->second.caller != from) return false;
    cancel = std::move(it->second.cancel);
    entries_.erase(it);
  }
  if (cancel) cancel();
  return true;
}

void ReplyRegistry::Clear() {
  std::vector<CancelFunc> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken.reserve(entries_.size());
    for (auto& [cor, entry] : entries_) taken.push_back(std::move(entry.cancel));
    entries_.clear();
  }
  for (CancelFunc& cancel : taken) {
    if (cancel) cancel();
  }
}

std::size_t ReplyRegistry::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

}  // namespace wendrel::cell

#include "wendrel/internal/cell/reply_registry.h"

#include <utility>
#include <vector>

namespace wendrel::cell {

void ReplyRegistry::Register(id::CorID cor, const id::ActorID& caller, CancelFunc cancel) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.insert_or_assign(cor, Entry{caller, std::move(cancel)});
}

void ReplyRegistry::Unregister(id::CorID cor) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.erase(cor);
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

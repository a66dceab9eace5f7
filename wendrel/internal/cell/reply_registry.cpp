#include "wendrel/internal/cell/reply_registry.h"

#include <memory>
#include <utility>
#include <vector>

namespace wendrel::cell {

namespace {

void CancelLive(const ReplyRegistry::Target& target, id::CorID cor) {
  if (auto live = target.lock()) live->CancelCall(cor);
}

}  // namespace

ReplyRegistry::Entry* ReplyRegistry::Find(id::CorID cor) {
  if (cor != 0 && used_slots_ != 0) {  // a free slot reads 0
    for (Slot& slot : slots_) {
      if (slot.cor == cor) return &slot.entry;
    }
  }
  if (overflow_.empty()) return nullptr;
  auto it = overflow_.find(cor);
  return it == overflow_.end() ? nullptr : &it->second;
}

ReplyRegistry::Target ReplyRegistry::Take(Entry* at, id::CorID cor) {
  Target target = std::move(at->target);
  for (Slot& slot : slots_) {
    if (&slot.entry == at) {
      slot.cor = 0;
      slot.entry.caller = id::ActorID();
      --used_slots_;
      return target;
    }
  }
  overflow_.erase(cor);
  return target;
}

void ReplyRegistry::Register(id::CorID cor, const id::ActorID& caller, Target target) {
  Target replaced;  // let go of after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  if (Entry* found = Find(cor)) {
    found->caller = caller;
    replaced = std::exchange(found->target, std::move(target));
    return;
  }
  // Correlation id 0 marks a free slot; such a call (none is ever made with
  // it) goes to the map.
  if (cor != 0 && used_slots_ < kSlots) {
    for (Slot& slot : slots_) {
      if (slot.cor != 0) continue;
      slot.cor = cor;
      slot.entry.caller = caller;
      slot.entry.target = std::move(target);
      ++used_slots_;
      return;
    }
  }
  overflow_.emplace(cor, Entry{caller, std::move(target)});
}

void ReplyRegistry::Unregister(id::CorID cor) {
  Target removed;  // let go of after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  if (Entry* found = Find(cor)) removed = Take(found, cor);
}

bool ReplyRegistry::Cancel(id::CorID cor, const id::ActorID& from) {
  Target target;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Entry* found = Find(cor);
    if (found == nullptr || found->caller != from) return false;
    target = Take(found, cor);
  }
  CancelLive(target, cor);
  return true;
}

void ReplyRegistry::Clear() {
  std::vector<std::pair<id::CorID, Target>> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken.reserve(used_slots_ + overflow_.size());
    for (Slot& slot : slots_) {
      if (slot.cor == 0) continue;
      taken.emplace_back(slot.cor, std::move(slot.entry.target));
      slot.cor = 0;
      slot.entry.caller = id::ActorID();
    }
    used_slots_ = 0;
    for (auto& [cor, entry] : overflow_) taken.emplace_back(cor, std::move(entry.target));
    overflow_.clear();
  }
  for (const auto& [cor, target] : taken) CancelLive(target, cor);
}

std::size_t ReplyRegistry::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return used_slots_ + overflow_.size();
}

}  // namespace wendrel::cell

#include "wendrel/internal/cell/reply_registry.h"

#include <bit>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace wendrel::internal::cell {

namespace {

void CancelLive(const ReplyRegistry::Target& target, id::CorID cor) {
  if (auto live = target.lock()) live->CancelCall(cor);
}

using IDWords = std::array<std::uint64_t, 2>;
static_assert(sizeof(id::ActorID) == sizeof(IDWords) && std::is_trivially_copyable_v<id::ActorID>);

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
  bool in_slot = false;
  for (Slot& slot : slots_) {
    if (&slot.entry == at) {
      slot.cor = 0;
      slot.entry.caller = id::ActorID();
      --used_slots_;
      in_slot = true;
      break;
    }
  }
  if (!in_slot) overflow_.erase(cor);
  held_.store(used_slots_ + overflow_.size(), std::memory_order_relaxed);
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
      held_.store(used_slots_ + overflow_.size(), std::memory_order_relaxed);
      return;
    }
  }
  overflow_.emplace(cor, Entry{caller, std::move(target)});
  held_.store(used_slots_ + overflow_.size(), std::memory_order_relaxed);
}

void ReplyRegistry::Unregister(id::CorID cor) {
  // The owner lane's call ends without the lock, unless something else was
  // registered under its id too (the stream it answers with).
  if (TakeOwnerCall(cor) && held_.load(std::memory_order_relaxed) == 0) return;
  Target removed;  // let go of after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  if (Entry* found = Find(cor)) removed = Take(found, cor);
}

bool ReplyRegistry::Cancel(id::CorID cor, const id::ActorID& from) {
  Target target;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Entry* found = Find(cor)) {
      if (found->caller != from) return false;
      target = Take(found, cor);
    } else if (IsOwnerCall(cor, from) && TakeOwnerCall(cor)) {
      target = owner_target_;
    } else {
      return false;
    }
  }
  CancelLive(target, cor);
  return true;
}

void ReplyRegistry::SetOwnerTarget(Target target) {
  Target replaced;  // let go of after the lock is released
  std::lock_guard<std::mutex> lk(mu_);
  replaced = std::exchange(owner_target_, std::move(target));
}

void ReplyRegistry::OwnerCall(id::CorID cor, const id::ActorID& caller) {
  // Released, so that a reader that sees this caller also sees the end of
  // the call before (its id taken out).
  const auto words = std::bit_cast<IDWords>(caller);
  owner_caller_[0].store(words[0], std::memory_order_release);
  owner_caller_[1].store(words[1], std::memory_order_release);
  owner_cor_.store(cor, std::memory_order_release);
}

bool ReplyRegistry::IsOwnerCall(id::CorID cor, const id::ActorID& from) const {
  if (cor == 0 || owner_cor_.load(std::memory_order_acquire) != cor) return false;
  const IDWords words = {owner_caller_[0].load(std::memory_order_acquire),
                   owner_caller_[1].load(std::memory_order_acquire)};
  if (owner_cor_.load(std::memory_order_relaxed) != cor) return false;  // the lane moved on meanwhile
  return std::bit_cast<id::ActorID>(words) == from;
}

bool ReplyRegistry::TakeOwnerCall(id::CorID cor) {
  return cor != 0 && owner_cor_.load(std::memory_order_relaxed) == cor &&
         owner_cor_.compare_exchange_strong(cor, 0, std::memory_order_acq_rel);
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
    held_.store(0, std::memory_order_relaxed);
    if (const id::CorID owner = owner_cor_.exchange(0, std::memory_order_acq_rel); owner != 0) {
      taken.emplace_back(owner, owner_target_);
    }
  }
  for (const auto& [cor, target] : taken) CancelLive(target, cor);
}

std::size_t ReplyRegistry::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return used_slots_ + overflow_.size() + (owner_cor_.load(std::memory_order_acquire) != 0 ? 1 : 0);
}

}  // namespace wendrel::internal::cell

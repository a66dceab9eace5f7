/*
 * Records calls by correlation id so that a cancel can reach their targets, whichever of the two
 * comes first. A cancel that finds no entry goes into a short list, which Open, TakeUp, Add and
 * Adopt consult under the same part lock that Cancel held when it wrote there. Methods that stop
 * calls move the targets out under the lock and cancel them after releasing it. A cancelled entry
 * holds no targets, so a target is not stopped twice through it.
 */
#include "wendrel/internal/cell/reply_registry.h"

#include <memory>
#include <utility>

namespace wendrel::internal::cell {

namespace {

// Locking the weak target keeps it alive for the length of the cancel; one that has already gone
// is skipped.
void CancelLive(const ReplyRegistry::Target& target, id::CorID cor) {
  if (auto live = target.lock()) live->CancelCall(cor);
}

// Per part: enough for the calls a cell serves at once in the common case;
// more are allocated and freed as before.
constexpr std::size_t kSpareNodes = 4;

}  // namespace

// The unlocked count spares the common case the second mutex. It cannot miss a cancel of this
// call, because Cancel stores the count while holding the part lock the caller now holds. Both id
// and caller must match, and one entry, the oldest match, is used up.
bool ReplyRegistry::TakeEarlyCancel(id::CorID cor, const id::ActorID& caller) {
  if (early_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<concurrency::SmallMutex> lk(early_mu_);
  for (auto it = early_.begin(); it != early_.end(); ++it) {
    if (it->first != cor || it->second != caller) continue;
    early_.erase(it);
    early_count_.store(early_.size(), std::memory_order_release);
    return true;
  }
  return false;
}

ReplyRegistry::Table::iterator ReplyRegistry::InsertLocked(Part& part, id::CorID cor, const id::ActorID& caller,
                                                           bool cancelled) {
  Table::iterator it;
  if (part.spare.empty()) {
    it = part.calls.emplace(cor, Entry{caller, {}, cancelled}).first;
  } else {
    Table::node_type node = std::move(part.spare.back());
    part.spare.pop_back();
    // A node's key may be changed only while it is outside the map. Its target list needs no
    // reset, since EraseLocked emptied it.
    node.key() = cor;
    node.mapped().caller = caller;
    node.mapped().cancelled = cancelled;
    it = part.calls.insert(std::move(node)).position;
  }
  part.size.store(part.calls.size(), std::memory_order_relaxed);
  return it;
}

void ReplyRegistry::EraseLocked(Part& part, Table::iterator it) {
  // Extracting unlinks the entry without freeing it, so the allocation can be reused. With four
  // spares already held, a fifth ended node is released on return.
  Table::node_type node = part.calls.extract(it);
  part.size.store(part.calls.size(), std::memory_order_relaxed);
  if (part.spare.size() == kSpareNodes) return;  // freed here: targets are weak and run nothing as they go
  node.mapped().targets.clear();
  part.spare.push_back(std::move(node));
}

void ReplyRegistry::Register(id::CorID cor, const id::ActorID& caller, Target target) {
  Parts::Part& p = parts_.Of(cor);
  std::lock_guard lk(p.mu);
  Part& part = p.value;
  auto it = part.calls.find(cor);
  if (it == part.calls.end()) {
    it = InsertLocked(part, cor, caller, false);
  } else {
    it->second.caller = caller;
    it->second.targets.clear();
    it->second.cancelled = false;
  }
  // An empty or already expired target is not stored; the entry still exists, so a later cancel
  // can mark it.
  if (!target.expired()) it->second.targets.push_back(std::move(target));
}

bool ReplyRegistry::Open(id::CorID cor, const id::ActorID& caller) {
  Parts::Part& p = parts_.Of(cor);
  std::lock_guard lk(p.mu);
  Part& part = p.value;
  // Done before the lookup, so a kept cancel is used up whichever branch follows.
  const bool cancelled = TakeEarlyCancel(cor, caller);
  auto it = part.calls.find(cor);
  if (it == part.calls.end()) {
    InsertLocked(part, cor, caller, cancelled);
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
  Parts::Part& p = parts_.Of(cor);
  std::lock_guard lk(p.mu);
  Part& part = p.value;
  bool cancelled = TakeEarlyCancel(cor, caller);
  auto it = part.calls.find(cor);
  if (it == part.calls.end()) return cancelled;
  // Parked, the call had nothing to stop yet: no target is dropped here.
  if (it->second.caller == caller) cancelled = cancelled || it->second.cancelled;
  // An entry left under this id by another caller is removed too, but its cancelled mark does not
  // count for this call.
  EraseLocked(part, it);
  return cancelled;
}

void ReplyRegistry::Adopt(id::CorID cor, const id::ActorID& caller, std::vector<Target> targets, bool cancelled) {
  {
    Parts::Part& p = parts_.Of(cor);
    std::lock_guard lk(p.mu);
    Part& part = p.value;
    auto it = part.calls.find(cor);
    if (it == part.calls.end()) {
      // The kept cancel is tested first so that it is used up even when the lane already reported
      // the call cancelled.
      cancelled = TakeEarlyCancel(cor, caller) || cancelled;
      it = InsertLocked(part, cor, caller, cancelled);
    } else if (cancelled && !it->second.cancelled) {
      it->second.cancelled = true;
      // Targets already stored here join the incoming ones. If the lane hands over one target with
      // cancelled set and the entry holds two, all three are cancelled below, after the lock is
      // released.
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

// The caller matters only when an entry has to be opened; an existing entry keeps its own caller
// and is not compared. The target is moved from only on the path that returns early, so it is
// still intact for the cancel at the end.
void ReplyRegistry::Add(id::CorID cor, const id::ActorID& caller, Target target) {
  {
    Parts::Part& p = parts_.Of(cor);
    std::lock_guard lk(p.mu);
    Part& part = p.value;
    auto it = part.calls.find(cor);
    if (it == part.calls.end()) {
      const bool cancelled = TakeEarlyCancel(cor, caller);
      it = InsertLocked(part, cor, caller, cancelled);
    }
    if (!it->second.cancelled) {
      it->second.targets.push_back(std::move(target));
      return;
    }
  }
  CancelLive(target, cor);  // the call was cancelled before this target came
}

void ReplyRegistry::Unregister(id::CorID cor) {
  Parts::Part& p = parts_.Of(cor);
  // The thread that ends a call made or saw its registration (or saw it
  // ended) before, so an empty part read here is one without this call.
  if (p.value.size.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lk(p.mu);
  auto it = p.value.calls.find(cor);
  if (it != p.value.calls.end()) EraseLocked(p.value, it);
}

bool ReplyRegistry::Cancel(id::CorID cor, const id::ActorID& from) {
  std::vector<Target> targets;
  {
    Parts::Part& p = parts_.Of(cor);
    std::lock_guard lk(p.mu);
    auto it = p.value.calls.find(cor);
    if (it == p.value.calls.end()) {
      // The call may not have come yet: keep the cancel for it, still under
      // the part's lock, so that the call's registration sees it.
      if (cor == 0) return false;
      std::lock_guard<concurrency::SmallMutex> early_lk(early_mu_);
      // Dropping the oldest before appending keeps the list at 64 or fewer: with 64 held, the 65th
      // pushes out the first.
      if (early_.size() == kEarlyCancels) early_.erase(early_.begin());
      early_.emplace_back(cor, from);
      early_count_.store(early_.size(), std::memory_order_release);
      return false;
    }
    if (it->second.caller != from || it->second.cancelled) return false;
    // The mark and the swap happen under one lock hold. An Add that came earlier has its target in
    // the swapped list, and one that comes later sees the mark and cancels its target itself. A
    // second cancel finds the mark and returns false.
    it->second.cancelled = true;
    targets.swap(it->second.targets);
  }
  for (const Target& target : targets) CancelLive(target, cor);
  return true;
}

bool ReplyRegistry::Cancelled(id::CorID cor) const {
  const Parts::Part& p = parts_.Of(cor);
  std::lock_guard lk(p.mu);
  auto it = p.value.calls.find(cor);
  return it != p.value.calls.end() && it->second.cancelled;
}

// Parts are emptied one after another, so a call registered in a part already passed stays
// registered. Kept early cancels and spare nodes are left alone.
void ReplyRegistry::Clear() {
  std::vector<Table> taken;
  for (Parts::Part& p : parts_) {
    std::lock_guard lk(p.mu);
    if (p.value.calls.empty()) continue;
    // Swapping with a new empty table takes the entries out whole, so the cancelling below needs
    // no lock and a target may call back into the registry.
    taken.emplace_back().swap(p.value.calls);
    p.value.size.store(0, std::memory_order_relaxed);
  }
  for (const Table& calls : taken) {
    for (const auto& [cor, entry] : calls) {
      for (const Target& target : entry.targets) CancelLive(target, cor);
    }
  }
}

// Parts are locked in turn, so under concurrent changes the sum may not match any single moment.
std::size_t ReplyRegistry::Len() const {
  std::size_t live = 0;
  for (const Parts::Part& p : parts_) {
    std::lock_guard lk(p.mu);
    for (const auto& [cor, entry] : p.value.calls) live += entry.cancelled ? 0 : 1;
  }
  return live;
}

}  // namespace wendrel::internal::cell

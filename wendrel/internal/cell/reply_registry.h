// The reply registry of a cell: while the actor serves a call, what stops it
// (the call's context, or the stream it answers with), kept under the call's
// correlation id so that the caller's cancel frame can reach it, and so that
// the cell can stop every such call at once when the actor goes idle or is
// destroyed.
//
// A call is stopped only on behalf of the caller that opened it: each
// registration remembers the caller, and a cancel from anyone else is
// ignored. Targets are held weakly: a registration never keeps a call alive.
//
// Every operation is safe from any thread. Targets are always cancelled
// outside the lock, so one may unregister itself without blocking.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/internal/handler/run.h"

namespace wendrel::internal::cell {

class ReplyRegistry {
 public:
  using Target = handler::CancellableRef;

  // Stores `target` for call `cor` opened by `caller`, replacing an earlier
  // registration under the id.
  void Register(id::CorID cor, const id::ActorID& caller, Target target);
  // Removes the registration of `cor`, if any.
  void Unregister(id::CorID cor);
  // Takes out the registration of `cor` and cancels its target when `from`
  // opened that call; true when one was taken out. A cancel from another
  // actor leaves it in place.
  bool Cancel(id::CorID cor, const id::ActorID& from);
  // Takes out every registration and cancels each live target once, in no
  // particular order.
  void Clear();
  std::size_t Len() const;

  // The owner lane's calls. They run one at a time and are mostly served by
  // one context, handed on from call to call: that target is set once
  // (again only when the lane moves to another), and each call then only
  // names itself, taking neither the lock nor a count. The target must
  // ignore a cancel of any other call than the one it serves now. A call
  // named here is registered like any other: Cancel, Unregister, Clear and
  // Len see it. Both are for the owner lane only.
  void SetOwnerTarget(Target target);
  void OwnerCall(id::CorID cor, const id::ActorID& caller);

 private:
  struct Entry {
    id::ActorID caller;
    Target target;
  };
  struct Slot {
    id::CorID cor = 0;  // 0: free
    Entry entry;
  };

  // Finds the registration of `cor`, or null.
  Entry* Find(id::CorID cor);
  // Takes out the registration that `at` points to.
  Target Take(Entry* at, id::CorID cor);

  // The owner call, if its id is not 0. The id is written last and read
  // first and last: ids are never reused, so a reader that sees the same id
  // twice has read the caller that goes with it.
  bool IsOwnerCall(id::CorID cor, const id::ActorID& from) const;
  // Takes the owner call `cor` out; true when it was registered.
  bool TakeOwnerCall(id::CorID cor);
  Target OwnerTarget() const;

  std::atomic<id::CorID> owner_cor_{0};
  std::array<std::atomic<std::uint64_t>, 2> owner_caller_{};  // the caller's id, word by word
  // Registrations outside the owner slot, readable without the lock.
  std::atomic<std::size_t> held_{0};

  mutable std::mutex mu_;
  Target owner_target_;  // under mu_
  // A cell serves a few calls at a time (its owner lane one), so they live
  // in a handful of fixed slots searched in place; only a burst of
  // concurrent calls spills into the map, which then costs an allocation
  // each.
  static constexpr std::size_t kSlots = 4;
  std::array<Slot, kSlots> slots_{};
  std::size_t used_slots_ = 0;
  std::unordered_map<id::CorID, Entry> overflow_;
};

}  // namespace wendrel::internal::cell

// The reply registry of a cell: one registration per call the actor serves
// off its lanes (a stateless call, a stream that goes on after its lane
// let it go) or holds parked while a restart drains, under the call's
// correlation id, with what stops it: the call's context and, for a
// streaming call, the stream it answers with. A call queued on a lane, or
// running there, is not here: its lane holds its registration (see
// lane.h), so a call served on a lane takes the registry's lock only when a
// cancel came early or the registry holds calls. The caller's cancel frame
// reaches every target of the call, and the cell can stop every call here
// at once when the actor goes idle or is destroyed.
//
// A call is stopped only on behalf of the caller that opened it: each
// registration remembers the caller, and a cancel from anyone else is
// ignored. A cancelled registration stays (marked) until the call ends, so
// that a call cancelled while still queued is answered instead of run, and a
// target added after the cancel is stopped at once. Targets are held weakly:
// a registration never keeps a call alive.
//
// A cancel can also overtake its call: the caller's cancel frame, sent from
// another thread, arrives while the call itself is still on its way into a
// lane. A cancel that finds no registration is therefore kept (the newest
// kEarlyCancels of them, by call and caller), and the call, when it starts
// to run (Open) or registers its first target (Add), finds itself cancelled
// and uses it up. Correlation ids are
// not reused, so a kept cancel of a call that already ended matches nothing
// and is simply pushed out by newer ones.
//
// Whether a cancel came early is readable without the lock (MayHold): the
// cell's cancel looks at its lanes again after it kept a cancel here, and a
// lane looks here after it took its call up under the lane's lock, so one
// of the two always sees the other (see Cell::CancelCall).
//
// Every operation is safe from any thread. The registrations are split by
// correlation id into a few parts, each behind a lock of its own: a burst of
// stateless calls registers and ends one call per thread on many threads at
// once, and with one lock they all waited for it. The early cancels have a
// lock of their own, taken after a part's lock; two parts are never locked
// at once. Targets are always cancelled outside any lock, so one may
// unregister itself without blocking.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/concurrency/stripes.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/internal/handler/run.h"

namespace wendrel::internal::cell {

class ReplyRegistry {
 public:
  using Target = handler::CancellableRef;

  // How many cancels that found no call are kept for the call to come.
  static constexpr std::size_t kEarlyCancels = 64;

  // Opens the registration of call `cor` from `caller` with `target` (which
  // may be empty: a queued call has nothing to stop yet), replacing an
  // earlier registration under the id. A cancel kept for the call stays
  // kept: Open, as the call starts to run, uses it.
  void Register(id::CorID cor, const id::ActorID& caller, Target target);
  // Opens the registration of call `cor` from `caller` as the call starts
  // to run, keeping one the call already has (made while it was parked):
  // true when that one was cancelled, or the call's cancel came first.
  bool Open(id::CorID cor, const id::ActorID& caller);
  // True when a call taken up on a lane must look here (TakeUp): a cancel
  // was kept for a call to come, or a call is registered (a parked call's
  // registration, made before it was queued, is seen by the lane that took
  // the call up). No lock.
  bool MayHold() const {
    if (early_count_.load(std::memory_order_acquire) != 0) return true;
    for (const Parts::Part& p : parts_) {
      if (p.value.size.load(std::memory_order_acquire) != 0) return true;
    }
    return false;
  }
  // A lane took up call `cor` from `caller`, and holds its registration from
  // now on: uses up a cancel kept for it and ends a registration it had
  // while parked; true when either says the call was cancelled.
  bool TakeUp(id::CorID cor, const id::ActorID& caller);
  // Takes over the registration of call `cor` from `caller` that a lane held
  // (a stream that goes on after its lane let it go), with its `targets`;
  // `cancelled` when the lane's registration was. A registration the call
  // has here already (a target added from another task) is kept and joined.
  // A cancelled result cancels every target at once, outside the lock.
  void Adopt(id::CorID cor, const id::ActorID& caller, std::vector<Target> targets, bool cancelled);
  // Adds `target` to the registration of `cor`, opening one for `caller`
  // when there is none. A registration already cancelled (or opened after
  // its cancel came) cancels the target at once.
  void Add(id::CorID cor, const id::ActorID& caller, Target target);
  // Removes the registration of `cor`, if any: the call has ended.
  void Unregister(id::CorID cor);
  // Cancels every target of `cor` when `from` opened that call and it was
  // not cancelled yet; true when this cancel stopped it. A cancel from
  // another actor changes nothing; one that finds no call is kept for the
  // call to come.
  bool Cancel(id::CorID cor, const id::ActorID& from);
  // True when the call `cor` is registered and was cancelled.
  bool Cancelled(id::CorID cor) const;
  // Takes out every registration and cancels each live target once, in no
  // particular order.
  void Clear();
  // Registrations a cancel could still stop (cancelled ones not counted).
  std::size_t Len() const;

 private:
  struct Entry {
    id::ActorID caller;
    std::vector<Target> targets;
    bool cancelled = false;
  };
  using Table = std::unordered_map<id::CorID, Entry>;

  // The registrations of one part of the correlation ids.
  struct Part {
    Table calls;
    // Nodes of ended registrations, emptied, for the next ones: every call
    // opens and ends a registration, and a node (and a list of targets)
    // allocated and freed for each call cost more than keeping a few.
    std::vector<Table::node_type> spare;
    // The size of `calls`, readable without the lock, so that ending a
    // call whose registration is gone already (its handler's run ended it)
    // takes no lock. Written under the part's lock.
    std::atomic<std::size_t> size{0};
  };
  static constexpr std::size_t kParts = 8;
  using Parts = concurrency::Stripes<Part, kParts>;

  // Opens the registration of `cor` for `caller`, in a spare node when
  // there is one; `cor` must not be registered. REQUIRES: the lock of
  // `part`, the part of `cor`.
  static Table::iterator InsertLocked(Part& part, id::CorID cor, const id::ActorID& caller, bool cancelled);
  // Ends the registration at `it`, keeping its node (and the room of its
  // list of targets) for a later call. REQUIRES: the lock of `part`.
  static void EraseLocked(Part& part, Table::iterator it);
  // True (and forgets it) when a cancel of `cor` from `caller` came before
  // the call was registered. Takes early_mu_; REQUIRES: the lock of the
  // part of `cor`, so that the cancel and the call's registration do not
  // pass each other.
  bool TakeEarlyCancel(id::CorID cor, const id::ActorID& caller);

  Parts parts_;
  mutable concurrency::SmallMutex early_mu_;
  // Cancels that found no call, oldest first; guarded by early_mu_. A
  // vector (at most kEarlyCancels, and most often empty for the cell's whole
  // life) rather than a deque, which allocates as it is made.
  std::vector<std::pair<id::CorID, id::ActorID>> early_;
  // The size of early_, readable without the lock (MayHold). Written under
  // early_mu_.
  std::atomic<std::size_t> early_count_{0};
};

}  // namespace wendrel::internal::cell

// The reply registry of a cell: one registration per call the actor is
// serving (or holds parked while a restart drains), under the call's
// correlation id, with what stops it: the call's context and, for a
// streaming call, the stream it answers with. A call still queued on a lane
// is not here: its lane finds it (see lane.h), and the serving thread opens
// its registration as it takes the call up, so the registry's lock is taken
// by the threads that serve calls and seldom by those that send them. The caller's cancel frame reaches every target of the call, and the
// cell can stop every call at once when the actor goes idle or is destroyed.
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
// Every operation is safe from any thread; one mutex guards the table.
// Targets are always cancelled outside the lock, so one may unregister
// itself without blocking.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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

  // Opens the registration of `cor` for `caller`, in a spare node when
  // there is one; `cor` must not be registered. REQUIRES: mu_ held.
  Table::iterator InsertLocked(id::CorID cor, const id::ActorID& caller, bool cancelled);
  // Ends the registration at `it`, keeping its node (and the room of its
  // list of targets) for a later call. REQUIRES: mu_ held.
  void EraseLocked(Table::iterator it);
  // True (and forgets it) when a cancel of `cor` from `caller` came before
  // the call was registered. REQUIRES: mu_ held.
  bool TakeEarlyCancelLocked(id::CorID cor, const id::ActorID& caller);

  mutable std::mutex mu_;
  Table calls_;  // guarded by mu_
  // Nodes of ended registrations, emptied, for the next ones: every call
  // opens and ends a registration, and a node (and a list of targets)
  // allocated and freed for each call cost more than keeping a few.
  // Guarded by mu_.
  std::vector<Table::node_type> spare_;
  // The size of calls_, readable without the lock, so that ending a call
  // whose registration is gone already (its handler's run ended it) takes
  // no lock. Written under mu_.
  std::atomic<std::size_t> size_{0};
  // Cancels that found no call, oldest first; guarded by mu_.
  std::deque<std::pair<id::CorID, id::ActorID>> early_;
};

}  // namespace wendrel::internal::cell

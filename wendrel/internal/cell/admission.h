// The admission gate of a cell: where arriving calls wait while the actor is
// being replaced.
//
// A restart holds the gate (Hold) before it drains the lanes and opens it
// again (Release) once the new actor has started or the restart gave up.
// While it is held, every call that arrives, stateful or not, is parked here
// instead of admitted, in arrival order, so that a
// stream of calls cannot hold the restart off; Release hands them back,
// oldest first, for the cell to admit as it would have on arrival. A parked
// call stays in the wait-for relation meanwhile: it is a wait node of its
// own, which its sender waits on, and which waits on whatever serves the
// call once it is admitted. A parked
// call whose sender gives up (a cancel, or the end of the sender's context,
// which the cell watches) is taken out at once (TakeParked) and never runs.
//
// Stateless calls admitted while the gate is open are counted until they
// end, so that a restart, once it holds the gate, can wait for the ones
// already running (WaitStateless) knowing that no new one starts: the check
// and the count happen in one atomic step (GatedCount), without the gate's
// lock, which every stateless call took twice before.
//
// Locks: mu_ guards the parked calls and every change of the flag (which
// ParkIfHeld also reads first without it); holding and releasing change the
// stateless count's gate under it too. Under it the on-park hook runs (the
// cell opens the parked call's cancel registration there, so a cancel that
// comes while it waits still reaches it, and makes the call's node); the
// hook must take only leaf locks. Every operation is safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wendrel/actor/envelope.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/concurrency/gated_count.h"
#include "wendrel/internal/cell/lane.h"

namespace wendrel::internal::cell {

class AdmissionGate {
 public:
  struct Parked {
    actor::Envelope env;
    // The held call in the wait-for relation; its sender waits on it.
    std::shared_ptr<concurrency::WaitNode> node;
    // The cell's watch on the end of the sender's context (env.Context);
    // 0 when none.
    concurrency::Signal::CallbackId watch = 0;
  };
  // Picks one parked call.
  using Which = std::function<bool(const actor::Envelope& env)>;
  // Runs under the gate's lock for each call it parks, and gives the node
  // the call is parked as unless it has one already.
  using OnPark = std::function<std::shared_ptr<concurrency::WaitNode>(const actor::Envelope& env)>;

  explicit AdmissionGate(OnPark on_park) : on_park_(std::move(on_park)) {}
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // Parks the call while the gate is held, as `node` (a call parked before)
  // or as the node the on-park hook makes (a plain one without a hook).
  // The node it parked the call as (`env` is then taken); null when the gate
  // is open.
  std::shared_ptr<concurrency::WaitNode> ParkIfHeld(actor::Envelope& env,
                                                    std::shared_ptr<concurrency::WaitNode> node = nullptr);
  // For a stateless call: while the gate is open, counts it as running until
  // StatelessDone (kEntered); kHeld while the gate is held (the call is then
  // to be parked); kClosed once the run is over (the call is to be refused).
  enum class Entry { kEntered, kHeld, kClosed };
  Entry EnterStateless();
  // Ends stateless admission for good, when the cell's run ends: a call
  // counted before still runs (WaitStateless waits for it), none starts
  // after, so nothing runs once the cell says it is done.
  void CloseStateless();
  void StatelessDone() { running_stateless_.Exit(); }
  // Waits until no counted stateless call runs.
  void WaitStateless() const { running_stateless_.WaitIdle(); }

  // Stops admission: calls arriving from now on are parked.
  void Hold();
  // Admits again; the calls parked meanwhile, oldest first.
  std::vector<Parked> Release();
  // Takes out the parked call `which` picks; none when it is not parked (any
  // more).
  std::optional<Parked> TakeParked(const Which& which);
  // The sender's context of the parked call `which` picks; null when none
  // or when it is not parked (any more).
  concurrency::ContextPtr ContextOf(const Which& which) const;
  // Notes the watch on the parked call `which` picks; false when it is not
  // parked any more (the watch is then the caller's to remove).
  bool NoteWatch(const Which& which, concurrency::Signal::CallbackId watch);

 private:
  const OnPark on_park_;
  mutable concurrency::SmallMutex mu_;
  // Written under mu_; ParkIfHeld reads it first without the lock.
  std::atomic<bool> held_{false};
  std::vector<Parked> parked_;  // guarded by mu_
  // Gated by the hold (set and cleared under mu_) and by the end of the run.
  concurrency::GatedCount running_stateless_;
};

}  // namespace wendrel::internal::cell

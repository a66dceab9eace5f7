// Keeps an actor's projection in the projection store up to date.
//
// After each call the actor handled, and on the refresh-projection message,
// the cell asks for a refresh. While somebody watches the actor, the refresh
// reads the actor's declared components (projection::ComponentSource), under
// the actor's own lock and skipping those whose change counter has not
// moved, and publishes a new version of the whole snapshot when any value
// changed; the store then hands watchers only the changed components. An
// actor nobody watches costs one look-up per call and publishes nothing.
// When every watcher names the components it reads, only those are read,
// kept and published (the snapshot marked Partial); a watcher of every
// component then gets every one read afresh and published at once.
//
// One ProjectionRefresh serves one cell. Refreshes may be asked for from
// several tasks at once (stateful and stateless calls). Neither the actor's
// component functions nor the store run under the refresh's lock: a refresh
// reads on a copy of the component set (which shares the last values rather
// than copying them), installs it only if no other
// refresh (or a new actor) came first, and the snapshots it makes are handed
// to the store one at a time in version order by whichever refresh finds
// nobody publishing, so versions reach the store strictly increasing. A
// fault while reading or publishing is logged and reported by the refresh;
// it never reaches the task that asked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wendrel/actor/actor.h"
#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/projection/component_source.h"
#include "wendrel/projection/component_set.h"
#include "wendrel/projection/update.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

// Logged (with "actorID", "panic" and "stack") when a refresh faults.
inline constexpr std::string_view kLogProjectionPanic = "wendrel/cell: projection panic recovered";

struct RefreshResult {
  std::uint64_t Version = 0;              // of the last published snapshot; 0 before the first
  bool Published = false;                 // this refresh published a new version
  std::optional<zarvo::base::Error> Err;  // a read failure or "projection panic: %v"
};

class ProjectionRefresh final : public ProjectionHooks {
 public:
  // Takes the components of the cell's new actor, when it declares any.
  void ActorStarted(Cell& cell) override;
  void Refresh(Cell& cell) override;
  // Forgets the actor, its components and what was published of it: the
  // next actor's first publish is version 1 again.
  void Reset(Cell& cell) override;

  // Publishes the actor's components when they changed and someone watches
  // the actor. A failed read publishes nothing and changes nothing.
  RefreshResult ApplyProjectionIfObserved(Cell& cell);

  std::uint64_t Version() const;
  // The components of the current actor, in declaration order; none before
  // its start or when it declares none.
  std::vector<projection::ComponentInfo> Components() const;
  // A count that moves on whenever the components are replaced (a start or
  // a reset), in the same step.
  std::uint64_t Generation() const;

 private:
  // Hands the waiting snapshots to the store in order, unless another
  // refresh is doing so already.
  void PublishPending(Cell& cell);

  // Guards everything below. Held only to copy or swap these fields: never
  // while the actor's functions, the store or a logger run.
  mutable concurrency::SmallMutex mu_;
  actor::ActorPtr actor_;  // keeps the source's functions valid
  projection::ComponentSource* source_ = nullptr;
  projection::ComponentSet set_;
  std::uint64_t version_ = 0;     // of the last snapshot made
  std::uint64_t generation_ = 0;  // moves on whenever set_ is replaced
  // The store's count of trims of this actor's snapshot as of set_: when it
  // moved, the store no longer holds all that set_ holds.
  std::uint64_t trims_seen_ = 0;
  // The store may hold only part of the actor's components (a narrowed
  // publish, or a trim).
  bool partial_ = false;
  // Made, not yet handed to the store, oldest first: rarely more than one,
  // and a vector costs nothing until the first (a deque allocates as it is
  // made, for every cell).
  std::vector<projection::Snapshot> to_publish_;
  bool publishing_ = false;  // a refresh is handing them over
};

}  // namespace wendrel::internal::cell

// Keeps an actor's projection in the projection store up to date.
//
// After each call the actor handled, and on the refresh-projection message,
// the cell asks for a refresh. While somebody watches the actor, the refresh
// reads the actor's declared components (projection::ComponentSource), under
// the actor's own lock and skipping those whose change counter has not
// moved, and publishes a new version of the whole snapshot when any value
// changed; the store then hands watchers only the changed components. An
// actor nobody watches costs one look-up per call and publishes nothing.
//
// One ProjectionRefresh serves one cell. Refreshes may be asked for from
// several tasks at once (stateful and stateless calls); they run one at a
// time, so versions reach the store strictly increasing. A fault while
// reading or publishing is logged and reported by the refresh; it never
// reaches the task that asked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wendrel/actor/actor.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/projection/component_source.h"
#include "wendrel/projection/component_set.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

// Logged (with "actorID", "panic" and "stack") when a refresh faults.
inline constexpr std::string_view kLogProjectionPanic = "wendrel/cell: projection panic recovered";

struct RefreshResult {
  std::uint64_t Version = 0;  // of the last published snapshot; 0 before the first
  bool Published = false;     // this refresh published a new version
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

 private:
  mutable std::mutex mu_;  // serialises refreshes; guards everything below
  actor::ActorPtr actor_;  // keeps the source's functions valid
  projection::ComponentSource* source_ = nullptr;
  projection::ComponentSet set_;
  std::uint64_t version_ = 0;
  struct Fault {
    std::string what;
    std::string stack;
  };
  std::optional<Fault> panic_;  // a fault seen while reading, this refresh
};

}  // namespace wendrel::internal::cell

// What the projection store holds and hands out: an actor's snapshot of
// component views with its version, and the updates a watcher receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/id/actor_id.h"
#include "wendrel/projection/view.h"

namespace wendrel::projection {

// The kind of an update: one of the three texts below.
using UpdateKind = std::string;

// A change: Delta holds the components that changed or appeared.
inline constexpr std::string_view kUpdateDelta = "delta";
// The whole current snapshot, the first update of a watch.
inline constexpr std::string_view kUpdateFullSnapshot = "full_snapshot";
// The watcher's version has left the delta window; a full snapshot follows.
inline constexpr std::string_view kUpdateGapTooLarge = "gap_too_large";

struct Snapshot {
  id::ActorID ActorID;
  ComponentViews Fields;  // by component name
  // Chosen by the publisher; the store neither assigns nor checks versions.
  std::uint64_t Version = 0;
  // True when Fields holds only the components that the actor's watchers
  // named (WithComponents): the actor may have others, which nobody keeps
  // fresh, so a reader missing one must ask the actor for a refresh rather
  // than take it as absent.
  bool Partial = false;
};

// Which components the watchers of an actor read: every one, or only those
// named. A refresh need read and publish no other.
struct Interest {
  bool all = true;
  std::vector<std::string> components;  // sorted, without repeats; only when !all

  bool Covers(std::string_view component) const;
  friend bool operator==(const Interest&, const Interest&) = default;
};

struct Update {
  UpdateKind Kind;
  // Version of the snapshot, or for a delta the version after the change.
  std::uint64_t Version = 0;
  // For a delta the version of the snapshot the change applies to; else 0.
  std::uint64_t PrevVersion = 0;
  // The whole current snapshot ("full_snapshot", "gap_too_large"); else empty.
  projection::Snapshot Snapshot;
  // The changed or new components ("delta"); else empty. A component that
  // disappeared is never reported.
  ComponentViews Delta;
};

}  // namespace wendrel::projection

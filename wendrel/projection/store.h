// The projection store: for every actor the latest published snapshot of its
// component views, a window of its recent deltas, and the watchers that follow
// it.
//
// Publishers (cells, plan nodes) never wait for a watcher. A publish replaces
// the actor's snapshot; unless its version is 0 it also records the delta
// (the components whose views changed or appeared) in the window and offers
// it to every watcher without waiting. Each watcher queues at most 16
// updates; an update that finds the queue full is lost without notice, and
// the watcher notices it by a delta whose PrevVersion is not the last version
// it saw. A watcher that must stay exact re-watches with WithSinceVersion.
//
// A watcher may ask for batching (WithBatchTimeout): the deltas published
// within the timeout after the first one reach it as one delta spanning the
// whole batch (PrevVersion of the first, Version and views of the latest).
//
// A watcher may name the components it reads (WithComponents). Publishers
// ask the store what the watchers of an actor read (Observe) and need
// publish nothing else; while every watcher of an actor names its
// components, the store keeps no other component of it either: it trims
// them from the snapshot as soon as the watchers change, since nobody keeps
// them fresh any longer, and marks the snapshot Partial. A snapshot stays
// as it is once the actor has no watcher at all.
//
// Everything handed out is a copy, or (GetShared) shared and immutable:
// nothing a reader holds changes later.
// Lock order: store lock, then a window's or a watcher's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/event.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/projection/delta_window.h"
#include "wendrel/projection/update.h"
#include "wendrel/projection/view.h"
#include "zarvo/base/error.h"

namespace wendrel::projection {

// Queue size of every watcher.
inline constexpr std::size_t kWatchBuffer = 16;

// The end of a watch, as every reply stream ends.
using zarvo::base::kEOF;

// How a watch starts and delivers.
struct WatchConfig {
  std::uint64_t since_version = 0;
  concurrency::Duration batch_timeout{0};  // 0 or less: every delta at once
  bool has_since_set = false;
  // The components the watcher reads (snapshot keys); none: all of them.
  std::optional<std::vector<std::string>> components;
};

// Modifies a WatchConfig; options apply in the order given.
using WatchOption = std::function<void(WatchConfig&)>;

// Start from the version a watcher saw last: the first updates are the deltas
// after it, or "gap_too_large" and "full_snapshot" when the window no longer
// holds them (or holds more than a watcher's queue takes). 0 means no since
// version: the first update is the full snapshot.
WatchOption WithSinceVersion(std::uint64_t version);
// Merge the deltas published within `timeout` after the first one into one.
WatchOption WithBatchTimeout(concurrency::Duration timeout);
// The watcher reads only these components (snapshot keys, as "turnState"):
// its first snapshot holds only them, and the actor need not keep others
// fresh for it. Its deltas may still carry components other watchers read.
WatchOption WithComponents(std::vector<std::string> components);

// A live feed of one actor's updates. Recv waits for the next one and fails
// with kEOF once the watch has ended (Close, Delete of the actor, Close of the
// store).
using UpdateSubscription = actor::Subscription<Update>;

// What the rest of the system reads.
class Store {
 public:
  virtual ~Store();
  // A copy of the actor's snapshot, when it has at least one component.
  virtual std::optional<Snapshot> Get(const id::ActorID& actor) = 0;
  // A copy of one component's view, when the snapshot has it.
  virtual std::optional<ViewProjection> GetField(const id::ActorID& actor, std::string_view component) = 0;
  // The actor's snapshot as the store holds it, shared instead of copied;
  // null when it has no component. It never changes: a publish replaces it
  // with a new object, so a reader that finds the same pointer again knows
  // that nothing was published meanwhile.
  virtual std::shared_ptr<const Snapshot> GetShared(const id::ActorID& actor) = 0;
  // True when the actor's snapshot has at least one component.
  virtual bool Has(const id::ActorID& actor) = 0;
  // True when the actor has at least one watcher.
  virtual bool HasSubscribers(const id::ActorID& actor) = 0;
  // Starts watching the actor. When it has a snapshot with components, the
  // first update is a "full_snapshot" of it (or what WithSinceVersion asks
  // for); every publish after it follows as a "delta". Never fails.
  virtual zarvo::base::Result<std::shared_ptr<UpdateSubscription>> Watch(
      const id::ActorID& actor, const std::vector<WatchOption>& options = {}) = 0;
};

class StoreImpl final : public Store {
 public:
  // New actors get delta windows of `delta_cap` updates (<= 0:
  // kDefaultDeltaCap). Batch timers run on `clock`.
  explicit StoreImpl(int delta_cap = kDefaultDeltaCap, concurrency::Clock& clock = concurrency::RealClock());
  // Closes every watcher, so blocked readers wake up.
  ~StoreImpl() override;
  StoreImpl(const StoreImpl&) = delete;
  StoreImpl& operator=(const StoreImpl&) = delete;

  std::optional<Snapshot> Get(const id::ActorID& actor) override;
  std::optional<ViewProjection> GetField(const id::ActorID& actor, std::string_view component) override;
  std::shared_ptr<const Snapshot> GetShared(const id::ActorID& actor) override;
  bool Has(const id::ActorID& actor) override;
  bool HasSubscribers(const id::ActorID& actor) override;
  zarvo::base::Result<std::shared_ptr<UpdateSubscription>> Watch(const id::ActorID& actor,
                                                                 const std::vector<WatchOption>& options = {}) override;

  // Replaces the actor's snapshot with `snapshot` (its ActorID, views,
  // Version and Partial are kept as given). Unless the version is 0, records the delta
  // against the previous snapshot (PrevVersion = the previous version; a
  // delta is recorded even when nothing changed) and delivers it to every
  // watcher in watch order. Never waits for a watcher.
  void Publish(const id::ActorID& actor, Snapshot snapshot);
  // What the actor's watchers read, and how many times the store has trimmed
  // the actor's snapshot to what they read (a publisher that counted fewer
  // trims must publish again whatever it takes the store to hold); none
  // when nobody watches the actor.
  struct Observation {
    Interest interest;
    std::uint64_t trims = 0;
  };
  std::optional<Observation> Observe(const id::ActorID& actor);
  // True when the actor's snapshot holds only what its watchers named, so
  // that a component missing from it may still exist.
  bool Partial(const id::ActorID& actor);

  // Forgets the actor (snapshot, window, watchers) and ends its watches. A
  // later publish starts afresh.
  void Delete(const id::ActorID& actor);
  // Ends every watch (once). Snapshots and windows stay, and the store stays
  // usable.
  void Close();
  // Lets go of the deltas every actor's window holds (DeltaWindow::Clear),
  // once the program rests: between busy spells nobody replays them, and a
  // watcher that comes back later is sent the snapshot instead.
  void ReleaseDeltas();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace wendrel::projection

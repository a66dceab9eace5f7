// The topology provider: the process's one live description of its own
// actor system, offered to every actor as the resource "topology".
//
// It keeps two views current while actors start and stop and while a few
// services change their projected state:
//   - the actor list (Snapshot), which services read to find callables and
//     actors by type;
//   - the unified graph the page draws, numbered in epochs. Every change of
//     the graph advances the epoch by one and is recorded as a patch; the
//     provider keeps the newest 500 patches and up to 5 full snapshots (one
//     every 200 epochs, at epochs 1, 201, 401, ...), so that a client that
//     holds the graph of any epoch can catch up (Sync), and it tells epoch
//     listeners about each new epoch with its patch.
//
// Change signals come from the actor tree's change hook (MarkDirty: actors
// came or went) and from the projection watchers (MarkStateDirty: an actor's
// projected state changed, the actors are the same); while push is on, each
// one rebuilds the graph at once on the signalling task, or, once
// CoalescePushes is set, on a timer job a short while later, one rebuild for
// every signal of that while. A state signal, the
// one every agent turn gives, rebuilds the graph from the actor list the
// graph was last built from, so that it costs the graph's assembly and not
// a walk of the tree and an export of the whole manifest. Signals that arrive while
// a pushed rebuild runs are coalesced: they return at once and the task that
// rebuilds builds again for them. A read (UnifiedGraph, Sync) that finds a
// change pending rebuilds itself, waiting for a rebuild already running.
//
// Nothing is persisted: every process starts at epoch 0 with no history.
//
// The actor list is shared: Snapshot copies it, SharedSnapshot hands out
// the one list every reader of the same version holds. Readers that find
// the list current compare the exported manifest with the one it was built
// from; readers that arrive together share one comparison instead of
// exporting the manifest each. A graph rebuild after a change of the actors
// takes the list a reader built since that change instead of walking the
// tree again, and readers take the list a graph rebuild read.
//
// Locks: `rebuild_mu_` lets one graph rebuild run at a time and is held
// while the epoch listeners run; inside it the rebuild takes `mu_` (read,
// then write), never nested. `mu_` guards the views, the history and the
// listener lists. `check_mu_` lets one manifest comparison run at a time;
// nothing else is taken while it is held. Listeners are called with `mu_` released; an epoch
// listener must not call UnifiedGraph, Sync or EnablePush.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "pkg/runtime/topology/patch_history.h"
#include "pkg/runtime/topology/shared_graph.h"
#include "pkg/topology/actor_node.h"
#include "pkg/topology/provider.h"

namespace wendrel::app {
class App;
}  // namespace wendrel::app
namespace wendrel::concurrency {
class Clock;
}  // namespace wendrel::concurrency

namespace quillnest::topology {

// History bounds.
inline constexpr std::size_t kMaxPatches = 500;
inline constexpr std::size_t kMaxSnapshots = 5;
inline constexpr std::int32_t kSnapshotEvery = 200;

// How many times the last pushed rebuild's time a coalesced push waits (see
// CoalescePushes): a rebuild walks every actor, so during a burst of spawns
// a thousand agents' graph would otherwise take a fifth of a core away from
// the spawns themselves.
inline constexpr int kPushWaitPerRebuild = 16;

// Where the provider reads the system from: the application container
// (AppSource, app_source.h) or a test's stand-in. Called from any task, also
// concurrently (Snapshot builds the actor list beside a graph rebuild).
class GraphSource {
 public:
  virtual ~GraphSource();
  // The actor list, built afresh.
  virtual std::vector<ActorNode> ActorList() = 0;
  // True when the exported manifest differs from the one the last actor list
  // was built from; false also when it cannot be exported.
  virtual bool ManifestChanged() = 0;
  // The graph of `actors`, with `previous` (the current graph) supplying
  // statuses, labels and details that projections no longer set; a node
  // that did not change may be the previous node object. Keeps the
  // projection subscriptions in step with `actors`. Called under the
  // provider's rebuild lock only.
  virtual SharedGraph BuildGraph(const std::vector<ActorNode>& actors, const SharedGraph& previous) = 0;
  // Makes the subscriptions to the services' projections that are missing.
  virtual void EnsureServiceSubscriptions() = 0;
  // Closes every subscription; their watcher tasks end.
  virtual void Close() = 0;
  // The container the source reads, or null.
  virtual std::shared_ptr<wendrel::app::App> App() const = 0;
  // A number that moves whenever the live actors' types (their callables,
  // components and events) may have changed, and stays put while only
  // instances of types already live come and go; none when the source
  // cannot tell.
  virtual std::optional<std::uint64_t> TypesGeneration() { return std::nullopt; }
};

class Provider final : public TopologyProvider {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // `now` stamps the patches (local time); the system clock when empty.
  explicit Provider(Now now = {});
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Sets what the provider reads; the first call wins. Until then Snapshot
  // is empty, UnifiedGraph empty and Sync answers from epoch 0.
  void SetSource(std::shared_ptr<GraphSource> source);
  // The change signal: marks both views out of date, calls the change
  // listeners and, with push on, rebuilds the graph on the calling task
  // (or leaves that to the task already rebuilding).
  void MarkDirty();
  // The change signal of projected state alone: as MarkDirty, but the actor
  // list is taken as it is.
  void MarkStateDirty();
  // Closes the projection subscriptions and ends push: a pushed rebuild
  // under way is waited for and an armed one never runs. The listeners stay.
  void Close();

  // From now on a pushed rebuild waits on `clock`'s timer instead of running
  // on the signalling task: the first signal arms it, the signals until it
  // fires ride along, so a burst of spawns costs one rebuild rather than one
  // each. The wait is `min_delay`, or kPushWaitPerRebuild times what the
  // last pushed rebuild took when that is longer (at most `max_delay`), so
  // that rebuilding a large graph during a burst takes a small share of
  // the time. Reads
  // (UnifiedGraph, Sync) still rebuild at once when a change is pending.
  // Set it once, before EnablePush; without it every signal rebuilds at
  // once, as before.
  void CoalescePushes(wendrel::concurrency::Clock& clock, std::chrono::milliseconds min_delay,
                      std::chrono::milliseconds max_delay);
  // The container of the source, or null.
  std::shared_ptr<wendrel::app::App> App() const;

  std::int32_t CurrentEpoch() const override;
  void EnablePush() override;
  std::vector<domain::TopologyHistoryEntry> HistoryEntries() const override;
  void OnChange(std::function<void()> listener) override;
  void OnEpochChange(EpochListener listener) override;
  std::vector<ActorNode> Snapshot() override;
  std::shared_ptr<const std::vector<ActorNode>> SharedSnapshot() override;
  // Kept while the source's TypesGeneration stays put: a spawn of one more
  // agent rebuilds neither the actor list nor the map for it.
  std::shared_ptr<const std::map<std::string, domain::CallableInterface>> SharedCallables() override;
  domain::TopologySyncResp Sync(std::int32_t client_epoch) override;
  domain::UnifiedGraph UnifiedGraph() override;

  // Epochs of the retained snapshots, oldest first (for tests and
  // diagnostics).
  std::vector<std::int32_t> SnapshotEpochs() const;

 private:
  struct SnapshotEntry {
    std::int32_t epoch = 0;
    KeptGraph graph;  // the graph with the snapshot's Version
  };

  using ActorListPtr = std::shared_ptr<const std::vector<ActorNode>>;

  struct PushTimer;

  // Turns push off, waits for a coalesced rebuild under way and disarms the
  // timer.
  void StopPushes();

  std::shared_ptr<GraphSource> Source() const;
  // The rebuild a change signal asks for while push is on.
  void PushRebuild();
  // Arms the coalescing timer unless it is armed already.
  void SchedulePush(const std::shared_ptr<PushTimer>& timer);
  // Rebuilds the graph when a change is pending; false when nothing was
  // pending.
  bool RebuildGraph(GraphSource& source);
  // Marks both views out of date when the manifest changed since the list
  // was built; one comparison for the callers that wait together.
  void CheckManifest(GraphSource& source);
  // "2026-12-18T09:30:00+01:00" ("Z" for a zero offset).
  std::string Timestamp() const;
  // Appends `patch` (epoch already advanced) and trims the history.
  // REQUIRES: mu_ held for writing.
  void RecordLocked(const SharedPatch& patch, const SharedGraph& graph);

  const Now now_;

  // One flag per view, so that a Snapshot that rebuilt the actor list does
  // not hide a pending change from the graph. Both are set by every change
  // signal (and at creation); each is cleared as its rebuild begins to read,
  // so a change that lands during a rebuild is seen by the next one.
  std::atomic<bool> list_dirty_{true};
  std::atomic<bool> graph_dirty_{true};
  // Set by the signals that change the actors; the graph rebuild then reads
  // the list afresh instead of taking the one it built from last.
  std::atomic<bool> graph_list_dirty_{true};
  // Moves on with every signal that the actors changed (MarkDirty, a
  // changed manifest), before the flags are set; a list built after reading
  // it covers every change it counts.
  std::atomic<std::uint64_t> actor_changes_{0};
  std::atomic<bool> push_enabled_{false};
  std::atomic<bool> pushing_{false};  // a signalling task is rebuilding for every signal (PushRebuild)
  // Set once by CoalescePushes; read by every signal. Owns what a timer job
  // needs, so that a job firing after the provider is gone does nothing.
  std::shared_ptr<PushTimer> push_timer_;  // guarded by mu_

  std::mutex rebuild_mu_;      // one graph rebuild at a time; held through the epoch listeners
  ActorListPtr graph_actors_;  // guarded by rebuild_mu_: the list the current graph was built from

  std::mutex check_mu_;  // one manifest comparison at a time
  // Comparisons begun; written with check_mu_ held, read without it.
  std::atomic<std::uint64_t> checks_begun_{0};

  mutable std::shared_mutex mu_;
  std::shared_ptr<GraphSource> source_;                                     // guarded by mu_; set once
  ActorListPtr cached_ = std::make_shared<const std::vector<ActorNode>>();  // guarded by mu_; never null
  // The count of actor changes (actor_changes_) read before cached_ was
  // built; none before the first list.
  std::optional<std::uint64_t> cached_changes_;  // guarded by mu_
  std::int32_t current_epoch_ = 0;               // guarded by mu_
  // Guarded by mu_, and written only with rebuild_mu_ held too, so that the
  // rebuild reads it under rebuild_mu_ alone. Its nodes are immutable and
  // shared with the next graph; the history and the snapshots keep their
  // parts (patch_history.h).
  SharedGraph current_graph_;
  std::deque<SnapshotEntry> snapshots_;           // guarded by mu_; oldest first
  PatchHistory patches_;                          // guarded by mu_
  std::vector<std::function<void()>> on_change_;  // guarded by mu_
  std::vector<EpochListener> on_epoch_change_;    // guarded by mu_

  // The callables of the types live at callables_generation_.
  std::mutex callables_mu_;
  std::shared_ptr<const std::map<std::string, domain::CallableInterface>> callables_;  // guarded by callables_mu_
  std::optional<std::uint64_t> callables_generation_;                                  // guarded by callables_mu_
};

}  // namespace quillnest::topology

// The topology provider: epochs, patches, snapshots and catch-up.
#include "pkg/runtime/topology/provider.h"

#include <malloc.h>

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/runtime/topology/graph_diff.h"
#include "wendrel/concurrency/clock.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {

namespace {

// A graph of at least this many nodes is large enough that the rebuild's
// freed memory is worth handing back.
constexpr std::size_t kTrimAfterNodes = 100;

// Hands the heap pages that are wholly free back to the system. A rebuild
// after a change of the actors frees the previous actor list and the
// working copies of every node's fields (the nodes themselves are mostly
// handed on). The allocator keeps such pages for reuse, scattered between
// live blocks; handing them back keeps 300 idle agents some 15 MB smaller
// and costs no measurable time per spawn.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace

GraphSource::~GraphSource() = default;

// What the coalescing timer's job reaches of its provider. The job holds
// `run_mu` while it rebuilds and the provider's destructor takes it to
// clear `owner`, so the provider never goes while a job rebuilds for it.
// Arming takes only `timer_mu`: a signal given inside a rebuild (an epoch
// listener's) arms the next wait without waiting for the job it runs in.
struct Provider::PushTimer {
  wendrel::concurrency::Clock* clock = nullptr;
  std::chrono::milliseconds min_delay{0};
  std::chrono::milliseconds max_delay{0};
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> delay_us{0};  // the next wait

  std::mutex run_mu;
  Provider* owner = nullptr;  // guarded by run_mu; null once the provider is gone

  std::mutex timer_mu;
  wendrel::concurrency::Timer timer;  // guarded by timer_mu: the last one armed
};

Provider::Provider(Now now) : now_(std::move(now)) {}

Provider::~Provider() { StopPushes(); }

void Provider::StopPushes() {
  push_enabled_.store(false);
  std::shared_ptr<PushTimer> timer;
  {
    std::shared_lock lk(mu_);
    timer = push_timer_;
  }
  if (!timer) return;
  {
    // Waits for a rebuild under way; one armed later finds no owner.
    std::lock_guard lk(timer->run_mu);
    timer->owner = nullptr;
  }
  std::lock_guard lk(timer->timer_mu);
  (void)timer->timer.Stop();
}

void Provider::CoalescePushes(wendrel::concurrency::Clock& clock, std::chrono::milliseconds min_delay,
                              std::chrono::milliseconds max_delay) {
  auto timer = std::make_shared<PushTimer>();
  timer->clock = &clock;
  timer->min_delay = min_delay;
  timer->max_delay = std::max(min_delay, max_delay);
  timer->delay_us.store(std::chrono::duration_cast<std::chrono::microseconds>(min_delay).count());
  timer->owner = this;
  std::unique_lock lk(mu_);
  if (!push_timer_) push_timer_ = std::move(timer);
}

void Provider::SetSource(std::shared_ptr<GraphSource> source) {
  std::unique_lock lk(mu_);
  if (!source_) source_ = std::move(source);
}

std::shared_ptr<GraphSource> Provider::Source() const {
  std::shared_lock lk(mu_);
  return source_;
}

std::shared_ptr<wendrel::app::App> Provider::App() const {
  std::shared_ptr<GraphSource> source = Source();
  return source ? source->App() : nullptr;
}

void Provider::MarkDirty() {
  actor_changes_.fetch_add(1);
  list_dirty_.store(true);
  graph_list_dirty_.store(true);
  MarkStateDirty();
}

void Provider::MarkStateDirty() {
  graph_dirty_.store(true);
  std::vector<std::function<void()>> listeners;
  {
    std::shared_lock lk(mu_);
    listeners = on_change_;
  }
  for (const auto& listener : listeners) listener();
  if (!push_enabled_.load()) return;
  std::shared_ptr<PushTimer> timer;
  {
    std::shared_lock lk(mu_);
    timer = push_timer_;
  }
  if (timer) {
    SchedulePush(timer);
  } else {
    PushRebuild();
  }
}

void Provider::SchedulePush(const std::shared_ptr<PushTimer>& timer) {
  if (timer->armed.exchange(true)) return;
  const std::chrono::microseconds delay(timer->delay_us.load());
  std::weak_ptr<PushTimer> weak = timer;
  std::lock_guard lk(timer->timer_mu);
  timer->timer = timer->clock->AfterFunc(delay, [weak] {
    std::shared_ptr<PushTimer> t = weak.lock();
    if (!t) return;
    std::lock_guard run(t->run_mu);
    if (t->owner == nullptr) return;
    // Signals from here on arm the next wait: what this rebuild reads may
    // already miss them.
    t->armed.store(false);
    const auto begin = std::chrono::steady_clock::now();
    t->owner->PushRebuild();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    const std::int64_t next = std::clamp<std::int64_t>(
        kPushWaitPerRebuild * took.count(), std::chrono::duration_cast<std::chrono::microseconds>(t->min_delay).count(),
        std::chrono::duration_cast<std::chrono::microseconds>(t->max_delay).count());
    t->delay_us.store(next);
  });
}

void Provider::PushRebuild() {
  // One signalling task rebuilds at a time; the others leave their change to
  // it and return, instead of queueing on rebuild_mu_ (a burst of spawns
  // would hold one runner thread each there). The rebuilder looks at the
  // flag again once it has stepped down: a change marked after its last
  // rebuild began is either seen here or taken by the task that marked it.
  if (pushing_.exchange(true)) return;
  std::shared_ptr<GraphSource> source = Source();
  do {
    if (source) (void)RebuildGraph(*source);
    pushing_.store(false);
  } while (graph_dirty_.load() && !pushing_.exchange(true));
}

void Provider::Close() {
  // No rebuild may outlive the container it reads: the timer's job would
  // otherwise run on after the program stopped.
  StopPushes();
  if (std::shared_ptr<GraphSource> source = Source()) source->Close();
}

std::int32_t Provider::CurrentEpoch() const {
  std::shared_lock lk(mu_);
  return current_epoch_;
}

void Provider::EnablePush() {
  push_enabled_.store(true);
  std::shared_ptr<GraphSource> source = Source();
  if (!source) return;
  source->EnsureServiceSubscriptions();
  (void)RebuildGraph(*source);
}

std::vector<domain::TopologyHistoryEntry> Provider::HistoryEntries() const {
  std::shared_lock lk(mu_);
  return patches_.Entries();
}

void Provider::OnChange(std::function<void()> listener) {
  std::unique_lock lk(mu_);
  on_change_.push_back(std::move(listener));
}

void Provider::OnEpochChange(EpochListener listener) {
  std::unique_lock lk(mu_);
  on_epoch_change_.push_back(std::move(listener));
}

std::vector<ActorNode> Provider::Snapshot() { return *SharedSnapshot(); }

std::shared_ptr<const std::vector<ActorNode>> Provider::SharedSnapshot() {
  std::shared_ptr<GraphSource> source = Source();
  if (!source) return std::make_shared<const std::vector<ActorNode>>();
  // Callables, components or events registered since the last build change
  // the manifest without a change signal.
  if (!list_dirty_.load()) CheckManifest(*source);
  if (list_dirty_.exchange(false)) {
    // Read before the list: the list covers at least the changes counted.
    const std::uint64_t changes = actor_changes_.load();
    auto actors = std::make_shared<const std::vector<ActorNode>>(source->ActorList());
    std::unique_lock lk(mu_);
    if (!cached_changes_ || changes >= *cached_changes_) {
      cached_ = actors;
      cached_changes_ = changes;
    }
    return actors;
  }
  std::shared_lock lk(mu_);
  return cached_;
}

std::shared_ptr<const std::map<std::string, domain::CallableInterface>> Provider::SharedCallables() {
  std::shared_ptr<GraphSource> source = Source();
  // Read before the list the map is built from: the map covers at least
  // the types this generation counts.
  const std::optional<std::uint64_t> generation = source ? source->TypesGeneration() : std::nullopt;
  if (generation) {
    std::lock_guard lk(callables_mu_);
    if (callables_ && callables_generation_ == generation) return callables_;
  }
  std::shared_ptr<const std::map<std::string, domain::CallableInterface>> built = TopologyProvider::SharedCallables();
  if (generation) {
    std::lock_guard lk(callables_mu_);
    if (!callables_generation_ || *generation >= *callables_generation_) {
      callables_ = built;
      callables_generation_ = generation;
    }
  }
  return built;
}

void Provider::CheckManifest(GraphSource& source) {
  // A comparison that began after this caller arrived has seen every
  // registration made before it: the caller takes its outcome instead of
  // exporting the manifest again. Under the lock, every comparison begun has
  // ended.
  const std::uint64_t arrived = checks_begun_.load();
  std::lock_guard lk(check_mu_);
  if (checks_begun_.load() != arrived) return;
  checks_begun_.fetch_add(1);
  if (source.ManifestChanged()) {
    actor_changes_.fetch_add(1);
    list_dirty_.store(true);
    graph_list_dirty_.store(true);
    graph_dirty_.store(true);
  }
}

domain::UnifiedGraph Provider::UnifiedGraph() {
  if (std::shared_ptr<GraphSource> source = Source()) (void)RebuildGraph(*source);
  SharedGraph graph;
  {
    std::shared_lock lk(mu_);
    graph = current_graph_;
  }
  // Made whole outside the lock: the nodes never change.
  return WholeGraph(graph);
}

bool Provider::RebuildGraph(GraphSource& source) {
  if (!graph_dirty_.load()) return false;
  std::lock_guard rebuild(rebuild_mu_);
  // A rebuild that ran while this one waited may have consumed the change.
  if (!graph_dirty_.exchange(false)) return false;
  // Only a change of the actors makes the list be read again; the graph of
  // a state change is built from the list of the last build.
  const bool new_list = graph_list_dirty_.exchange(false) || !graph_actors_;
  std::uint64_t list_changes = 0;
  if (new_list) {
    // A list a reader built since the last change of the actors is the one
    // a walk would give now: a spawn's readers and its graph share one.
    list_changes = actor_changes_.load();
    ActorListPtr fresh;
    {
      std::shared_lock lk(mu_);
      if (cached_changes_ == list_changes) fresh = cached_;
    }
    if (fresh) {
      graph_actors_ = std::move(fresh);
    } else {
      // The readers' flag is cleared here, so the list read for the graph
      // becomes the readers' list at once: a reader finding the flag clear
      // while the graph is built must not be handed the list from before
      // the change.
      list_dirty_.store(false);
      graph_actors_ = std::make_shared<const std::vector<ActorNode>>(source.ActorList());
      std::unique_lock lk(mu_);
      if (!cached_changes_ || list_changes >= *cached_changes_) {
        cached_ = graph_actors_;
        cached_changes_ = list_changes;
      }
    }
  }
  // current_graph_ changes only under rebuild_mu_, which this holds: it is
  // read here without a copy.
  SharedGraph graph = source.BuildGraph(*graph_actors_, current_graph_);

  std::optional<SharedPatch> patch;
  std::vector<EpochListener> listeners;
  {
    std::unique_lock lk(mu_);
    // One pass over the nodes: the diff decides equality too.
    SharedPatch diff = DiffGraphs(current_graph_, graph);
    if (!UnchangedBy(diff, current_graph_, graph)) {
      ++current_epoch_;
      patch = std::move(diff);
      patch->Epoch = current_epoch_;
      patch->Timestamp = Timestamp();
      RecordLocked(*patch, graph);
      current_graph_ = std::move(graph);
      listeners = on_epoch_change_;
    }
  }
  if (patch && !listeners.empty()) {
    const domain::GraphPatch whole = WholePatch(*patch);
    for (const auto& listener : listeners) listener(whole.Epoch, whole);
  }
  // Only a change of the actors frees a whole list; a state change
  // replaces a few nodes.
  if (new_list && graph_actors_->size() >= kTrimAfterNodes) {
    patch.reset();
    ReturnFreedMemory();
  }
  return true;
}

void Provider::RecordLocked(const SharedPatch& patch, const SharedGraph& graph) {
  const std::int32_t epoch = patch.Epoch;
  patches_.Push(patch);
  if (epoch % kSnapshotEvery == 1) {
    SharedGraph snapshot = graph;
    snapshot.Version = UnixSecondsNow();
    snapshots_.push_back({epoch, KeptGraph(snapshot)});
  }
  while (patches_.Size() > kMaxPatches) patches_.PopFront();
  while (snapshots_.size() > kMaxSnapshots) {
    snapshots_.pop_front();
    const std::int32_t oldest = snapshots_.front().epoch;
    while (!patches_.Empty() && patches_.FrontEpoch() < oldest) patches_.PopFront();
  }
}

domain::TopologySyncResp Provider::Sync(std::int32_t client_epoch) {
  if (std::shared_ptr<GraphSource> source = Source()) (void)RebuildGraph(*source);
  std::shared_lock lk(mu_);
  domain::TopologySyncResp resp;
  resp.CurrentEpoch = current_epoch_;
  if (client_epoch == 0) {
    // The snapshot already holds every change; the reduced patches only say
    // which nodes appeared and vanished at which epoch and time.
    resp.Snapshot = WholeGraph(current_graph_);
    resp.Patches = patches_.ReducedAfter(client_epoch);
    return resp;
  }
  if (current_epoch_ == 0 || client_epoch >= current_epoch_) return resp;
  if (patches_.FirstAfter(client_epoch) == client_epoch + 1) {
    resp.Patches = patches_.After(client_epoch);
    return resp;
  }
  // Too far behind (or ahead of an earlier run): a snapshot that the
  // retained patches continue without a gap, the newest such, so that the
  // client replays the fewest patches. The newest snapshot always
  // qualifies while the history holds more patches than the snapshot
  // interval; otherwise the whole current graph is sent.
  for (auto snap = snapshots_.rbegin(); snap != snapshots_.rend(); ++snap) {
    const bool continued =
        snap->epoch == current_epoch_ || (!patches_.Empty() && patches_.FrontEpoch() <= snap->epoch + 1);
    if (!continued) continue;
    resp.Snapshot = snap->graph.Whole();
    resp.Patches = patches_.After(snap->epoch);
    return resp;
  }
  resp.Snapshot = WholeGraph(current_graph_);
  return resp;
}

std::vector<std::int32_t> Provider::SnapshotEpochs() const {
  std::shared_lock lk(mu_);
  std::vector<std::int32_t> epochs;
  for (const SnapshotEntry& s : snapshots_) epochs.push_back(s.epoch);
  return epochs;
}

std::string Provider::Timestamp() const {
  const std::chrono::system_clock::time_point now = now_ ? now_() : std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(date) + "Z";
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", date, offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

}  // namespace quillnest::topology

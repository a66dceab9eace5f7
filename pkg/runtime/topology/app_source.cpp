// The container as the topology's source.
#include "pkg/runtime/topology/app_source.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/panicprobe/safe_go.h"
#include "pkg/runtime/topology/graph_build.h"
#include "pkg/runtime/topology/graph_diff.h"
#include "pkg/runtime/topology/readers.h"
#include "wendrel/app/app.h"

namespace quillnest::topology {

namespace wp = wendrel::projection;

namespace {

// The source whose watcher runs on this thread, if any. Compared only,
// never followed: a watcher that ends up closing its own source (through a
// change signal that drops the last owner) must not wait for itself.
thread_local const void* tls_watching = nullptr;

// A watch of only the components the graph and the inspection documents
// read of an actor, so that the actor need not snapshot, compare and publish
// the rest for the topology's sake.
std::vector<wp::WatchOption> Reading(std::initializer_list<std::string_view> components) {
  return {wp::WithComponents(std::vector<std::string>(components.begin(), components.end()))};
}

}  // namespace

AppSource::AppSource(std::weak_ptr<wendrel::app::App> app, std::function<void()> mark_dirty,
                     std::function<void()> mark_state_dirty)
    : app_(std::move(app)),
      mark_dirty_(std::move(mark_dirty)),
      mark_state_dirty_(mark_state_dirty ? std::move(mark_state_dirty) : mark_dirty_) {}

AppSource::~AppSource() { Close(); }

std::shared_ptr<wendrel::app::App> AppSource::App() const { return app_.lock(); }

std::vector<ActorNode> AppSource::ActorList() {
  std::shared_ptr<wendrel::app::App> app = app_.lock();
  if (!app) return {};
  std::shared_ptr<wendrel::tree::Tree> tree = app->Tree();
  std::map<std::string, NodeMeta> metas;
  if (tree) {
    tree->Walk([&](const wendrel::actor::RefPtr& ref) {
      const wendrel::id::ActorID id = ref->ID();
      std::string type = app->ActorType(id);
      if (type.empty()) return true;  // its children keep it as parent
      NodeMeta meta{.id = id.String(), .parent_id = {}, .actor_type = std::move(type)};
      if (wendrel::actor::RefPtr parent = tree->Parent(ref); parent && !parent->ID().IsZero()) {
        meta.parent_id = parent->ID().String();
      }
      std::string key = meta.id;
      metas.emplace(std::move(key), std::move(meta));
      return true;
    });
  }
  // The generation is read before the export, so that the export covers at
  // least what it counts; while it stays put the cached groups are what an
  // export would give.
  const std::uint64_t generation = app->ActorTypeManifestGeneration();
  std::optional<ManifestCache::Groups> known = cache_.At(generation);
  if (!known) {
    zarvo::base::Result<wendrel::schema::WendrelManifest> manifest = app->ExportActorTypeManifest();
    if (!manifest) return BuildBasicNodes(metas);
    known = cache_.Ensure(*manifest, generation);
  }
  const ManifestCache::Groups& groups = *known;
  std::vector<ActorNode> nodes = BuildBasicNodes(metas);
  // Every node of a type points into the cache's groups (which stay alive
  // while a node holds them): one list per type, none copied.
  for (ActorNode& node : nodes) {
    if (auto it = groups.callables->find(node.Kind); it != groups.callables->end()) {
      node.Callables = SharedList<domain::CallableInterface>(
          std::shared_ptr<const std::vector<domain::CallableInterface>>(groups.callables, &it->second));
    }
    if (auto it = groups.components->find(node.Kind); it != groups.components->end()) {
      node.Components =
          SharedList<ComponentSlot>(std::shared_ptr<const std::vector<ComponentSlot>>(groups.components, &it->second));
    }
    if (auto it = groups.events->find(node.Kind); it != groups.events->end()) {
      node.Events = SharedList<EventSlot>(std::shared_ptr<const std::vector<EventSlot>>(groups.events, &it->second));
    }
  }
  return nodes;
}

std::optional<std::uint64_t> AppSource::TypesGeneration() {
  std::shared_ptr<wendrel::app::App> app = app_.lock();
  if (!app) return std::nullopt;
  return app->ActorTypeManifestGeneration();
}

bool AppSource::ManifestChanged() {
  std::shared_ptr<wendrel::app::App> app = app_.lock();
  if (!app) return false;
  const std::uint64_t generation = app->ActorTypeManifestGeneration();
  if (cache_.At(generation)) return false;
  zarvo::base::Result<wendrel::schema::WendrelManifest> manifest = app->ExportActorTypeManifest();
  return manifest && cache_.Differs(*manifest, generation);
}

SharedGraph AppSource::BuildGraph(const std::vector<ActorNode>& actors, const SharedGraph& previous) {
  std::shared_ptr<wendrel::app::App> app = app_.lock();
  if (!app) return {};
  EnsureServiceSubscriptions();
  std::shared_ptr<wp::StoreImpl> store = app->Projections();
  GraphInputs inputs{
      .store = store.get(), .cache = &cache_, .workspace_lists = &workspace_lists_, .version = UnixSecondsNow()};
  if (wendrel::actor::RefPtr ws = app->LookupService(kServiceWorkspace)) inputs.workspace = ws->ID();
  if (wendrel::actor::RefPtr ai = app->LookupService(kServiceAimanager)) inputs.aimanager = ai->ID();
  SharedGraph graph = AssembleSharedGraph(actors, previous, inputs);
  SyncSubscriptions(actors);
  return graph;
}

namespace {

using WatchedFeed = std::shared_ptr<wp::UpdateSubscription>;

// One subscription's watcher. It holds no thread while it waits: the
// subscription's ready callback starts one drain job on the runner, which
// takes every queued update (one change signal each) and arms the callback
// again, or reports its end once the feed has ended. At most one drain runs
// at a time, since the callback is armed again only as a drain returns.
class Watcher final : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(WatchedFeed sub, std::function<void()> signal, std::shared_ptr<wendrel::concurrency::WaitGroup> watchers,
          const void* source)
      : sub_(std::move(sub)), signal_(std::move(signal)), watchers_(std::move(watchers)), source_(source) {}

  void Arm() {
    // The callback may run on the publisher's thread: it only starts a job.
    sub_->WhenReady(
        [self = shared_from_this()] { panicprobe::SafeGoBackground("topology.watch", [self] { self->Drain(); }); });
  }

 private:
  void Drain() {
    struct Watching {
      explicit Watching(const void* source) { tls_watching = source; }
      ~Watching() { tls_watching = nullptr; }
    } watching(source_);
    for (;;) {
      zarvo::base::Result<std::optional<wendrel::projection::Update>> next = sub_->TryRecv();
      if (!next) break;
      if (!*next) {
        Arm();
        return;
      }
      if (signal_) signal_();
    }
    // The watcher lets go of the subscription and the signal before it
    // reports its end.
    sub_.reset();
    signal_ = nullptr;
    watchers_->Done();
  }

  WatchedFeed sub_;
  std::function<void()> signal_;
  const std::shared_ptr<wendrel::concurrency::WaitGroup> watchers_;
  const void* const source_;
};

}  // namespace

AppSource::SubscriptionPtr AppSource::WatchLocked(wp::Store& store, const wendrel::id::ActorID& actor,
                                                  const std::vector<wp::WatchOption>& options) {
  if (closed_) return nullptr;
  zarvo::base::Result<SubscriptionPtr> sub = store.Watch(actor, options);
  if (!sub || !*sub) return nullptr;
  // Every update, whatever its kind, is one change signal; the watcher ends
  // when the subscription is closed.
  watchers_->Add(1);
  std::make_shared<Watcher>(*sub, mark_state_dirty_, watchers_, static_cast<const void*>(this))->Arm();
  return *sub;
}

void AppSource::EnsureServiceSubscriptions() {
  std::shared_ptr<wendrel::app::App> app = app_.lock();
  if (!app) return;
  std::shared_ptr<wp::StoreImpl> store = app->Projections();
  if (!store) return;
  wendrel::actor::RefPtr ws = app->LookupService(kServiceWorkspace);
  wendrel::actor::RefPtr ai = app->LookupService(kServiceAimanager);
  std::lock_guard lk(sub_mu_);
  if (!workspace_sub_ && ws) {
    workspace_sub_ = WatchLocked(*store, ws->ID(), Reading({kComponentAgents, kComponentMounts}));
  }
  if (!aimanager_sub_ && ai) aimanager_sub_ = WatchLocked(*store, ai->ID(), Reading({kComponentAggregatorNames}));
}

void AppSource::SyncLocked(wp::Store& store, const std::vector<ActorNode>& actors, std::string_view actor_type,
                           std::map<std::string, SubscriptionPtr>& subs, const std::vector<wp::WatchOption>& options) {
  std::set<std::string> present;
  for (const ActorNode& a : actors) {
    if (a.Kind != actor_type || a.ID.empty()) continue;
    present.insert(a.ID);
    if (subs.contains(a.ID)) continue;
    auto id = ParseActorID(a.ID);
    if (!id) continue;
    if (SubscriptionPtr sub = WatchLocked(store, *id, options)) subs[a.ID] = std::move(sub);
  }
  for (auto it = subs.begin(); it != subs.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = subs.erase(it);
  }
}

void AppSource::SyncSubscriptions(const std::vector<ActorNode>& actors) {
  std::shared_ptr<wendrel::app::App> app = app_.lock();
  if (!app) return;
  std::shared_ptr<wp::StoreImpl> store = app->Projections();
  if (!store) return;
  const std::vector<wp::WatchOption> agent_reads =
      Reading({kComponentDisplayName, kComponentTitle, kComponentTurnState, kComponentTurnPauseKind});
  const std::vector<wp::WatchOption> mcp_reads = Reading({kComponentServerViews});
  std::lock_guard lk(sub_mu_);
  SyncLocked(*store, actors, kTypeAgent, agent_subs_, agent_reads);
  SyncLocked(*store, actors, kTypeMcpInstance, mcp_subs_, mcp_reads);
}

void AppSource::Close() {
  {
    std::lock_guard lk(sub_mu_);
    closed_ = true;
    for (auto* subs : {&agent_subs_, &mcp_subs_}) {
      for (auto& [id, sub] : *subs) (void)sub->Close();
      subs->clear();
    }
    for (SubscriptionPtr* sub : {&workspace_sub_, &aimanager_sub_}) {
      if (*sub) (void)(*sub)->Close();
      sub->reset();
    }
  }
  if (tls_watching != this) (void)watchers_->WaitFor(kWatcherStopWait);
}

std::size_t AppSource::SubscriptionCount() const {
  std::lock_guard lk(sub_mu_);
  return agent_subs_.size() + mcp_subs_.size() + (workspace_sub_ ? 1 : 0) + (aimanager_sub_ ? 1 : 0);
}

std::shared_ptr<AppSource> AttachToApp(const std::shared_ptr<Provider>& provider,
                                       const std::shared_ptr<wendrel::app::App>& app) {
  std::function<void()> mark = [weak = std::weak_ptr<Provider>(provider)] {
    if (std::shared_ptr<Provider> p = weak.lock()) p->MarkDirty();
  };
  std::function<void()> mark_state = [weak = std::weak_ptr<Provider>(provider)] {
    if (std::shared_ptr<Provider> p = weak.lock()) p->MarkStateDirty();
  };
  auto source = std::make_shared<AppSource>(app, mark, std::move(mark_state));
  provider->SetSource(source);
  if (std::shared_ptr<wendrel::tree::Tree> tree = app->Tree()) tree->OnChange(mark);
  return source;
}

}  // namespace quillnest::topology

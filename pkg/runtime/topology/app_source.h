// The topology's source in a running program: the application container's
// actor tree, its exported manifest and its projection store, plus the
// projection subscriptions that turn state changes of the workspace, the AI
// manager, every agent and every MCP instance into change signals.
//
// Every subscription has one watcher; it makes one change signal of state
// alone per update it receives and ends when the subscription is closed. A
// watcher waits by the subscription's ready callback, not on a thread, so
// that a thousand idle agents hold no thread for the topology.
// Each actor is watched only for the components the graph reads of it (an
// agent's name, title and turn state, the workspace's agents and mounts,
// the AI manager's aggregator names, an MCP instance's server views), so
// that a turn does not make an agent snapshot and publish its whole session,
// nor the workspace its kind configurations, for the topology's sake.
// Agent and MCP instance subscriptions follow the actor list at every graph
// build; the two service subscriptions are made as soon as the services are
// registered.
//
// The container's manifest is exported only when its generation
// (App::ActorTypeManifestGeneration) has moved since the cache was last known
// to match it: a reader of the actor list between two spawns costs no export.
//
// Close returns only once every watcher has ended (within kWatcherStopWait),
// so that none runs on past the program it watches: at process exit a
// watcher's last step would read constants that static destruction frees.
// After Close the source opens no subscription.
//
// A graph build decodes the workspace's agent and project lists only when
// the workspace published since the last build, and then only the rows
// that changed (WorkspaceListCache).
//
// Locks: `sub_mu_` guards the subscriptions and is held for a whole
// subscription step; the manifest cache and the list cache have their own
// locks. None is held while another is taken, nor across a change signal,
// nor while Close waits for the watchers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/runtime/topology/cards.h"
#include "pkg/runtime/topology/graph_build.h"
#include "pkg/runtime/topology/provider.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/projection/store.h"

namespace quillnest::topology {

// How long Close waits for the watchers to end.
inline constexpr std::chrono::seconds kWatcherStopWait{5};

class AppSource final : public GraphSource {
 public:
  // `mark_dirty` is the provider's change signal, `mark_state_dirty` its
  // signal of projected state alone, which the watchers call (`mark_dirty`
  // when empty).
  AppSource(std::weak_ptr<wendrel::app::App> app, std::function<void()> mark_dirty,
            std::function<void()> mark_state_dirty = {});
  // Closes the subscriptions and waits for the watchers, as Close.
  ~AppSource() override;
  AppSource(const AppSource&) = delete;
  AppSource& operator=(const AppSource&) = delete;

  std::vector<ActorNode> ActorList() override;
  bool ManifestChanged() override;
  // The container's actor-type manifest generation, which moves only when
  // a spawn or a stop changes the set of live types' shapes.
  std::optional<std::uint64_t> TypesGeneration() override;
  SharedGraph BuildGraph(const std::vector<ActorNode>& actors, const SharedGraph& previous) override;
  void EnsureServiceSubscriptions() override;
  void Close() override;
  std::shared_ptr<wendrel::app::App> App() const override;

  // How many projection subscriptions are open (for tests).
  std::size_t SubscriptionCount() const;

 private:
  using SubscriptionPtr = std::shared_ptr<wendrel::projection::UpdateSubscription>;

  // Opens a subscription to `actor` and starts its watcher; null on failure.
  // REQUIRES: sub_mu_ held.
  SubscriptionPtr WatchLocked(wendrel::projection::Store& store, const wendrel::id::ActorID& actor,
                              const std::vector<wendrel::projection::WatchOption>& options = {});
  // Keeps `subs` to exactly the actors of `actor_type` in `actors`, each
  // watched with `options`.
  // REQUIRES: sub_mu_ held.
  void SyncLocked(wendrel::projection::Store& store, const std::vector<ActorNode>& actors, std::string_view actor_type,
                  std::map<std::string, SubscriptionPtr>& subs,
                  const std::vector<wendrel::projection::WatchOption>& options = {});
  void SyncSubscriptions(const std::vector<ActorNode>& actors);

  const std::weak_ptr<wendrel::app::App> app_;
  const std::function<void()> mark_dirty_;
  const std::function<void()> mark_state_dirty_;  // what the watchers call
  ManifestCache cache_;
  WorkspaceListCache workspace_lists_;  // has its own lock

  mutable std::mutex sub_mu_;
  std::map<std::string, SubscriptionPtr> agent_subs_;  // guarded by sub_mu_
  std::map<std::string, SubscriptionPtr> mcp_subs_;    // guarded by sub_mu_
  SubscriptionPtr workspace_sub_;                      // guarded by sub_mu_
  SubscriptionPtr aimanager_sub_;                      // guarded by sub_mu_
  bool closed_ = false;                                // guarded by sub_mu_
  // The watchers still running; shared with them.
  const std::shared_ptr<wendrel::concurrency::WaitGroup> watchers_ =
      std::make_shared<wendrel::concurrency::WaitGroup>();
};

// Makes `provider` read `app`: sets its source and installs its change
// signal as the actor tree's change hook; the projection watchers give its
// signal of state alone. Neither holds the provider alive.
// Returns the source (the provider's first source when it had one).
std::shared_ptr<AppSource> AttachToApp(const std::shared_ptr<Provider>& provider,
                                       const std::shared_ptr<wendrel::app::App>& app);

}  // namespace quillnest::topology

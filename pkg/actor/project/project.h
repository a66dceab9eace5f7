// The project actor: one per mounted project folder, and one for the system
// meta project (the folder "data" inside the data folder). It owns the
// project's identity, its meta folder, its card store and outside card
// sources, its configuration and UI-state records, its graph store, its
// worktree bindings, and serves every project call.
//
// Lifecycle: the factory builds the record and the card store; OnInit opens
// the document store "project", migrates legacy state, loads the graphs and
// the worktree cache, seeds the default root and the cards; OnStart
// registers the events and the calls of the call table whose handlers exist,
// exposes the domain "project" to the actor's descendants only and arms the
// five-second tick; OnStop closes the card store. OnDestroy cleans up the
// agents' worktrees only when the project alone is destroyed while its
// parent lives on (the workspace's unmount): the container also destroys
// every actor at each program exit, and then nothing is removed.
//
// Concurrency: every call is stateless and may run beside any other; the
// records are guarded by the locks named beside them. Fields marked "set
// once" are written only by the factory and OnInit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_graph.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/project_protected_files.h"
#include "pkg/domain/gen/shell.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part5.h"
#include "pkg/domain/gen/project_wiki_trigger.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/persist.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/host.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

namespace workflowgraph {
class Topology;
}  // namespace workflowgraph
class WorktreeLifecycle;
class ReviewChangesets;
class WorkflowCalls;
class WorkflowTemplates;
class TemplateRunLog;
class WikiCards;
class TimerAgents;
class TimerSync;
class CardsWing;
class FilesWing;
class GitWing;
class ReviewWing;
class WorktreesWing;
class WorkflowsWing;
class TimersWing;
class WikiWing;

// Sets the card hooks of a project the program runs: the outside cards of
// the plug-ins, agents and MCP servers under the data folder and of the
// skills in the project's own folder, the built-in component cards, and the
// built-in seed of a new card store.
void UseProgramCards(Options& options, const std::string& data_dir);

// Its type name is "project".
class Actor final : public Core,
                    public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource {
 public:
  Actor(std::string project_dir, std::optional<bool> system_flag, Options options);
  ~Actor() override;

  std::string Type() const override;
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  Status OnDestroy(const wendrel::actor::ContextPtr& ctx) override;

  // Every change is written when it is made.
  Status Save() override { return {}; }
  // The legacy-state migration.
  Status Load() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

  // The workflow maps' topology graphs over the card store; set by OnInit.
  workflowgraph::Topology* Workflow() const;
  // The calls that edit workflow maps and task cards; set by OnInit.
  WorkflowCalls* WorkflowEdits() const;
  // Removal, the residual sweep, map stamps and merges into the base branch;
  // set by OnInit when the worktree cache is the real one.
  WorktreeLifecycle* Lifecycle() const;
  // Whether the configuration mounts the card `id`.
  Result<bool> CardMounted(std::string_view id);

 private:
  std::vector<Registration> OwnHandlers();
  Status RegisterRows(const wendrel::actor::ContextPtr& ctx, std::size_t from, std::size_t to,
                      const std::vector<Registration>& handlers);

  // Graphs.
  Status LoadGraphs();
  Status SaveGraphsLocked();
  std::string MintRevisionLocked();

  // Handlers.
  Result<domain::ProjectInfoResp> Info(const wendrel::actor::PureContextPtr& ctx);
  // Stateful: each push replaces the roots whole, so pushes are applied in
  // the order they were sent and the last one sent wins.
  Status SyncRoots(const wendrel::actor::ContextPtr& ctx, const domain::ProjectSyncRootsReq& req);
  Result<domain::WikiOpenCardsResp> GetOpenCards(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::WikiOpenCardsResp> SaveOpenCards(const wendrel::actor::PureContextPtr& ctx,
                                                  const domain::WikiSaveOpenCardsReq& req);
  Result<domain::WikiOpenCardsResp> OpenCard(const wendrel::actor::PureContextPtr& ctx,
                                             const domain::WikiOpenCardReq& req);
  Result<domain::WikiOpenCardsResp> CloseCard(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::WikiCloseCardReq& req);
  Result<domain::WikiStarredResp> GetStarred(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::WikiStarredResp> SetStarred(const wendrel::actor::PureContextPtr& ctx,
                                             const domain::WikiSetStarredReq& req);
  Result<domain::ProjectNoGitModeGetResp> NoGitModeGet(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::ProjectNoGitModeSetResp> NoGitModeSet(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::ProjectNoGitModeSetReq& req);
  Result<domain::ProjectDefaultBundlesGetResp> DefaultBundlesGet(const wendrel::actor::PureContextPtr& ctx);
  Result<domain::ProjectDefaultBundlesSetResp> DefaultBundlesSet(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::ProjectDefaultBundlesSetReq& req);
  Result<domain::ProjectGraphEnvelopeResp> GraphGet(const wendrel::actor::PureContextPtr& ctx,
                                                    const domain::ProjectGraphGetReq& req);
  Result<domain::ProjectGraphConceptGetResp> GraphConceptGet(const wendrel::actor::PureContextPtr& ctx,
                                                             const domain::ProjectGraphConceptGetReq& req);
  // The derived graph of a workflow map.
  Result<domain::ProjectGraphEnvelopeResp> WorkflowTopoEnvelope(const wendrel::actor::PureContextPtr& ctx,
                                                                std::string_view map_id);
  Result<domain::ProjectGraphEnvelopeResp> GraphSave(const wendrel::actor::PureContextPtr& ctx,
                                                     const domain::ProjectGraphSaveReq& req);
  Status TimerCheck(const wendrel::actor::PureContextPtr& ctx);

 public:
  // The agents of the scheduled cards; set by OnInit.
  const std::shared_ptr<TimerAgents>& TimerAgentsOf() const;
  // One pass of the workflow updater over the maps and their owners; run
  // by the tick. Never fails.
  Status WorkflowUpdaterTick(const wendrel::actor::PureContextPtr& ctx);

 private:
  // The wings: each answers the calls of one concern over the core. They
  // are made in the constructor, below the core to above it; the members
  // are declared so that the workflows outlive the card calls that edit
  // them and those outlive the scheduled cards.
  std::unique_ptr<WorkflowsWing> workflows_;  // set once
  std::unique_ptr<WikiWing> wiki_;            // set once
  std::unique_ptr<TimersWing> timers_;        // set once
  // The first tick brings the scheduler in line with the cards on disk.
  std::atomic<bool> timers_resynced_{false};
  std::unique_ptr<CardsWing> cards_;          // set once
  std::unique_ptr<FilesWing> files_;          // set once
  std::unique_ptr<GitWing> git_;              // set once
  std::unique_ptr<ReviewWing> review_;        // set once
  std::unique_ptr<WorktreesWing> worktrees_;  // set once

  mutable std::shared_mutex graph_mu_;
  std::map<std::string, domain::ProjectGraphEnvelopeResp> graphs_;  // guarded by graph_mu_
  std::int64_t graph_rev_seq_ = 0;                                  // guarded by graph_mu_
  std::uint64_t graph_changes_ = 0;                                 // guarded by graph_mu_
  // Why the graphs file could not be read at start: it is never written
  // over, each save answering this cause. Guarded by graph_mu_.
  std::optional<Error> graphs_unreadable_;
  // A document the project keeps could not be read at start: it stays up
  // failed and OnStart writes nothing. Set once, by OnInit.
  bool failed_at_start_ = false;
};

// The factory the runtime calls to build a project actor for `project_dir`.
wendrel::actor::ActorFactory NewActor(std::string project_dir, std::optional<bool> system_flag = std::nullopt,
                                      Options options = OptionsFromConfig());

// The graph store's key of a kind and an id.
std::string GraphKey(std::string_view kind, std::string_view id);

}  // namespace quillnest::project

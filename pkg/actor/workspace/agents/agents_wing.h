// The workspace's calls that create and remove agents: creation, update
// and app agents, clones, delegated children and their termination, the
// workers of a workflow (spawned for a task card, reviewed by their owner),
// the agents of scheduled card runs, deletion one by one and by cascade, and
// unloading; with the start's steps that resume the deletions and clone
// copies a stop interrupted.
//
// The agent registry, the agents' run states, the deletion bookkeeping and
// the clone records are the workspace's stored state (its load reads them,
// its save writes them): the wing reads and writes them through the core's
// views and operations, which lock inside; the deletion bookkeeping holds
// the errors, attempts, teardowns in flight and since when, generations and
// the sweep's schedule. Each change that must see the registry as it leaves
// it (a free id taken and its placeholder registered, an entry marked and
// its run state dropped) is one edit. No lock is held across a call to
// another actor or a save. Clone copies run on jobs of their own, counted
// in the workspace's clone_jobs_, which its destructor waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/actor/workspace/core/random_source.h"
#include "pkg/actor/workspace/core/records.h"
#include "pkg/actor/workspace/registry/registry_wing.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::workspace {

class WorkspaceCore;  // core/workspace_core.h
class ActorTestPeer;  // testing/workspace_fixture.h
class KindsWing;      // kinds/kinds_wing.h
class ProjectsWing;   // projects/projects_wing.h

// The deletion sweep's self-call and its delay.
inline constexpr std::string_view kCallDeletionSweep = "workspace.internal_deletion_sweep";
inline constexpr std::chrono::seconds kDeletionSweepDelay{30};

class AgentsWing {
 public:
  // The workspace's state the wing reads and writes; it outlives the wing.
  struct Registries {
    // The registry and run states, the deletion bookkeeping and the clone
    // records, through its views and operations.
    WorkspaceCore& core;
    wendrel::concurrency::WaitGroup& clone_jobs;
    // Set once by the start, before any call.
    const wendrel::actor::ContextPtr& lifecycle_ctx;
    const wendrel::actor::LoggerPtr& logger;
    const RandomSource& random;
    // How the store of an agent's own state is opened.
    const persist::PersistConfig& store;
  };
  // What the wing asks of the rest of the workspace; none is called with a
  // lock of the wing's held. Implemented by the workspace's shell.
  class Sources {
   public:
    virtual ~Sources() = default;
    // A save of every document the state changed, its result (what it left
    // alone already holds its bytes); and a full save logging a refusal.
    virtual zarvo::base::Status SaveChanged() = 0;
    virtual void SaveAll() = 0;
    // Saves the agent registry, the clone records and the deletion
    // bookkeeping documents.
    virtual zarvo::base::Status SaveRegistry() = 0;
    virtual zarvo::base::Status SaveClones() = 0;
    virtual void SaveDeletions() = 0;
    // A copy of the clone records, taken under their lock.
    virtual std::map<std::string, CloneState> Clones() = 0;
    // The "agents_changed" event.
    virtual void EmitAgentsChanged(const wendrel::actor::PureContextPtr& ctx) = 0;
    // Logs an error of the workspace's.
    virtual void LogError(std::string_view message, const zarvo::base::Error& error) = 0;
  };

  AgentsWing(Registries registries, RegistryWing& registry, const KindsWing& kinds, const ProjectsWing& projects,
             Sources& sources);

  // Adds the handlers of every call of the wing under their call ids.
  void AddHandlers(HandlerMap& h);

  // The start's steps: resumes the teardowns of agents marked for deletion
  // and starts the deletion sweep; resumes the clone copies a stop
  // interrupted (`agent_by_actor`: the registry's ids by actor id).
  void ResumeDeletionIntents(const wendrel::actor::ContextPtr& ctx);
  void StartDeletionSweep(const wendrel::actor::PureContextPtr& ctx);
  void ResumePendingClones(const wendrel::actor::ContextPtr& ctx,
                           const std::map<std::string, std::string>& agent_by_actor);
  // Hands the project's agents to the cascade deletion
  // (cascade_delete.cpp).
  void StopAgentsForProject(const wendrel::actor::PureContextPtr& ctx, const std::string& project_actor_id);

 private:
  friend class ActorTestPeer;
  using AgentSpawnOptions = RegistryWing::AgentSpawnOptions;

  // Delegated children (children.cpp).
  void AddChildHandlers(HandlerMap& h);
  zarvo::base::Result<domain::WorkspaceAgentSpawnByTypeResp> HandleAgentSpawnByType(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentSpawnByTypeReq& req);
  // The raw texts of plan cards of a project, in order; a card that cannot
  // be read is a bracketed note in its place.
  std::vector<std::string> ReadPlanCards(const wendrel::actor::PureContextPtr& ctx,
                                         const wendrel::actor::RefPtr& project,
                                         const std::vector<std::string>& card_ids);
  // Removes the agent with its subtree; only the agent itself, its parent
  // or a person may.
  zarvo::base::Result<domain::WorkspaceAgentTerminateResp> HandleAgentTerminate(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentTerminateReq& req);

  // The workers of a workflow: spawned for one task card of their owner's
  // map, and reviewed by it (workflow_workers.cpp).
  void AddWorkerHandlers(HandlerMap& h);
  zarvo::base::Result<domain::WorkspaceAgentSpawnAssignResp> HandleAgentSpawnAssign(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentSpawnAssignReq& req);
  zarvo::base::Result<domain::WorkspaceAgentReviewResp> HandleAgentReview(const wendrel::actor::PureContextPtr& ctx,
                                                                          const domain::WorkspaceAgentReviewReq& req);
  zarvo::base::Result<domain::WorkspaceAgentAssignResp> HandleAgentAssign(const wendrel::actor::PureContextPtr& ctx,
                                                                          const domain::WorkspaceAgentAssignReq& req);
  zarvo::base::Result<domain::WorkspaceWorkflowStartResp> HandleWorkflowStart(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceWorkflowStartReq& req);

  // Creation, update and app agents (create.cpp).
  void AddCreateHandlers(HandlerMap& h);
  zarvo::base::Result<domain::AgentRef> HandleCreateAgent(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::WorkspaceCreateAgentReq& req);
  zarvo::base::Result<domain::AgentRef> HandleUpdateAgent(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::WorkspaceUpdateAgentReq& req);
  zarvo::base::Result<domain::WorkspaceEnsureAppAgentResp> HandleCreateAppAgent(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceCreateAppAgentReq& req);
  void PushAppAgentBind(const wendrel::actor::PureContextPtr& ctx, const domain::AgentRef& ref,
                        const domain::WorkspaceCreateAppAgentReq& req);

  // Cloning agents (clone.cpp): the clone is registered at once;
  // its mounts and history follow on jobs of their own, counted in
  // clone_jobs_, which the destructor waits for. They end with the
  // workspace's lifetime and touch only the clone records (through the core)
  // and the store.
  struct CloneCopy;
  void AddCloneHandlers(HandlerMap& h);
  zarvo::base::Result<domain::AgentRef> HandleCloneAgent(const wendrel::actor::PureContextPtr& ctx,
                                                         const domain::WorkspaceCloneAgentReq& req);
  // Runs `job` on the runner, counted in clone_jobs_.
  void GoCloneJob(std::function<void()> job);
  void CopyCloneInBackground(const CloneCopy& copy, std::string fork_at_turn_id);
  zarvo::base::Status CopyCloneComponentMounts(const CloneCopy& copy);
  zarvo::base::Status CloneSourceSessionInto(const CloneCopy& copy, const std::string& fork_at_turn_id);
  void CopyCloneHistoryInBackground(const CloneCopy& copy, std::string cursor);
  void ResumeCloneHistory(const CloneCopy& copy, const CloneState& state);

  // Deleting agents one by one and an app's agents (delete.cpp).
  // The agent whose actor id, else whose id, is `id`, with every agent
  // below it, from the root down level by level; empty when none matches.
  std::vector<domain::AgentRef> ComputeDeletionSubtree(std::string_view id);
  void AddDeleteHandlers(HandlerMap& h);
  zarvo::base::Result<domain::AgentRef> HandleDeleteAgent(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::WorkspaceDeleteAgentReq& req);
  zarvo::base::Status HandleRemoveAppAgent(const wendrel::actor::PureContextPtr& ctx,
                                           const domain::WorkspaceRemoveAppAgentReq& req);

  // Cascade deletion (cascade_delete.cpp). An agent is marked
  // "deleting" and the registry saved before anything is torn down; a
  // background task cancels turns, destroys actors children first, releases
  // worktrees and unbinds cards; the finalize self-call removes the records
  // of the agents whose actors are gone. None holds a core lock across a
  // call or a save, nor reaches the registry and the deletion bookkeeping
  // in one step.
  struct TeardownTarget {
    std::string actor_id, agent_id, project_id;
    std::uint64_t generation = 0;
  };
  // Marks, saves and starts the teardown of the given agents; returns at
  // once. An entry is picked by its actor id when the given record has one,
  // else by its id and project.
  void CascadeDelete(const wendrel::actor::PureContextPtr& ctx, const std::vector<domain::AgentRef>& agents);
  // Starts one teardown task for the agents not in flight already.
  void TeardownSubtreeAsync(const wendrel::actor::PureContextPtr& ctx, const std::vector<domain::AgentRef>& agents);
  // Depth of each agent (by actor id) within the given set: 0 for a root.
  std::map<std::string, int> ComputeDepths(const std::vector<domain::AgentRef>& agents) const;
  // The task and the per-agent steps touch no state of the actor, so they
  // may outlive it. `lifecycle` ends when the workspace stops.
  static void RunTeardown(const wendrel::actor::PureContextPtr& ctx, std::vector<TeardownTarget> targets,
                          std::map<std::string, int> depths);
  static void CancelAgentTurn(const wendrel::actor::PureContextPtr& ctx,
                              const wendrel::concurrency::ContextPtr& lifecycle, std::string_view actor_id);
  static std::pair<bool, std::string> DestroyAgentActor(const wendrel::actor::PureContextPtr& ctx,
                                                        const wendrel::concurrency::ContextPtr& lifecycle,
                                                        std::string_view actor_id);
  static std::pair<bool, std::string> ReleaseWorktree(const wendrel::actor::PureContextPtr& ctx,
                                                      const wendrel::concurrency::ContextPtr& lifecycle,
                                                      std::string_view project_id, std::string_view actor_id);
  static void UnbindAgentCards(const wendrel::actor::PureContextPtr& ctx,
                               const wendrel::concurrency::ContextPtr& lifecycle, std::string_view project_id,
                               std::string_view actor_id);
  void DeleteAgentState(std::string_view actor_id);
  DeletionResponse HandleDeletionFinalize(const wendrel::actor::PureContextPtr& ctx, const DeletionFinalizeReq& req);
  DeletionResponse HandleDeletionRetry(const wendrel::actor::PureContextPtr& ctx, const DeletionRetryReq& req);
  DeletionResponse HandleDeletionSweep(const wendrel::actor::PureContextPtr& ctx);
  void ScheduleSweepNext(const wendrel::actor::PureContextPtr& ctx);
  void AddCascadeHandlers(HandlerMap& h);

  // Unloading an agent (unload.cpp): its actor goes, its
  // record stays "unloaded".
  zarvo::base::Result<domain::AgentUnloadResp> HandleAgentUnload(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::AgentUnloadReq& req);
  void AddUnloadHandlers(HandlerMap& h);

  // Registering the agent of a scheduled card's run
  // (scheduler_spawn.cpp); no actor is started.
  zarvo::base::Result<domain::WorkspaceAgentSpawnSchedulerResp> HandleAgentSpawnScheduler(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentSpawnSchedulerReq& req);
  void AddSchedulerSpawnHandlers(HandlerMap& h);

  WorkspaceCore& core_;
  wendrel::concurrency::WaitGroup& clone_jobs_;
  const wendrel::actor::ContextPtr& lifecycle_ctx_;
  const wendrel::actor::LoggerPtr& logger_;
  const RandomSource& random_;
  const persist::PersistConfig& store_config_;
  RegistryWing* const registry_;
  const KindsWing* const kinds_;
  const ProjectsWing* const projects_;
  Sources& sources_;
  // Numbers the delegated children's fallback names.
  std::atomic<std::uint64_t> child_name_seq_{0};
};

}  // namespace quillnest::workspace

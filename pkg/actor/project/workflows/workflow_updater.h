// The workflow updater: the project's watchdog over the owners of its
// workflow maps, one pass per tick. Each pass lists the map cards and the
// project's agents once, keeps each owner bound to one map, and then per
// map tells an idle owner what needs it (workers ready for review, failed,
// unresponsive or orphaned, the next frontier tasks, a finished map),
// repeats an unchanged notice only as a nudge (workflow_dedup.h), rebinds a
// map that lost its owner to the agent still running it, wakes an owner
// that is not loaded at most once a minute, closes the map of a dead owner
// and completes an ownerless map whose tasks are all done.
//
// The updater keeps nothing between passes: what lasts is in the map cards
// (owner, owner worktree, status, notification record). A pass waits on
// other actors one call at a time, each under its own time-out; it holds no
// lock of its own, a card's store lock only from a fresh read to the save
// of that card, and the worktree tables' read locks only for one lookup.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/workflows/workflow_dedup.h"
#include "pkg/actor/project/workflows/workflow_messages.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "pkg/cards/fwd.h"

namespace quillnest::domain {
struct AgentRef;
}  // namespace quillnest::domain

namespace quillnest::project {

namespace workflowgraph {
class Topology;
}  // namespace workflowgraph
class WorkflowCalls;
class TimerAgents;
class WorktreeTables;
class WorktreeLifecycle;

inline constexpr auto kWfStatusPollLimit = std::chrono::seconds(5);
inline constexpr auto kWfChatSubmitLimit = std::chrono::milliseconds(500);
inline constexpr auto kWfAgentLoadedLimit = std::chrono::milliseconds(500);
// No rebind and no wake while the last attempt is younger than this.
inline constexpr auto kWfWakeThrottle = std::chrono::seconds(60);
// An owner is not declared dead while its last wake is younger than this.
inline constexpr auto kWfWakeGrace = std::chrono::seconds(600);
// A stopped agent with an active goal whose last turn ended longer ago is dead.
inline constexpr auto kWfDeadAfter = std::chrono::seconds(600);

inline constexpr std::string_view kLogSingleRoot = "workflow: single-root fallback unbound extra map cards";
inline constexpr std::string_view kLogWorkerRecovered =
    "workflow updater: worker bound to task card missing from map scope projection, recovered via parent field";
inline constexpr std::string_view kLogRebindValidation = "workflow: rebind stalled owner: validation failed";
inline constexpr std::string_view kLogRebindSave = "workflow: rebind stalled owner: save failed";
inline constexpr std::string_view kLogRebound = "workflow: rebound stalled owner";
inline constexpr std::string_view kLogSpawnOwnerFailed = "workflow: local spawn owner failed";
inline constexpr std::string_view kLogOwnerSpawned =
    "workflow: owner not running; spawned locally and notified workspace";

// The updater's view of one worker of a map, built anew on every pass.
struct WfOwnerState {
  std::string ActorID;
  std::string AgentID;
  std::string TaskCardID;  // the task its goal is bound to
  std::string State;
  std::string PauseKind;
  std::string GoalStatus;       // empty without a goal
  std::string BoundCardStatus;  // read only for a goal ready for review
  std::string WorkflowMapCardID;
  std::string LoadState;
  bool IsDead = false;
  std::string WorktreeBranch;
};

// The events of the workers, in their order; a worker yields at most one.
std::vector<WfWorkerEvent> CollectWorkerEvents(const std::vector<WfOwnerState>& workers);
// No status, a failed agent, or one stopped with an active goal whose last
// turn ended more than ten minutes before `now`.
bool IsAgentDead(const domain::AgentStatusResp* status, const zarvo::base::Time& now);
// The frontier message, else (no worker running) the completion prompt,
// else nothing.
std::optional<std::string> UpdaterDecide(std::string_view map_id, const std::vector<std::string>& frontier,
                                         bool any_worker_running);

class WorkflowUpdater {
 public:
  struct Deps {
    cards::FSCardStore* store = nullptr;
    workflowgraph::Topology* topology = nullptr;
    WorkflowCalls* calls = nullptr;
    TimerAgents* agents = nullptr;
    WorktreeTables* tables = nullptr;
    WorktreeLifecycle* lifecycle = nullptr;  // may be null: no owner worktree to clear
    // The project's own spawn of an agent.
    std::function<zarvo::base::Result<domain::ProjectSpawnAgentResp>(const wendrel::actor::PureContextPtr&,
                                                                     domain::ProjectSpawnAgentReq)>
        spawn;
    NudgeRandom random;
  };
  explicit WorkflowUpdater(Deps deps);

  // One pass over every map; failures are logged, never returned.
  void Tick(const wendrel::actor::PureContextPtr& ctx);

 private:
  struct Inputs;
  void EnforceSingleRootBinding(const wendrel::actor::PureContextPtr& ctx, const std::vector<cards::CardRecord>& maps);
  void UpdateOneMap(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& listed,
                    const std::vector<domain::AgentRef>& agents);
  Inputs GatherInputs(const wendrel::actor::PureContextPtr& ctx, std::string_view owner,
                      const std::vector<std::string>& task_ids, std::string_view map_id,
                      const std::vector<domain::AgentRef>& agents);
  std::vector<WfWorkerEvent> OrphanedPendingReviewEvents(const std::vector<std::string>& task_ids,
                                                         const std::vector<WfOwnerState>& workers);
  std::string RebindStalledOwner(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& map,
                                 WfDedupState& rec, const std::vector<domain::AgentRef>& agents);
  void WakeMapOwner(const wendrel::actor::PureContextPtr& ctx, std::string_view map_id, std::string_view owner,
                    WfDedupState& rec, const std::vector<domain::AgentRef>& agents);
  std::optional<domain::AgentStatusResp> PollAgentStatus(const wendrel::actor::PureContextPtr& ctx,
                                                         std::string_view agent);
  bool Notify(const wendrel::actor::PureContextPtr& ctx, std::string_view map_id, std::string_view owner,
              std::string_view message, const domain::AgentStatusResp* status, bool forced, std::string_view hint,
              WfDedupState& rec);
  bool NotifyOwner(const wendrel::actor::PureContextPtr& ctx, std::string_view owner, std::string_view text);
  std::string LookupWorktreeBranch(std::string_view worktree_id);
  // The record emptied but for its WakeAt, then stored.
  void Reduce(std::string_view map_id, WfDedupState& rec);
  zarvo::base::Time Now(const wendrel::actor::PureContextPtr& ctx) const;

  const Deps deps_;
};

}  // namespace quillnest::project

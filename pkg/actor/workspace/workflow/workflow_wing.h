// The workflow engine's part of the workspace as one wing: its executor
// registry, the re-arming of the stored event waits at start, the periodic
// scatter sweep (the self-call "workspace.internal_scatter_sweep"), and
// what an agent's status report tells the sub-maps. The tables it works on
// (event waits, sub-maps, scatter fan-outs) are the core's stored state,
// under the core's locks; the executor registry has a lock of its own.
// Once the user approves a workflow plan, its mutating effects (the
// tool-call cards with their callables, and the gate cards) are stamped
// onto the map card, so that a tool call runs only as the plan approved;
// and a gate card waits for the user's approval or rejection.
// Until the engine's executors are built each step leaves the state as it
// is.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/actor/workspace/core/records.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

class WorkspaceCore;  // core/workspace_core.h

// The stamp of a map's task cards: a JSON list of {"card","kind","callable"}
// for each tool-call card and {"card","kind"} for each gate card, in the
// cards' order.
zarvo::base::Result<std::string> StampedEffectsJSON(const std::vector<domain::DadaVaveListItem>& tasks);
// The card text with the front matter's data entry `key: value` (one line)
// put in place of the old entry and what was nested under it, else at the
// end of the data block, which is made when there is none; none when the
// text has no front matter or its data is written inline.
std::optional<std::string> SetDataLineInRaw(std::string_view raw, std::string_view key, std::string_view value);
struct EventWaitState;

// How long after one scatter sweep the next runs.
inline constexpr std::chrono::seconds kScatterSweepDelay{5};

// The executors of the workflow engine by kind, in registration order.
class ExecRegistry {
 public:
  using Executor =
      std::function<zarvo::base::Status(const wendrel::actor::PureContextPtr& ctx, const std::string& card_id)>;
  void Register(std::string kind, Executor executor);
  std::vector<std::string> Kinds() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Executor>> executors_;  // guarded by mu_
};

class WorkflowWing {
 public:
  // `core` outlives the wing.
  explicit WorkflowWing(WorkspaceCore& core) : core_(core) {}

  // The handler of "workspace.internal_scatter_sweep" and of
  // "workspace.stamp_workflow_mutating_effects"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // The handlers of "workspace.gate_approve" and "workspace.gate_reject"
  // (gate_calls.cpp).
  void AddGateHandlers(HandlerMap& h);

  // The start's steps, on the start's lane: the executor registry with
  // every kind (made once), the stored event waits armed again where their
  // project runs, and the first scatter sweep scheduled.
  void EnsureExecRegistry();
  void RearmEventWaits(const wendrel::actor::ContextPtr& ctx);
  void StartScatterSweep(const wendrel::actor::PureContextPtr& ctx);

  // What an agent's status report tells the sub-map that started the
  // agent, and the sweep of the sub-maps still running.
  void NotifySubMapOwner(const wendrel::actor::PureContextPtr& ctx, const std::string& agent_actor_id,
                         const std::string& state, const std::string& map_card_id, const std::string& error);
  void SweepActiveSubMaps(const wendrel::actor::PureContextPtr& ctx);

 private:
  void ArmEventWait(const wendrel::actor::ContextPtr& ctx, const EventWaitState& wait);
  void ReconcileScatterFanouts(const wendrel::actor::PureContextPtr& ctx);
  ScatterSweepResp HandleScatterSweep(const wendrel::actor::PureContextPtr& ctx);
  // A gate's decision: who decides (the person's account, else the agent
  // that runs a workflow and names itself), then the compare-and-set from
  // "doing" to `to_status` of a card whose exec kind is "gate" (through
  // which the project takes the gate's notices back) and the decision's
  // record in its task outputs.
  zarvo::base::Result<std::string> GateDecider(const wendrel::actor::PureContextPtr& ctx, std::string_view call,
                                               const std::string& caller_agent_id) const;
  zarvo::base::Result<std::string> DecideGate(const wendrel::actor::PureContextPtr& ctx, std::string_view call,
                                              const std::string& project_id, const std::string& card_id,
                                              std::string_view to_status,
                                              const std::map<std::string, zarvo::schema::Any>& record);
  zarvo::base::Result<domain::WorkspaceGateApproveResp> HandleGateApprove(const wendrel::actor::PureContextPtr& ctx,
                                                                          const domain::WorkspaceGateApproveReq& req);
  zarvo::base::Result<domain::WorkspaceGateRejectResp> HandleGateReject(const wendrel::actor::PureContextPtr& ctx,
                                                                        const domain::WorkspaceGateRejectReq& req);
  // Lists the map's task cards in the project and writes what the approved
  // plan may do into the map card's data key "stamped_effects".
  static zarvo::base::Status StampMutatingEffects(const wendrel::actor::PureContextPtr& ctx,
                                                  const StampWorkflowMutatingEffectsReq& req);

  WorkspaceCore& core_;
  std::unique_ptr<ExecRegistry> exec_registry_;  // made once by the start, on its lane
};

}  // namespace quillnest::workspace

// The agent's side of one running turn: the turn engine's ports
// (turn/turn_hooks.h) answered from the core, the run wing, the shell's run
// host and the turn services, bound to the turn's context and name. The run
// makes one for each turn before the engine and keeps it until the engine
// is gone; the confirmations are the wings' own, handed out as they are.
//
// Thread safety: the seat's own state is set at construction (the engine
// once, before the engine runs) and read-only afterwards; what its methods
// change is the core's, under the core's locks. The engine calls it from
// the loop "agent_exec" and its tool tasks, never under one of its locks
// but for NextSeq.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/turn/turn_hooks.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent::turn {
class TurnEngine;  // pkg/actor/agent/turn/turn_engine.h
}  // namespace quillnest::agent::turn

namespace quillnest::agent {

class AgentCore;      // pkg/actor/agent/core/agent_core.h
class RunHost;        // pkg/actor/agent/run/run_host.h
class RunWing;        // pkg/actor/agent/run/run_wing.h
struct TurnServices;  // pkg/actor/agent/run/turn_services.h

class TurnSeat final : public turn::StepSink,
                       public turn::UnitPort,
                       public turn::ChildPort,
                       public turn::ToolGate,
                       public turn::InputPort,
                       public turn::CardCloser {
 public:
  // `scope_by_callable` holds the scope of the mount that brings each
  // callable, as the components stood at the run's start.
  TurnSeat(RunWing& run, wendrel::actor::ContextPtr ctx, std::string turn_id,
           std::map<std::string, std::string> scope_by_callable);
  TurnSeat(const TurnSeat&) = delete;
  TurnSeat& operator=(const TurnSeat&) = delete;

  // The engine's hooks: this seat's ports and the wings' confirmations.
  turn::TurnHooks Hooks();
  // The engine an in-turn compaction replaces the history of; set once,
  // before the engine runs.
  void SetEngine(turn::TurnEngine* engine) { engine_ = engine; }

  // ---- Events, snapshots and checkpoints ----
  // Applies the event to the session; a child's requests to the user, and
  // their answers, show in its parent's conversation too.
  void OnStepEvent(const domain::StepEvent& event) override;
  // A child's plan, goal or workflow put to the user shows in its parent's
  // conversation as its other requests do.
  void OnConfirmationShown(const Ctx& ctx, std::string_view request_id) override;
  void ForwardEvent(const Ctx& ctx, std::string_view kind, const domain::StepEvent& event) override;
  void OnToolResult(const Ctx& ctx, const domain::StepEvent& event) override;
  // A child records its activity and reports its progress.
  void OnFlushProgress(const Ctx& ctx) override;
  void AfterFlush() override;
  void AfterForcedFlush() override;
  zarvo::base::Status Checkpoint(const Ctx& ctx) override;
  std::optional<std::int64_t> NextSeq() override;
  bool SaveSnapshot(std::string_view name, std::string_view bytes) override;
  // The report carries this agent's id when it names none.
  void ReportDiagnostic(const Ctx& ctx, const domain::OracleReportDiagnosticReq& report) override;
  void OnImageRecognized(std::string_view step_id, int block_index, bool recognized, std::string_view text) override;

  // ---- Model routes, usage and the context budget ----
  std::vector<dispatch::DispatchTarget> ResolveTargets(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::ModelSlot& slot) override;
  // Records the route that answered; another unit than the live one
  // switches the turn's unit.
  void OnResolvedUnit(const domain::ModelUnit& unit) override;
  void OnRouteUnitFailed(const domain::ModelUnit& unit) override;
  void OnUnitChanged(const domain::ModelUnit& unit) override;
  std::optional<domain::ModelUnit> TakePendingUnitChange() override;
  std::optional<std::vector<domain::ToolSpec>> TakePendingToolsChange(std::string_view model) override;
  void OnUsageUpdated(const domain::UsageData& usage) override;
  void OnContextBudgetUpdated(const domain::UsageData& usage) override;
  void OnContextBudgetEstimate(std::int64_t tokens) override;
  std::int32_t TokenBudget() override;
  void Calibrate(const tokenest::CharCounts& counts, std::int64_t estimated, std::int64_t actual) override;
  std::optional<llmclient::CostRate> CostRateFor(const Ctx& ctx, std::string_view provider,
                                                 std::string_view model) override;
  void RecordStats(const Ctx& ctx, const domain::AIStatsRecord& record) override;
  bool CompactsInTurn() const override { return true; }
  // Compacts the session as a step of the turn and hands the engine the
  // compiled history; a failure leaves the engine's history as it was.
  zarvo::base::Status Compact(const Ctx& ctx, std::string_view turn_id, std::string_view extra) override;
  std::optional<domain::ContentBlock> GoalBlock(const Ctx& ctx) override;

  // ---- Delegated children ----
  void TrackChild(const Ctx& ctx, std::string_view tool_use_id, std::string_view child_id) override;
  std::optional<zarvo::base::Result<zarvo::base::Time>> ChildLiveness(const Ctx& ctx,
                                                                      std::string_view tool_use_id) override;
  void ChildTimedOut(const Ctx& ctx, std::string_view tool_use_id) override;
  std::string GoalCondition() override;
  // Counted by a child only.
  void OnToolExecuted(const Ctx& ctx, std::string_view callable_id, std::string_view input) override;
  // A child's only: it records activity every kChildHeartbeatInterval
  // until the returned function is called.
  std::function<void()> StartToolHeartbeat() override;

  // ---- Permissions and tools ----
  // A child's is its parent's live mode.
  std::optional<std::string> LivePermissionMode() override;
  bool AllowsCallableScope(std::string_view callable_id) override;
  bool HasProjectApproval(std::string_view project_id, std::string_view callable_id) override;
  void GrantPermission(std::string_view project_id, std::string_view callable_id) override;
  std::vector<std::string> ApprovedOutsidePaths(std::string_view project_id) override;
  void ApproveOutsidePath(std::string_view project_id, std::string_view path) override;
  std::string WorktreeRoot() override;
  zarvo::base::Status ValidateAssessment(std::string_view decision) override;

  // ---- Pending input, interactions and pauses ----
  std::vector<domain::ChatMessage> TakePendingSubmits() override;
  std::vector<domain::TurnTask> UnfinishedTasks() override;
  // Keeps the interaction in the session so that an answer after a restart
  // finds it.
  void OnInteractionRequested(const Ctx& ctx, std::string_view turn_id, std::string_view step_id,
                              std::string_view request_id, std::string_view interaction_type,
                              const turn::TaskMap& task) override;
  void OnAskUser() override;
  void OnPermissionRequested() override;
  void OnPause() override;
  void OnResume() override;

  // ---- The closing call of a task card ----
  zarvo::base::Result<std::optional<dispatch::ForcedIOContract>> ClosingContract(const Ctx& ctx) override;
  zarvo::base::Status CompleteForcedIO(const Ctx& ctx, std::string_view card_id, std::string_view output) override;

 private:
  RunWing& run_;
  AgentCore& core_;
  RunHost& host_;
  const TurnServices& services_;
  const wendrel::actor::ContextPtr ctx_;
  const std::string turn_id_;
  const std::map<std::string, std::string> scope_by_callable_;
  // The request side's refresh of the tool surface for this turn.
  const std::function<std::optional<std::vector<domain::ToolSpec>>(std::string_view model)> tools_refresh_;
  turn::TurnEngine* engine_ = nullptr;  // set before the engine runs
};

}  // namespace quillnest::agent

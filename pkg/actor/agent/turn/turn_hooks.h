// What a turn engine needs from the agent that owns it, as a few small
// interfaces the agent's side of the running turn implements. Each method
// has a do-nothing default, the answer the engine had when the agent gave
// nothing (an engine with the defaults alone runs a turn); the plan, goal,
// goal-card and workflow tools need their confirmation (interact::
// Confirmations), which is null when missing.
//
// No method is called while the engine holds one of its locks, except
// StepSink::NextSeq, which numbers a queued "step.opened" event under the
// event queue's lock; so a method may take the agent's own locks and call
// back into the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/dispatch/forced_io.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/llmclient/telemetry.h"
#include "pkg/tokenest/tokenest.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::agent {

// The agent's shorthand for the actor context its code runs on.
using Ctx = wendrel::actor::ContextPtr;

}  // namespace quillnest::agent

namespace quillnest::agent::turn {

using TaskMap = std::map<std::string, zarvo::schema::Any>;

// Events, snapshots and checkpoints.
class StepSink {
 public:
  virtual ~StepSink() = default;
  // Every step event, as it is applied to the turn.
  virtual void OnStepEvent(const domain::StepEvent& event);
  // A plan, goal, goal-card or workflow confirmation was put to the user
  // under `request_id`. Its wing publishes the request itself, so it never
  // passes OnStepEvent; this is where the agent learns that it waits.
  virtual void OnConfirmationShown(const Ctx& ctx, std::string_view request_id);
  // An event offered to the agent's plug-ins.
  virtual void ForwardEvent(const Ctx& ctx, std::string_view kind, const domain::StepEvent& event);
  // A tool result's block appended.
  virtual void OnToolResult(const Ctx& ctx, const domain::StepEvent& event);
  // After each flush of a delegated child's events.
  virtual void OnFlushProgress(const Ctx& ctx);
  virtual void AfterFlush();
  // After an event that had to reach the user at once.
  virtual void AfterForcedFlush();
  // Saves the session; a refusal fails the turn with its error.
  virtual zarvo::base::Status Checkpoint(const Ctx& ctx);
  // The number of a queued "step.opened" event, under the event queue's
  // lock; nullopt: the event keeps its own.
  virtual std::optional<std::int64_t> NextSeq();
  // Keeps a large read's text under `name`; whether it was kept.
  virtual bool SaveSnapshot(std::string_view name, std::string_view bytes);
  virtual void ReportDiagnostic(const Ctx& ctx, const domain::OracleReportDiagnosticReq& report);
  // An image block of the history was read as text.
  virtual void OnImageRecognized(std::string_view message_id, int block_index, bool recognized, std::string_view text);
};

// Model routing, usage and the token budget.
class UnitPort {
 public:
  virtual ~UnitPort() = default;
  // Every target of a slot in failover order; none: the turn sends nothing.
  virtual std::vector<dispatch::DispatchTarget> ResolveTargets(const wendrel::actor::PureContextPtr& ctx,
                                                               const domain::ModelSlot& slot);
  virtual void OnResolvedUnit(const domain::ModelUnit& unit);
  virtual void OnRouteUnitFailed(const domain::ModelUnit& unit);
  // The turn switched to a unit the user asked for.
  virtual void OnUnitChanged(const domain::ModelUnit& unit);
  virtual std::optional<domain::ModelUnit> TakePendingUnitChange();
  virtual std::optional<std::vector<domain::ToolSpec>> TakePendingToolsChange(std::string_view model);
  virtual void OnUsageUpdated(const domain::UsageData& usage);
  virtual void OnContextBudgetUpdated(const domain::UsageData& usage);
  virtual void OnContextBudgetEstimate(std::int64_t tokens);
  // The session's token budget; 0: none.
  virtual std::int32_t TokenBudget();
  virtual void Calibrate(const tokenest::CharCounts& counts, std::int64_t estimated, std::int64_t actual);
  virtual std::optional<llmclient::CostRate> CostRateFor(const Ctx& ctx, std::string_view provider,
                                                         std::string_view model);
  virtual void RecordStats(const Ctx& ctx, const domain::AIStatsRecord& record);
  // Whether the agent compacts the session within a turn; Compact is asked
  // only then.
  virtual bool CompactsInTurn() const;
  virtual zarvo::base::Status Compact(const Ctx& ctx, std::string_view turn_id, std::string_view extra);
  // The goal block of the next request.
  virtual std::optional<domain::ContentBlock> GoalBlock(const Ctx& ctx);
};

// Delegated children.
class ChildPort {
 public:
  virtual ~ChildPort() = default;
  virtual void TrackChild(const Ctx& ctx, std::string_view tool_use_id, std::string_view child_id);
  // When the child last showed activity; nullopt: the agent watches no
  // children.
  virtual std::optional<zarvo::base::Result<zarvo::base::Time>> ChildLiveness(const Ctx& ctx,
                                                                              std::string_view tool_use_id);
  // The child was given up on.
  virtual void ChildTimedOut(const Ctx& ctx, std::string_view tool_use_id);
  // The goal a spawned child is told of.
  virtual std::string GoalCondition();
  // A tool call that ran (a delegated child counts its explorations).
  virtual void OnToolExecuted(const Ctx& ctx, std::string_view callable_id, std::string_view input);
  // Starts a heartbeat for a tool batch; returns the function that ends
  // it, or an empty one.
  virtual std::function<void()> StartToolHeartbeat();
};

// Permissions and tools.
class ToolGate {
 public:
  virtual ~ToolGate() = default;
  // The agent's permission mode as it is now; nullopt: the agent gives none.
  virtual std::optional<std::string> LivePermissionMode();
  // Whether the turn may run the callable by the scope of the card that
  // brings it.
  virtual bool AllowsCallableScope(std::string_view callable_id);
  virtual bool HasProjectApproval(std::string_view project_id, std::string_view callable_id);
  virtual void GrantPermission(std::string_view project_id, std::string_view callable_id);
  // The paths outside the roots the user allowed for every call of the
  // agent in the project ("always for the project"), and remembering one.
  virtual std::vector<std::string> ApprovedOutsidePaths(std::string_view project_id);
  virtual void ApproveOutsidePath(std::string_view project_id, std::string_view path);
  // The worktree the agent works in; empty: none.
  virtual std::string WorktreeRoot();
  // Whether a self-assessment's decision may stand.
  virtual zarvo::base::Status ValidateAssessment(std::string_view decision);
};

// Pending input, interactions and pauses.
class InputPort {
 public:
  virtual ~InputPort() = default;
  // The messages that came while the turn ran, taken.
  virtual std::vector<domain::ChatMessage> TakePendingSubmits();
  virtual std::vector<domain::TurnTask> UnfinishedTasks();
  virtual void OnInteractionRequested(const Ctx& ctx, std::string_view turn_id, std::string_view step_id,
                                      std::string_view request_id, std::string_view interaction_type,
                                      const TaskMap& task);
  virtual void OnAskUser();
  virtual void OnPermissionRequested();
  virtual void OnPause();
  virtual void OnResume();
};

// The closing call of a task card.
class CardCloser {
 public:
  virtual ~CardCloser() = default;
  // The contract of the turn's closing call; nullopt: none.
  virtual zarvo::base::Result<std::optional<dispatch::ForcedIOContract>> ClosingContract(const Ctx& ctx);
  virtual zarvo::base::Status CompleteForcedIO(const Ctx& ctx, std::string_view card_id, std::string_view output);
};

// The defaults: what the engine does when the agent gives no port.
StepSink& NoStepSink();
UnitPort& NoUnitPort();
ChildPort& NoChildPort();
ToolGate& NoToolGate();
InputPort& NoInputPort();
CardCloser& NoCardCloser();

// The agent's ports for one turn; each outlives the engine.
struct TurnHooks : interact::Confirmations {
  StepSink* steps = &NoStepSink();
  UnitPort* units = &NoUnitPort();
  ChildPort* children = &NoChildPort();
  ToolGate* tools = &NoToolGate();
  InputPort* input = &NoInputPort();
  CardCloser* card = &NoCardCloser();
};

}  // namespace quillnest::agent::turn

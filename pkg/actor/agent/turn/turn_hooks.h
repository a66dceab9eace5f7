// What a turn engine needs from the agent that owns it, as optional
// function values. The agent's run handler fills them when it builds the
// engine; an unset hook is skipped (an engine without any hook runs a turn).
// The plan, goal, goal-card and workflow tools need their confirmation.
//
// Hooks are never called while the engine holds one of its locks, except
// allocSeq, which numbers a queued "step.opened" event under the event
// queue's lock; so a hook may take the agent's own locks and call back into
// the engine.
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

// The plan, goal, goal-card and workflow confirmations come from
// interact::Confirmations.
struct TurnHooks : interact::Confirmations {
  // Events, snapshots and checkpoints.
  std::function<void(const domain::StepEvent&)> onStepEvent;
  std::function<void(const Ctx&, std::string_view kind, const domain::StepEvent&)> onEventForward;
  std::function<void(const Ctx&, const domain::StepEvent&)> onToolResult;
  std::function<void(const Ctx&)> onFlushProgress;  // delegated children only
  std::function<void()> onAfterFlush;
  std::function<void()> onAfterFlushForce;
  // Saves the session; a refusal fails the turn with its error.
  std::function<zarvo::base::Status(const Ctx&)> onCheckpoint;
  std::function<std::int64_t()> allocSeq;
  std::function<zarvo::base::Status(std::string_view name, std::string_view bytes)> saveSnapshot;
  std::function<void(const Ctx&, const domain::OracleReportDiagnosticReq&)> onReportDiagnostic;

  // Model routing, usage and token budget.
  std::function<std::vector<dispatch::DispatchTarget>(const wendrel::actor::PureContextPtr&, const domain::ModelSlot&)>
      resolveTargets;
  std::function<void(const domain::ModelUnit&)> onResolvedUnit;
  std::function<void(const domain::ModelUnit&)> onRouteUnitFailed;
  std::function<void(const domain::ModelUnit&)> onUnitChanged;
  std::function<std::optional<domain::ModelUnit>()> consumePendingUnitChange;
  std::function<std::optional<std::vector<domain::ToolSpec>>(std::string_view model)> consumePendingToolsChange;
  std::function<void(const domain::UsageData&)> onUsageUpdated;
  std::function<void(const domain::UsageData&)> onContextBudgetUpdated;
  std::function<void(std::int64_t tokens)> onContextBudgetEstimate;
  std::function<std::int32_t()> resolveTokenBudget;
  std::function<void(const tokenest::CharCounts&, std::int64_t estimated, std::int64_t actual)> onCalibrate;
  std::function<std::optional<llmclient::CostRate>(const Ctx&, std::string_view provider, std::string_view model)>
      onCostRate;
  std::function<void(const Ctx&, const domain::AIStatsRecord&)> onStatsRecord;
  std::function<zarvo::base::Status(const Ctx&, std::string_view turn_id, std::string_view text)> onCompact;
  std::function<std::optional<domain::ContentBlock>(const Ctx&)> onGoalBlockRefresh;
  std::function<void(std::string_view message_id, int block_index, bool recognized, std::string_view text)>
      onImageRecognized;

  // Delegated children.
  std::function<void(const Ctx&, std::string_view tool_use_id, std::string_view child_id)> onChildTrack;
  std::function<zarvo::base::Result<zarvo::base::Time>(const Ctx&, std::string_view tool_use_id)> onChildLiveness;
  std::function<void(const Ctx&, std::string_view tool_use_id)> onChildTimeout;
  std::function<std::string()> onGoalCondition;
  std::function<void(const Ctx&, std::string_view callable_id, std::string_view input)> onToolExecuted;
  // Returns the function that ends the heartbeat, or an empty one.
  std::function<std::function<void()>()> onToolHeartbeat;

  // Permissions and tools.
  std::function<std::string()> livePermissionMode;
  std::function<bool(std::string_view callable_id)> allowCallableScope;
  std::function<bool(std::string_view project_id, std::string_view callable_id)> hasProjectApproval;
  std::function<void(std::string_view project_id, std::string_view callable_id)> onGrantPermission;
  std::function<std::string()> worktreeRoot;
  std::function<zarvo::base::Status(std::string_view decision)> assessValidator;

  // Pending input, interactions and pauses.
  std::function<std::vector<domain::ChatMessage>()> consumePendingSubmits;
  std::function<std::vector<domain::TurnTask>()> onUnfinishedTasks;
  std::function<void(const Ctx&, std::string_view turn_id, std::string_view step_id, std::string_view request_id,
                     std::string_view interaction_type, const TaskMap& task)>
      onInteractionRequested;
  std::function<void()> onAskUser;
  std::function<void()> onPermissionRequested;
  std::function<void()> onPause;
  std::function<void()> onResume;

  // The closing call of a task card.
  std::function<zarvo::base::Result<std::optional<dispatch::ForcedIOContract>>(const Ctx&)> onForcedIOContract;
  std::function<zarvo::base::Status(const Ctx&, std::string_view card_id, std::string_view output)> onForcedIOComplete;
};

}  // namespace quillnest::agent::turn

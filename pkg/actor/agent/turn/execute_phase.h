// The execute phase of a turn: the current batch's calls are handed to
// their interaction (ask-user, plan, goal and workflow submissions) or
// decided (permission/decision.h) and run, read-only batches in parallel (a bounded
// number at a time, as jobs on the runtime's runner), and every
// result is written into the history, the call's step and its events in
// call order. The permission and ask-user waits live here too: they block
// the phase until the user answers or the turn ends.
//
// Every call is decided, those batched with a submission included; a
// batch waits for the user only once its request has been published.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/permission/decision.h"
#include "pkg/actor/agent/permission/review.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_input.h"
#include "pkg/actor/agent/turn/execute_host.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::turn {

inline constexpr std::string_view kAskUserCall = "ask_user";
inline constexpr std::string_view kFmtUnknownTool = "unknown tool: {}";
inline constexpr std::string_view kFmtMalformedArgs =
    "tool call not executed: arguments JSON malformed beyond repair (raw call {} bytes), resend with valid JSON "
    "arguments";
inline constexpr std::string_view kFmtPanicked = "tool call panicked: {}";
inline constexpr std::string_view kTextPausedByUser = "Tool execution paused by user.";
inline constexpr std::string_view kTextTurnCancelled = "turn cancelled";
inline constexpr std::string_view kTextAskUserBlocked =
    "ask_user is disabled in autonomous mode. Decide and act autonomously without asking the user.";
inline constexpr std::string_view kFmtAskUserFormat =
    "ask_user format error: {}. The 'questions' field must be an array of objects, each with 'header', "
    "'question', 'options' (array of {{label, description}}), and 'multiSelect'.";
inline constexpr std::string_view kTextAskUserAllFiltered =
    "all ask_user questions were filtered: don't ask meaningless questions";
inline constexpr std::string_view kFmtPermissionUnpublished = "permission request could not be shown to the user: {}";
inline constexpr std::string_view kFmtInteractionUnavailable = "{} is not available in this turn";
inline constexpr std::string_view kHandlerErrorPrefix = "wendrel.handler.error: ";
inline constexpr std::string_view kWarningPrefix = "[warning] ";
inline constexpr std::size_t kSnapshotThreshold = 4096;

inline constexpr std::string_view kLogApplyResult = "turnEngine: applySingleToolResult appending tool_result";
inline constexpr std::string_view kLogBatchFlushFailed = "turnEngine: post-batch flushEvents failed";
inline constexpr std::string_view kLogBlockAskFlushFailed = "turnEngine: block-ask_user flushEvents failed";
inline constexpr std::string_view kLogBlockAskUser = "turnEngine: autonomous mode — blocking ask_user";
inline constexpr std::string_view kLogAskFilterFailed = "turnEngine: filter ask_user questions failed, using raw input";
inline constexpr std::string_view kLogPermissionEmitFailed =
    "turnEngine: failed to emit step.interaction_requested (permission)";

// The outcome of one call of a batch.
struct ToolExecutionResult {
  tools::PendingToolCall call;  // as it ran, inputs rewritten
  std::string out;
  bool is_error = false;
  std::vector<domain::TurnFileChange> file_changes;  // successful calls only
  std::optional<domain::ChatMessage> observation;
  std::string observation_meta;
};

// The model's text and the severity ("error" or "warning") of an error
// result: the runtime's handler prefix and a "[warning] " mark taken off; a
// shell reply with a non-zero exit code is a warning as it stands.
std::pair<std::string, std::string> NormalizeToolError(std::string_view text);
// After a user pause, a call cancelled by the turn's end reads as paused.
void RewritePausedResults(std::vector<ToolExecutionResult>& results, bool pause_requested);

// The user's answer to a permission request.
struct PermissionAnswer {
  bool allowed = false;
  bool allow_in_project = false;
  // Why the user refused, for the model; empty when none was given.
  std::string reason;
};
PermissionAnswer ParsePermissionAnswer(std::string_view answer);

struct ExecutePhaseOptions {
  // The turn's permission policy; unset or nullopt: none.
  std::function<std::optional<permission::PermissionPolicyView>()> policy;
  // The wait of a plan, goal, goal-card or workflow submission; unset:
  // RunConfirmation (confirmation_flow.h).
  std::function<zarvo::base::Status(ConfirmationHost&, const Ctx&, std::string_view turn_id,
                                    const interact::ChosenConfirmation&)>
      confirm;
  // Tries to publish one interaction request before its batch fails.
  int publish_attempts = 3;
  // A read-only batch runs at most this many calls at once, the rest
  // queued behind them, however many calls one answer holds.
  std::size_t max_parallel_calls = 8;
  // The longest review prompt the fast model is given; a batch that does
  // not fit is refused rather than judged in part.
  std::size_t review_budget_bytes = permission::kDefaultReviewBudgetBytes;
};

// Runs the batches of one turn through its host; holds what a turn keeps
// between calls.
class ToolExecutor {
 public:
  ToolExecutor(ExecuteHost& host, ExecutePhaseOptions options);
  ~ToolExecutor();
  ToolExecutor(const ToolExecutor&) = delete;
  ToolExecutor& operator=(const ToolExecutor&) = delete;

  zarvo::base::Status PhaseExecute(const Ctx& ctx, std::string_view turn_id);

  // The batch's calls, each input parsed once against its tool's schema
  // and the engine's facts written into it. A call that cannot run (an
  // unknown tool, arguments beyond repair, an input with a member named
  // twice) carries its refusal and is left out of every decision.
  std::vector<tools::ToolCallView> ViewCalls(const Ctx& ctx, std::span<const tools::PendingToolCall> calls) const;
  // Stamps and runs the calls (in parallel when all are read-only, at most
  // `max_parallel_calls` at a time) and
  // returns one result per call in call order. `user_confirmed`: the user
  // allowed this batch, which lets file calls outside the roots go ahead.
  std::vector<ToolExecutionResult> ExecuteToolBatch(const Ctx& ctx, std::vector<tools::ToolCallView> calls,
                                                    bool user_confirmed);
  // Writes the results in order; step i belongs to result i (a missing step
  // is skipped for the step, never for the history).
  zarvo::base::Status ProcessBatchResults(const Ctx& ctx, std::string_view turn_id,
                                          std::vector<ToolExecutionResult>& results,
                                          std::span<const domain::TurnAction> steps);

  // Decides a batch and runs, refuses, reviews or asks for it.
  zarvo::base::Status DecideAndRun(const Ctx& ctx, std::string_view turn_id, std::vector<tools::PendingToolCall> calls,
                                   std::vector<domain::TurnAction> steps);
  zarvo::base::Status ExecuteWaitPermission(const Ctx& ctx, std::string_view turn_id,
                                            std::vector<tools::ToolCallView> calls,
                                            std::vector<domain::TurnAction> steps, std::string_view reason);
  zarvo::base::Status ExecuteWaitUser(const Ctx& ctx, std::string_view turn_id, tools::PendingToolCall call);
  zarvo::base::Status ExecuteBlockAskUser(const Ctx& ctx, std::string_view turn_id,
                                          std::span<const tools::PendingToolCall> calls);

  // The answer to the request the engine expects; nullopt when the turn or
  // the lifecycle ends first.
  std::optional<std::string> WaitForAnswer(const Ctx& ctx);
  // Closes each call as failed with `message`, in its step and the history.
  void WriteToolResultsWithMessage(const Ctx& ctx, std::string_view turn_id,
                                   std::span<const tools::PendingToolCall> calls, std::string_view message);

 private:
  struct State;
  ToolExecutionResult RunOneCall(const Ctx& ctx, const wendrel::actor::PlannerPtr& planner, std::string_view step_id,
                                 tools::PendingToolCall call);
  void ApplySingleToolResult(const Ctx& ctx, std::string_view turn_id, ToolExecutionResult& result,
                             const domain::TurnAction* step);
  zarvo::base::Status RunDecided(const Ctx& ctx, std::string_view turn_id, std::vector<tools::ToolCallView> calls,
                                 std::span<const domain::TurnAction> steps, bool user_confirmed);
  // Every call fails: with its own refusal, else with `text`.
  zarvo::base::Status Refuse(const Ctx& ctx, std::string_view turn_id, std::span<const tools::ToolCallView> calls,
                             std::span<const domain::TurnAction> steps, std::string_view text);
  permission::PermissionInputs Inputs() const;
  // The roots the turn's calls are judged and stamped against: the bound
  // worktree alone, else the project's roots.
  std::vector<std::string> Reach() const;
  // The outside paths the user allowed for the project, and the reach with
  // them: what the decision and the stamp judge a call's paths against.
  std::vector<std::string> ApprovedOutside() const;
  std::vector<std::string> ReachWithApproved() const;
  std::string ShellBase() const;
  bool Autonomous() const;

  ExecuteHost& host_;
  ExecutePhaseOptions options_;
  std::unique_ptr<State> state_;
};

// The execute phase for an engine's phases table. Each engine gets its own
// executor when the phase first runs.
TurnPhase MakeExecutePhase(ExecutePhaseOptions options = {});

}  // namespace quillnest::agent::turn

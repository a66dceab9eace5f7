// One turn of an agent, from the message that starts it until the model
// stops calling tools, run as a state machine (turn_state.h) on the agent's
// execution loop.
//
// The agent's run handler builds the engine from a TurnEngineSetup, calls
// InitTurnContext with its lifecycle and then Run inline. Each working state
// has one phase; after every phase Run commits (flushes the queued step
// events, checkpoints the agent), applies a pending change of model unit or
// tool surface and honours a pause the user asked for. The agent's other
// handlers reach the running engine only through Cancel, RequestPause,
// ResumeUserPause, ReceiveAnswer, AcceptingInjects, GetDelta and WaitExit,
// from other tasks.
//
// The engine is the loop and its lifecycle; its parts are owners of their
// own: the conversation (TurnHistory, turn_history.h), the steps and step
// events (StepLog, step_log.h), the interaction the turn waits for
// (InteractionSlot, interaction_slot.h), the delegated children
// (ChildWaiter, fork_children.h) and each phase's per-turn state
// (PhaseState). Callers reach the first four through History(), Steps(),
// Interaction() and Children(), not through the engine. A phase sees the
// engine through a narrow host of its own, which the engine implements
// (ExecuteHost, and ConfirmationHost within it) or provides bound to the
// dispatch state of the turn (DispatchPhaseHost for the dispatch phase,
// which is the DispatchHost of its attempts too, and ForcedDispatchHost for
// the forced closing call).
//
// Locks: `mu_` guards the lifecycle, pause and result members marked
// below; each part guards its own members with its own lock. No two are
// held together, and no hook is called under any of them, except StepSink::NextSeq
// under the step log's event lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/dispatch/dispatch_retry.h"
#include "pkg/actor/agent/turn/execute_host.h"
#include "pkg/actor/agent/turn/fork_children.h"
#include "pkg/actor/agent/turn/interaction_slot.h"
#include "pkg/actor/agent/turn/step_log.h"
#include "pkg/actor/agent/turn/turn_history.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_index.h"
#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/actor/agent/turn/turn_state.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/tokenest/calibration.h"
#include "pkg/tokenest/tokenest.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::nativetools {
class Registry;  // pkg/llmclient/nativetools/nativetools.h
}  // namespace quillnest::nativetools

namespace quillnest::agent::turn {

class TurnEngine;

// Log messages and fixed texts of the engine.
inline constexpr std::string_view kLogRunStarted = "turnEngine: run started";
inline constexpr std::string_view kLogCancelledBeforeStart = "turnEngine: cancelled before start";
inline constexpr std::string_view kLogLoop = "turnEngine: loop";
inline constexpr std::string_view kLogLoopDone = "turnEngine: loop done";
inline constexpr std::string_view kLogRunCompleted = "turnEngine: run completed";
inline constexpr std::string_view kLogDispatchFailed = "turnEngine: dispatch failed";
inline constexpr std::string_view kLogAuditFailed = "turnEngine: audit failed";
inline constexpr std::string_view kLogExecuteFailed = "turnEngine: execute failed";
inline constexpr std::string_view kLogForcedFailed = "turnEngine: forced IO dispatch failed";
inline constexpr std::string_view kLogCommitFailed = "turnEngine: commit failed";
inline constexpr std::string_view kLogIllegalTransition = "turnEngine: illegal state transition rejected";
inline constexpr std::string_view kLogWaitExitTimedOut = "turnEngine: waitExit timed out, engine run() may be stuck";
inline constexpr std::string_view kLogInitRootsFailed = "turnEngine: initRoots failed";
inline constexpr std::string_view kLogUnitSwitched = "turnEngine: unit switched";
inline constexpr std::string_view kLogToolsRefreshed = "turnEngine: tool surface refreshed after component change";
inline constexpr std::string_view kLogInit = "turnEngine: init";
inline constexpr std::string_view kLogReconcilingOrphans = "turnEngine: reconciling orphan tool_use blocks on run exit";
inline constexpr std::string_view kLogSpillFailed = "turnEngine: spill failed, keeping inline tool result";
inline constexpr std::string_view kLogAnswerRefused = "turnEngine: answer refused";

inline constexpr std::string_view kTextOrphanToolResult =
    "tool result unavailable: turn ended before this tool call resolved";

// A phase of the run loop: works on the turn-scoped context for the settled
// turn id and decides the next state itself.
using TurnPhase = std::function<zarvo::base::Status(TurnEngine&, const Ctx&, std::string_view turn_id)>;

// The phases whose work lies outside the engine's core. An unset phase
// fails the turn when its state is reached.
struct TurnPhases {
  TurnPhase dispatch;
  TurnPhase execute;
  TurnPhase forced_dispatch;
};

// Where oversized tool output is set aside.
struct SpillOptions {
  // The folder holding one folder per agent; empty: the actor data folder's
  // "spill".
  std::string root;
  // Spill files older than this are removed by the folder's sweep, which
  // starts with the first spill of the process.
  std::chrono::nanoseconds retention = std::chrono::hours(24 * 14);
};

// What the run handler copies into a new engine.
struct TurnEngineSetup {
  domain::TurnStartReq start_req;
  // The compiled messages the turn starts from, shared with the agent's
  // compilation; empty: those of start_req's compiled context.
  domain::SharedMessages start_history;
  std::string project_id;
  std::string workspace_id;
  std::string agent_id;
  wendrel::actor::LoggerPtr logger;  // null: nothing is logged
  std::string turn_id;
  domain::ModelSlot primary_slot;
  domain::ModelSlot fast_slot;
  std::string meta;  // default Meta of the agent's step events
  std::map<std::string, std::string> fork_kind_map;
  std::int64_t step_seq = 0;                                // last step number already used in this turn
  int max_dispatch_retries = 0;                             // 0: Run sets 5
  dispatch::DispatchRetryStrategy dispatch_retry_strategy;  // unset: Run sets the default
  std::shared_ptr<tokenest::Calibration> calibration;
  // The agent's memos of its history messages; null: worked out afresh.
  std::shared_ptr<HistoryMemos> history_memos;
  bool suppress_event_emit = false;  // delegated children
  TurnHooks hooks;
  TurnPhases phases;
  SpillOptions spill;
  wendrel::actor::ClockPtr clock;  // null: the real clock
  // The native tools offered beside the turn's own; null: none.
  std::shared_ptr<const nativetools::Registry> native_tools;
  // The session step that shows a chat message; unset: a plain copy.
  std::function<domain::Step(std::string_view turn_id, const domain::ChatMessage&)> chat_message_to_step;
};

// The reminder the model gets when it stops with tasks still open.
std::string BuildUnfinishedTaskReminderText(std::span<const domain::TurnTask> tasks);

// The ask-user tool specification.
domain::ToolSpec AskUserToolSpec();

class TurnEngine final : public ExecuteHost, private ChildTurn {
 public:
  explicit TurnEngine(TurnEngineSetup setup);
  // While Run runs (on another task), cancels the turn and waits for Run to
  // return: a caller whose WaitExit gave up cannot free the engine under it.
  ~TurnEngine() override;
  TurnEngine(const TurnEngine&) = delete;
  TurnEngine& operator=(const TurnEngine&) = delete;

  // ---- Lifecycle (turn_engine.cpp) ----

  // Runs the turn to a terminal state on the agent's context `agent`. A
  // phase error ends the turn and never escapes. Called once.
  void Run(const Ctx& agent);
  // Marks the turn cancelled and wakes every wait; repeat calls only clear
  // AcceptingInjects again.
  void Cancel();
  bool IsCancelled() const;
  // Ends the turn at once as failed with `error`: every wait is woken as
  // Cancel wakes it, and the turn ends "failed" with that text (the first
  // error kept) rather than cancelled. For a change of the turn the agent
  // could not keep. Safe from any thread.
  void EndFailed(const zarvo::base::Error& error);
  // Asks for a pause at the next phase boundary and cancels work opened
  // through LifecycleWithCancel.
  void RequestPause();
  // The pause context's done signal; nullopt before there is one.
  std::optional<wendrel::concurrency::Signal> PauseDone() const;
  // Ends a user pause: a fresh pause context and one queued resume (a
  // second queued resume is dropped).
  void ResumeUserPause(const wendrel::concurrency::ContextPtr& parent);
  // Waits at most 10 s of the engine's clock for Run to return (the
  // destructor waits as long as it takes).
  void WaitExit();
  // Creates the turn context (and the pause context under it) once, as a
  // child of `parent` (Background when null); ended at once when the
  // engine is cancelled already.
  void InitTurnContext(const wendrel::concurrency::ContextPtr& parent);
  wendrel::concurrency::ContextPtr TurnContext(const wendrel::concurrency::ContextPtr& parent);
  void ReleaseTurnContext();
  // A child of the turn context that also ends when the user pauses.
  std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> LifecycleWithCancel(
      const wendrel::concurrency::ContextPtr& parent) override;
  bool AcceptingInjects() const;
  void SetAcceptingInjects(bool accepting);

  TurnLoopState LoopState() const { return loop_state_.load(); }
  // Stores `state` when the current one allows it, else logs the refusal.
  void SetLoopState(const Ctx& ctx, std::string_view turn_id, TurnLoopState state) override;
  // Ends the turn as cancelled (an error that is a cancellation) or failed,
  // keeping the first error's text.
  void FailTurn(const Ctx& ctx, std::string_view turn_id, const zarvo::base::Error& error);
  void ReportDiagnosticIfSet(const Ctx& ctx, std::string_view source, std::string_view message,
                             std::string_view turn_id);
  std::string TurnError() const;

  // ---- Tool surface and roots (turn_engine.cpp) ----

  void InitTools();
  void RebuildToolsForModel(std::string_view model);
  bool IsAutonomousMode() const override;
  void InitRoots(const Ctx& ctx);
  void ApplyPendingUnitChange();
  void ApplyPendingToolsChange();
  const std::vector<domain::ToolSpec>& Tools() const { return tools_; }
  // The turn's tools by alias key, built with Tools().
  const tools::ToolIndex& TurnToolIndex() const { return tool_index_; }
  const std::vector<domain::ToolSpec>& AllTools() const override { return all_tools_; }
  const std::vector<std::string>& Roots() const override { return roots_; }
  std::optional<domain::ModelUnit> TurnUnit() const override;
  const domain::ModelSlot& PrimarySlot() const { return primary_slot_; }
  const domain::ModelSlot& FastSlot() const override { return fast_slot_; }
  int MaxDispatchRetries() const { return max_dispatch_retries_; }
  const dispatch::DispatchRetryStrategy& RetryStrategy() const { return dispatch_retry_strategy_; }

  // ---- The parts the engine owns ----

  // The conversation, the steps with their events, and the interaction the
  // turn waits for; each guards itself, so any task may reach them.
  TurnHistory& History() { return history_; }
  const TurnHistory& History() const { return history_; }
  StepLog& Steps() override { return steps_; }
  const StepLog& Steps() const { return steps_; }
  InteractionSlot& Interaction() override { return interaction_; }

  // ---- History (TurnHistory, turn_history.h) ----

  void InitHistoryFromCompiledContext(const Ctx& ctx);
  // Spills an oversized tool output, then appends the message, counted.
  void AppendMessage(domain::ChatMessage message) override;
  domain::AgentTurnCompleteReq GetDelta() const;
  std::vector<domain::Step> MessagesToUISteps(const std::vector<domain::ChatMessage>& messages,
                                              std::string_view turn_id) const;
  // Answers a tool call of the history left without a result, as failed.
  void ReconcileOrphanToolUses(std::string_view turn_id);

  // ---- Spill (turn_spill.cpp) ----

  void SpillMessageIfNeeded(domain::ChatMessage& message) const;
  std::string SpillRoot() const;

  // ---- The interaction the turn waits for (InteractionSlot) ----

  // Accepts the answer to the interaction the engine waits for: the request
  // id must be that interaction's, and only the first answer is kept; a
  // refused answer is logged.
  bool ReceiveAnswer(std::string_view request_id, std::string answer);

  // ---- Steps and step events (StepLog: the order and hook guarantees) ----

  // Flushes the events and checkpoints a turn that goes on; (stop, error):
  // stop once the state is terminal.
  zarvo::base::Result<bool> PhaseCommit(const Ctx& ctx, std::string_view turn_id);
  std::int64_t StepSeq() const { return step_seq_; }

  // ---- Audit and batches (turn_audit.cpp) ----

  zarvo::base::Status PhaseAudit(const Ctx& ctx, std::string_view turn_id);
  // The dispatch phase hands over the calls of a new answer.
  void SetPendingCalls(std::vector<tools::PendingToolCall> calls);
  const std::vector<tools::ToolExecutionBatch>& Batches() const override { return batches_; }
  std::size_t BatchIdx() const override { return batch_idx_; }
  void AdvanceBatch() override { ++batch_idx_; }
  const std::vector<domain::TurnAction>& BatchSteps() const override { return batch_steps_; }

  // ---- What the dispatch phase reaches ----

  bool PauseRequested() const override;
  wendrel::concurrency::Signal DoneSignal() const override { return done_; }
  std::int64_t NextStepSeq() { return ++step_seq_; }
  void AddRequestStat(domain::TurnRequestStat stat);
  std::size_t RequestStatCount() const;
  void SetTotalUsage(const domain::UsageData& usage);
  int OpenToolCalls() const override { return open_tool_calls_; }
  void AddOpenToolCalls(int n) override { open_tool_calls_ += n; }
  const domain::TurnStartReq& StartReq() const { return start_req_; }
  std::string_view ProjectID() const override { return project_id_; }
  std::string_view WorkspaceID() const override { return workspace_id_; }
  const std::string& ProjectRoot() const override { return start_req_.CompiledContext.ProjectRoot; }

  // ---- Delegated children (turn_children.cpp) ----

  // The children the turn waits for before its next model request; the
  // agent's handlers deliver a finished child's result and report a
  // child's progress to it.
  ChildWaiter& Children() override { return children_; }
  void AddChildUsage(const domain::ForkResult& result) override;
  // A change to a path already listed replaces that entry.
  void MergeFileChanges(const std::vector<domain::TurnFileChange>& changes) override;

  // ---- What the execute phase reaches ----

  std::vector<domain::TurnFileChange> FileChanges() const;
  const std::map<std::string, std::string>& ForkKindMap() const override { return fork_kind_map_; }
  void SetAssessment(domain::TurnAssessment assessment) override;

  // ---- Per-turn state of the phases ----

  // A phase table may serve many engines, so a phase keeps what it
  // remembers within one turn here: under `key`, the address of an object
  // its closure holds, one `T` per engine made by `make` (returning a
  // std::shared_ptr<T>) on first use and dropped with the engine. Phases
  // built to share a state use one key. Run task only.
  template <class T, class Make>
  T& PhaseState(const void* key, Make&& make) {
    std::shared_ptr<void>& slot = phase_state_[key];
    if (!slot) slot = std::shared_ptr<T>(make());
    return *static_cast<T*>(slot.get());
  }

  std::string_view TurnID() const override { return turn_id_; }
  std::string_view AgentID() const override { return agent_id_; }
  const TurnHooks& Hooks() const override { return hooks_; }
  wendrel::actor::Clock& Clock() const override { return *clock_; }

 private:
  std::string NowStamp() const;  // UTC, RFC 3339 with nanoseconds
  wendrel::actor::LoggerPtr Log() const;
  void RunLoop(const Ctx& turn_ctx, std::string_view turn_id);
  bool LifecycleEnded(const Ctx& turn_ctx) const;
  void BindChildren();
  // What a child's result or eviction changes in the turn.
  void SetChildToolResult(std::string_view tool_use_id, std::string_view text, bool is_error) override;
  std::optional<domain::TurnAction> ChildStep(std::string_view step_id) override;
  void UpsertChildStep(domain::TurnAction step) override;
  void EmitChildEvent(domain::StepEvent event) override;
  zarvo::base::Status FlushChildEvents(const Ctx& ctx) override;

  // Set at build, then read only.
  const TurnHooks hooks_;
  const TurnPhases phases_;
  const SpillOptions spill_;
  const wendrel::actor::ClockPtr clock_;
  const std::shared_ptr<const nativetools::Registry> native_tools_;
  const std::function<domain::Step(std::string_view, const domain::ChatMessage&)> chat_message_to_step_;
  const std::string project_id_;
  const std::string workspace_id_;
  const std::string agent_id_;
  const std::string turn_id_;
  const std::shared_ptr<tokenest::Calibration> calibration_;
  const std::map<std::string, std::string> fork_kind_map_;
  const wendrel::actor::LoggerPtr logger_;

  // The parts, each with its own lock.
  TurnHistory history_;
  StepLog steps_;
  InteractionSlot interaction_;

  // Written on the run task only (the unit is read by GetDelta under mu_).
  domain::TurnStartReq start_req_;        // its Input.Unit guarded by mu_
  domain::SharedMessages start_history_;  // taken by the history as the turn starts
  domain::ModelSlot primary_slot_;
  domain::ModelSlot fast_slot_;
  std::vector<domain::ToolSpec> base_tools_;
  std::vector<domain::ToolSpec> tools_;
  tools::ToolIndex tool_index_;
  std::vector<domain::ToolSpec> all_tools_;
  std::vector<std::string> roots_;
  std::atomic<TurnLoopState> loop_state_{TurnLoopState::kDispatch};
  std::int64_t step_seq_;
  std::vector<tools::PendingToolCall> pending_calls_;
  std::vector<tools::ToolExecutionBatch> batches_;
  std::size_t batch_idx_ = 0;
  std::vector<domain::TurnAction> batch_steps_;
  int open_tool_calls_ = 0;
  int max_dispatch_retries_;
  dispatch::DispatchRetryStrategy dispatch_retry_strategy_;

  ChildWaiter children_;                                      // bound to this engine at build
  std::map<const void*, std::shared_ptr<void>> phase_state_;  // run task only

  mutable std::shared_mutex mu_;
  bool cancelled_ = false;                        // guarded by mu_
  bool end_failed_ = false;                       // guarded by mu_; set by EndFailed
  const wendrel::concurrency::Signal done_;       // set by Cancel
  wendrel::concurrency::ContextPtr turn_ctx_;     // guarded by mu_
  wendrel::concurrency::CancelFunc turn_cancel_;  // guarded by mu_
  std::atomic<bool> run_started_{false};
  const wendrel::concurrency::Signal run_exited_;       // set when Run returns
  std::string turn_error_;                              // guarded by mu_
  bool accepting_injects_ = true;                       // guarded by mu_
  zarvo::base::Time started_at_;                        // guarded by mu_
  bool pause_requested_ = false;                        // guarded by mu_
  wendrel::concurrency::ContextPtr pause_ctx_;          // guarded by mu_
  wendrel::concurrency::CancelFunc pause_cancel_;       // guarded by mu_
  bool resume_queued_ = false;                          // guarded by mu_
  wendrel::concurrency::Signal resume_signal_;          // guarded by mu_; set while a resume is queued
  std::optional<domain::TurnAssessment> assessment_;    // guarded by mu_
  domain::UsageData total_usage_;                       // guarded by mu_
  std::vector<domain::TurnRequestStat> request_stats_;  // guarded by mu_
  std::vector<domain::TurnFileChange> file_changes_;    // guarded by mu_
};

}  // namespace quillnest::agent::turn

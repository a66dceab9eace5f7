// The dispatch phase of a turn: it takes the user messages injected while
// the turn ran into the history, describes images for a model without
// vision, sends the conversation to the model (with the retries of
// dispatch_attempts.h), records what the attempt left (steps, request
// statistics, totals, calibration) and turns the answer into the assistant
// message and the turn's next state: its tool calls, another dispatch, a
// reminder of unfinished tasks, or completion.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/dispatch/dispatch_history.h"
#include "pkg/actor/agent/dispatch/dispatch_records.h"
#include "pkg/actor/agent/dispatch/dispatch_retry.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/dispatch/loop_guard.h"
#include "pkg/actor/agent/turn/dispatch_phase_host.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/actor/agent/dispatch/uniform.h"
#include "pkg/llmclient/telemetry.h"

namespace quillnest::agent::turn {

// Answers that stop for tool use without any call are dispatched again this often.
inline constexpr int kMaxEmptyToolUseRetries = 3;

// Log texts of the phase.
inline constexpr std::string_view kLogPhaseDispatch = "turnEngine: phaseDispatch";
inline constexpr std::string_view kLogFinalizeAssistant = "turnEngine: finalizeDispatch assistant message";
inline constexpr std::string_view kLogPreToolCompactFailed =
    "turnEngine: pre-tool compact failed; circuit breaker will skip further auto-compaction this turn";
inline constexpr std::string_view kLogEmptyToolUse =
    "turnEngine: tool_use stop reason but zero tool calls parsed, retrying dispatch";
inline constexpr std::string_view kLogEmptyToolUseGaveUp =
    "turnEngine: tool_use stop reason with zero tool calls after max retries, completing turn";
inline constexpr std::string_view kLogLoopGuardBreak = "turnEngine: loop guard hard break";
// The turn's error when an answer with tool calls stopped for another
// reason than its calls (the stop reason quoted, the number of calls).
inline constexpr std::string_view kFmtCallsCutOff =
    "turnEngine: the model's answer stopped with reason {} before its {} tool call(s) could run";
inline constexpr std::string_view kLogLoopGuardCorrection = "turnEngine: repetition detected, queuing correction";

// What the agent gives the phase besides the engine's hooks (targets, cost
// rates) and its retry budget and strategy.
struct DispatchPhaseOptions {
  dispatch::SystemPromptAssembler assemble_system_prompt;
  dispatch::Uniform01 uniform;  // the loop guard's choice; unset: the system's generator
  // Called when an answer is final: true when a task card's closing call
  // takes the turn over (it then sets the state); unset: the turn completes.
  std::function<bool(TurnEngine&, const Ctx&, std::string_view turn_id)> maybe_enter_forced_dispatch;
};

// What a turn's dispatch keeps from one phase to the next. Touched on the
// turn's run task only.
struct DispatchTurnState {
  explicit DispatchTurnState(dispatch::Uniform01 uniform = dispatch::SystemUniform01())
      : loop_guard(std::move(uniform)) {}
  domain::ModelUnit resolved_unit;  // announced by the last attempt
  tokenest::CharCounts last_delta_cc;
  std::int64_t last_delta_est = 0;
  dispatch::DispatchTotals totals;
  int compaction_failures = 0;
  int empty_tool_use_retries = 0;
  bool task_reminder_emitted = false;
  bool images_as_text = false;  // kept by a forced dispatch from the dispatch before it
  dispatch::LoopGuard loop_guard;
};

// Names the dispatch state that the phases built with it share within a
// turn (the dispatch phase and the forced closing call); each engine keeps
// its own state under it (TurnEngine::PhaseState).
struct DispatchStateKey {};
using DispatchStateKeyPtr = std::shared_ptr<const DispatchStateKey>;
// The engine's dispatch state under `key`, made with `uniform` (unset: the
// system's generator) on first use.
DispatchTurnState& TurnDispatchState(TurnEngine& engine, const DispatchStateKey& key,
                                     const dispatch::Uniform01& uniform);

// The engine as the dispatch phase and its attempts see it, bound to the
// turn's dispatch state (the unit an attempt announces is kept there) and
// to the context its idle-timeout records are sent on; `options` gives the
// closing call that may take a final answer's turn over.
class EngineDispatchHost final : public DispatchPhaseHost {
 public:
  EngineDispatchHost(TurnEngine& engine, wendrel::actor::ContextPtr ctx, DispatchTurnState& state,
                     const DispatchPhaseOptions& options);

  // ---- One attempt (dispatch::DispatchHost) ----

  domain::TurnAction OpenStep(std::string_view kind, std::string_view title) override;
  void UpsertStep(const domain::TurnAction& step) override;
  void EmitStepEvent(domain::StepEvent event) override;
  zarvo::base::Status FlushEvents(const wendrel::actor::ContextPtr& ctx) override;
  bool PauseRequested() override;
  wendrel::concurrency::Signal Done() override;
  std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> LifecycleWithCancel(
      const wendrel::concurrency::ContextPtr& parent) override;
  void OnResolvedUnit(const domain::ModelUnit& unit) override;
  void OnRouteUnitFailed(const domain::ModelUnit& unit) override;
  void OnIdleTimeout(const std::optional<domain::ModelUnit>& unit,
                     const std::optional<domain::UsageData>& usage) override;

  // ---- The phase around the attempts ----

  const TurnHooks& Hooks() const override;
  std::string_view AgentID() const override;
  std::string_view ProjectID() const override;
  std::string_view WorkspaceID() const override;
  const domain::TurnStartReq& StartReq() const override;
  const domain::ModelSlot& PrimarySlot() const override;
  const std::vector<domain::ToolSpec>& Tools() const override;
  const tools::ToolIndex& TurnToolIndex() const override;
  int MaxDispatchRetries() const override;
  const dispatch::DispatchRetryStrategy& RetryStrategy() const override;
  wendrel::actor::Clock& Clock() const override;
  bool IsCancelled() const override;
  std::optional<wendrel::concurrency::Signal> PauseDone() const override;
  TurnHistory& History() override;
  void AppendMessage(domain::ChatMessage message) override;
  ChildWaiter& Children() override;
  void SetAcceptingInjects(bool accepting) override;
  void AddRequestStat(domain::TurnRequestStat stat) override;
  std::size_t RequestStatCount() const override;
  void SetTotalUsage(const domain::UsageData& usage) override;
  int OpenToolCalls() const override;
  void AddOpenToolCalls(int n) override;
  void SetPendingCalls(std::vector<tools::PendingToolCall> calls) override;
  void SetLoopState(const Ctx& ctx, std::string_view turn_id, TurnLoopState state) override;
  void FailTurn(const Ctx& ctx, std::string_view turn_id, const zarvo::base::Error& error) override;
  void ReportDiagnosticIfSet(const Ctx& ctx, std::string_view source, std::string_view message,
                             std::string_view turn_id) override;
  bool EnterForcedDispatch(const Ctx& ctx, std::string_view turn_id) override;

 private:
  TurnEngine& engine_;
  const wendrel::actor::ContextPtr ctx_;
  DispatchTurnState& state_;
  const DispatchPhaseOptions& options_;
};

// The dispatch phase of a turn. It keeps each turn's dispatch state
// (totals, calibration sample, loop guard, retry counters) in the engine,
// under `key` (a key of its own when null), so one phase table serves any
// number of engines.
TurnPhase MakeDispatchPhase(DispatchPhaseOptions options, DispatchStateKeyPtr key = nullptr);
// The phase once, on `host`, with the turn's dispatch state `state`.
zarvo::base::Status RunDispatchPhase(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id,
                                     DispatchTurnState& state, const DispatchPhaseOptions& options);

// The building blocks a forced closing call reuses around its own single
// attempt (RunDispatch with the same host):
// the message list of the turn with the given tool-result limit;
domain::SharedMessages BuildTurnDispatchHistory(DispatchPhaseHost& host, const DispatchTurnState& state,
                                                std::int64_t tool_result_limit);
// one attempt's inputs, offering only `forced_tool` when it is set;
dispatch::DispatchAttempt MakeDispatchAttempt(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id,
                                              DispatchTurnState& state, const DispatchPhaseOptions& options,
                                              domain::SharedMessages messages, domain::TurnAction* llm_step,
                                              const std::string& reasoning_step_id,
                                              const domain::ToolSpec* forced_tool);
// what a successful attempt leaves (steps closed, request statistic, totals,
// and with `budget` the context budget and calibration), without the
// assistant message;
void RecordDispatchOutcome(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id, DispatchTurnState& state,
                           domain::TurnAction& llm_step, const dispatch::DispatchResult& result, bool budget = true);
// and what a failed one leaves (diagnostic, failed steps).
void RecordDispatchFailure(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id, DispatchTurnState& state,
                           const zarvo::base::Error& error, domain::TurnAction& llm_step,
                           const dispatch::DispatchResult& result);

}  // namespace quillnest::agent::turn

// What the dispatch phase (dispatch_phase.h) reaches of its turn: what one
// attempt reaches (dispatch::DispatchHost: steps, events, pause, lifecycle,
// the announced unit), and besides it the turn's facts a request is built
// from, the conversation and the children it waits for, where an answer's
// records go and the state after it. The engine provides it bound to the
// turn's dispatch state (EngineDispatchHost); a test may give a small fake.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/dispatch/dispatch_retry.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_index.h"
#include "pkg/actor/agent/turn/fork_children.h"
#include "pkg/actor/agent/turn/turn_history.h"
#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/actor/agent/turn/turn_state.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::turn {

class DispatchPhaseHost : public dispatch::DispatchHost {
 public:
  // ---- The turn's facts ----

  virtual const TurnHooks& Hooks() const = 0;
  virtual std::string_view AgentID() const = 0;
  virtual std::string_view ProjectID() const = 0;
  virtual std::string_view WorkspaceID() const = 0;
  virtual const domain::TurnStartReq& StartReq() const = 0;
  virtual const domain::ModelSlot& PrimarySlot() const = 0;
  // The tools offered to the model, and the same by alias key.
  virtual const std::vector<domain::ToolSpec>& Tools() const = 0;
  virtual const tools::ToolIndex& TurnToolIndex() const = 0;
  virtual int MaxDispatchRetries() const = 0;
  // Unset: the phase's default strategy.
  virtual const dispatch::DispatchRetryStrategy& RetryStrategy() const = 0;
  virtual wendrel::actor::Clock& Clock() const = 0;

  // ---- The turn's end and pause (besides Done and PauseRequested) ----

  virtual bool IsCancelled() const = 0;
  // The pause context's done signal; nullopt before there is one.
  virtual std::optional<wendrel::concurrency::Signal> PauseDone() const = 0;

  // ---- The conversation and the children it waits for ----

  virtual TurnHistory& History() = 0;
  // Appends to the history, spilling an oversized tool output.
  virtual void AppendMessage(domain::ChatMessage message) = 0;
  virtual ChildWaiter& Children() = 0;
  virtual void SetAcceptingInjects(bool accepting) = 0;

  // ---- Where an answer's records go ----

  virtual void AddRequestStat(domain::TurnRequestStat stat) = 0;
  virtual std::size_t RequestStatCount() const = 0;
  virtual void SetTotalUsage(const domain::UsageData& usage) = 0;
  // The calls of the model's answers that have no result yet.
  virtual int OpenToolCalls() const = 0;
  virtual void AddOpenToolCalls(int n) = 0;
  // The calls of a new answer, for the audit.
  virtual void SetPendingCalls(std::vector<tools::PendingToolCall> calls) = 0;

  // ---- The state after the phase ----

  virtual void SetLoopState(const Ctx& ctx, std::string_view turn_id, TurnLoopState state) = 0;
  // Ends the turn as failed (or cancelled), keeping the first error.
  virtual void FailTurn(const Ctx& ctx, std::string_view turn_id, const zarvo::base::Error& error) = 0;
  virtual void ReportDiagnosticIfSet(const Ctx& ctx, std::string_view source, std::string_view message,
                                     std::string_view turn_id) = 0;
  // On a final answer: true when a task card's closing call takes the turn
  // over (it then has set the state).
  virtual bool EnterForcedDispatch(const Ctx& ctx, std::string_view turn_id) = 0;
};

}  // namespace quillnest::agent::turn

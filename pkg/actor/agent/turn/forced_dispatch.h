// The forced_dispatch state of a turn: when the model ends without tool
// calls and the agent owns a task card with a closing-call contract, one
// more request offers only the contract's tool, forced; the single call
// it yields is checked, run directly and recorded as a tool step, and the
// card is completed. A user pause defers the whole attempt to the next
// turn end.
//
// The closing call is a call of the model's like any other: its callable
// must be one the turn offers, and its input goes through the steps every
// call's does (read once with the tool's schema, a member named twice
// refused, the engine's facts written in, the permission decision over
// that view, the Confirm stamp), then is serialised once and sent.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/actor/agent/tools/tool_routing.h"
#include "pkg/actor/agent/dispatch/forced_io.h"

namespace quillnest::agent::turn {

// The tool-result limit of the forced request's history.
inline constexpr std::int64_t kForcedToolResultLimit = 16000;

inline constexpr std::string_view kFmtForcedNotOffered = "forced IO callable {} is not offered in this turn";

// What the forced closing call reaches of its turn: the agent's hooks, the
// turn's end, pause and state, the history, steps and diagnostics it
// writes, and its one request with what that request leaves. The engine
// provides it for the dispatch state it shares with the dispatch phase.
class ForcedDispatchHost {
 public:
  virtual ~ForcedDispatchHost() = default;

  virtual const TurnHooks& Hooks() const = 0;
  virtual bool IsCancelled() const = 0;
  virtual bool PauseRequested() const = 0;
  // Set once the turn is cancelled.
  virtual wendrel::concurrency::Signal DoneSignal() const = 0;
  virtual void SetLoopState(const Ctx& ctx, std::string_view turn_id, TurnLoopState state) = 0;
  // Ends the turn as failed (or cancelled), keeping the first error.
  virtual void FailTurn(const Ctx& ctx, std::string_view turn_id, const zarvo::base::Error& error) = 0;
  virtual void ReportDiagnosticIfSet(const Ctx& ctx, std::string_view source, std::string_view message,
                                     std::string_view turn_id) = 0;
  virtual void AppendMessage(domain::ChatMessage message) = 0;
  virtual std::int64_t NextStepSeq() = 0;
  virtual StepLog& Steps() = 0;
  virtual wendrel::actor::Clock& Clock() const = 0;
  // The project and its roots, as the permission decision over the closing
  // call reads them; none unless the host knows them.
  virtual std::string_view ProjectID() const { return {}; }
  virtual std::vector<std::string> Roots() const { return {}; }
  // The tools the turn offers: the closing call's callable must be one of
  // them, and its input is read with that tool's schema.
  virtual const std::vector<domain::ToolSpec>& OfferedTools() const = 0;
  // What the engine writes into a call's input for the model.
  virtual tools::EngineFacts Facts() const { return {}; }

  // The one request, over the turn's history with tool results cut at
  // kForcedToolResultLimit, offering `tool` alone and forced; `llm_step`
  // is the step it opens.
  virtual dispatch::DispatchOutcome DispatchForced(const Ctx& ctx, std::string_view turn_id,
                                                   const domain::ToolSpec& tool, domain::TurnAction& llm_step) = 0;
  // What the request left (steps, request statistic, totals), without the
  // context budget and calibration: its prompt is not the turn's normal
  // one.
  virtual void RecordOutcome(const Ctx& ctx, std::string_view turn_id, domain::TurnAction& llm_step,
                             const dispatch::DispatchResult& result) = 0;
  virtual void RecordFailure(const Ctx& ctx, std::string_view turn_id, const zarvo::base::Error& error,
                             domain::TurnAction& llm_step, const dispatch::DispatchResult& result) = 0;
};

// What one turn's forced dispatch keeps: the contract while it is pending
// or running, and whether it was entered this turn.
struct ForcedDispatchState {
  std::optional<dispatch::ForcedIOContract> contract;
  bool attempted = false;
};

// When the agent owns a closing-call contract and the turn has not tried
// it yet: takes it and moves the turn to forced_dispatch (true). A
// contract that cannot be read fails the turn (true as well).
bool EnterForcedDispatch(ForcedDispatchHost& host, const Ctx& ctx, std::string_view turn_id,
                         ForcedDispatchState& state);
// The forced_dispatch state: the request, the check of its one call, the
// call run through `call_tool` (unset: CallTool through the context's
// planner), its step, and the card completed. The contract is cleared on
// every way out.
zarvo::base::Status RunForcedDispatch(ForcedDispatchHost& host, const Ctx& ctx, std::string_view turn_id,
                                      ForcedDispatchState& state, const tools::ToolCaller& call_tool);

struct ForcedDispatch {
  // For DispatchPhaseOptions::maybe_enter_forced_dispatch.
  std::function<bool(TurnEngine&, const Ctx&, std::string_view turn_id)> maybe_enter;
  // For TurnPhases::forced_dispatch.
  TurnPhase phase;
};

// Both halves share the contract and the once-per-turn mark, kept by each
// engine for its turn. `key` names the turn's dispatch state, shared with
// the dispatch phase built with the same key (a key of its own when null).
// `call_tool` runs the closing call; unset: CallTool through the context's
// planner.
ForcedDispatch MakeForcedDispatch(DispatchPhaseOptions options, DispatchStateKeyPtr key,
                                  tools::ToolCaller call_tool = {});

}  // namespace quillnest::agent::turn

// The forced closing call of a task card.
#include "pkg/actor/agent/turn/forced_dispatch.h"

#include <optional>
#include <span>

#include <fmt/format.h>

#include "pkg/actor/agent/dispatch/tool_arguments.h"
#include "pkg/actor/agent/permission/decision.h"
#include "pkg/actor/agent/tools/tool_input.h"
#include "pkg/actor/agent/tools/tool_routing.h"
#include "pkg/domain/step_fold.h"
#include "pkg/util/confine.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::turn {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

// Clears the contract on every way out of the phase.
struct ClearedOnExit {
  ForcedDispatchState& state;
  ~ClearedOnExit() { state.contract.reset(); }
};

// Takes one pending contract from the request to the completed card. The gates come in a fixed
// order: the callable must be offered, the request must succeed, the answer must be the contract's
// call, its input must parse and validate, and the permission decision must let it run. Past the
// last gate the call enters the history, runs and becomes a step. The object keeps references and
// a string_view, so it must not outlive its constructor arguments; RunForcedDispatch uses it as a
// temporary within one call.
class ForcedPhase {
 public:
  ForcedPhase(ForcedDispatchHost& host, const Ctx& ctx, std::string_view turn_id, ForcedDispatchState& forced,
              const tools::ToolCaller& call_tool)
      : host_(host), ctx_(ctx), turn_id_(turn_id), forced_(forced), call_tool_(call_tool) {}

  zb::Status Run() {
    // With no contract pending there is nothing to close, so the turn completes without a request.
    if (!forced_.contract) {
      host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kCompleted);
      return {};
    }
    // Set up ahead of the returns below, so cancellation, refusal, pause and success all drop the
    // shared contract. The rest of the phase works from the copy `c` and does not read
    // forced_.contract again.
    ClearedOnExit clear{forced_};
    const dispatch::ForcedIOContract c = *forced_.contract;
    // A cancellation can show on the context's lifecycle or on the host's signal, so both are
    // asked. The check stands before AppendMessage, so a turn already cancelled here gains no
    // instruction message.
    if (ctx_->Lifecycle()->Done().IsSet() || host_.DoneSignal().IsSet()) return zb::Fail(wc::kCanceled);
    // A card is text anyone who may write the project can change: it may
    // only close with a call the turn offers anyway.
    const std::optional<domain::ToolSpec> offered = Offered(c.callable);
    if (!offered) {
      return Refused(c, zb::Error(fmt::format(fmt::runtime(kFmtForcedNotOffered), zb::Quote(c.callable))));
    }

    // Has to precede the request, which is built over the turn's history. A later refusal leaves
    // this message in place.
    host_.AppendMessage(TextMessage("user", dispatch::ForcedIOInstructionText(c)));

    domain::TurnAction llm_step;
    dispatch::DispatchOutcome o = host_.DispatchForced(ctx_, turn_id_, c.tool, llm_step);
    if (o.error) {
      const zb::Error& err = *o.error;
      // Must be tested before the plain kCanceled branch below: a pause can surface as a
      // cancellation and would otherwise end the phase with an error. Clearing `attempted` lets
      // EnterForcedDispatch ask for the contract again at a later turn end. A pause counts as
      // neither outcome nor failure, so nothing is recorded.
      if (err.Is(dispatch::kErrPausedByUser) || CanceledByPause(err)) {
        forced_.attempted = false;
        Log()->Info(dispatch::kLogForcedPaused, {"turnID", std::string(turn_id_)});
        host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kDispatch);
        return {};
      }
      // A real cancellation goes back without the card's wrapping and without a failure record.
      // Other errors are recorded first, then returned with the card id.
      if (err.Is(wc::kCanceled)) return zb::Fail(err);
      host_.RecordFailure(ctx_, turn_id_, err, llm_step, o.result);
      return zb::Fail(dispatch::ForcedIODispatchError(c.card_id, err));
    }
    const dispatch::DispatchResult& r = o.result;
    // Comes before the calls are looked at, so a request whose answer is refused further down is
    // still recorded as an outcome.
    host_.RecordOutcome(ctx_, turn_id_, llm_step, r);

    std::vector<tools::PendingToolCall> calls;
    // The whole list is converted, not just its first entry, because ForcedIOPendingCall judges
    // the answer as a whole; an empty list is refused there too. The check's input replaces the
    // streamed one in p.Input, while the raw form is built from the streamed text.
    for (const dispatch::StreamedToolCall& s : r.calls) {
      tools::PendingToolCall p{s.ID,          s.LLMName,     s.CallableID,
                               s.UnknownTool, false,         s.Input,
                               s.EffectKind,  s.ServiceName, dispatch::RawToolCallForm(s.ID, s.LLMName, s.Input)};
      const dispatch::ArgumentCheck check = dispatch::CheckToolArguments(s.Input);
      p.MalformedArgs = check.outcome == dispatch::ArgumentCheck::Outcome::kMalformed;
      p.Input = check.input;
      calls.push_back(std::move(p));
    }
    zb::Result<tools::PendingToolCall> call = dispatch::ForcedIOPendingCall(calls, c);
    if (!call) return Refused(c, call.error());
    // Read once with the tool's schema before anything else reads it: a
    // member named twice is refused here, not decoded one way by the check
    // and another by the service.
    zb::Result<tools::ToolInput> parsed = tools::ToolInput::Parse(call->Input, offered->InputSchema);
    if (!parsed) return Refused(c, parsed.error());
    // Three texts exist from here on. call->Input is what the stream check gave, *args is the
    // validated text that goes into the history and the step, and view->input is read from *args
    // with the engine's facts added and is what gets sent.
    zb::Result<std::string> args = dispatch::ValidateForcedIOInput(c.layout.get(), parsed->Text());
    if (!args) return Refused(c, args.error());
    // The view is built before the permission decision so that the decision covers the input with
    // the engine's facts already in it. Changing the input after Permitted, other than by the
    // stamp, would run something that was not decided on.
    zb::Result<tools::ToolCallView> view = Viewed(c, *offered, *call, *args);
    if (!view) return Refused(c, view.error());
    if (zb::Status permitted = Permitted(*view); !permitted) return Refused(c, permitted.error());
    // The model cannot confirm for itself; nobody was asked.
    permission::StampConfirm(std::span(&*view, 1), Reach(), false);

    // The recorded call carries *args rather than the view's text, which keeps the engine's facts
    // and the stamp out of the history. call->ID links this block to the tool_result below.
    domain::ContentBlock use;
    use.Type = "tool_use";
    use.ToolUseID = call->ID;
    use.ToolName = call->LLMName;
    use.Input = *args;
    domain::ChatMessage assistant;
    assistant.ID = NewMessageID();
    assistant.Role = "assistant";
    if (!r.text.empty()) assistant.Content.push_back(TextBlock(r.text));
    assistant.Content.push_back(use);
    assistant.ReasoningContent = r.reasoning_text;
    assistant.Usage = r.usage;
    host_.AppendMessage(std::move(assistant));

    // The step is stored and announced before RunCall, so it is already there while the tool runs.
    // Its Text shows the arguments until the result replaces them; Input keeps them.
    domain::TurnAction step = NewStep(host_.NextStepSeq(), turn_id_, "tool_call", call->LLMName);
    step.CallableID = c.callable;
    step.TargetService = c.tool.ServiceName;
    step.Text = *args;
    step.Input = *args;
    step.ToolUseID = call->ID;
    step.Meta = call->ID;
    host_.Steps().Upsert(step);
    domain::StepEvent opened = NewStepEvent(domain::kStepOpened, step.ID, turn_id_);
    opened.StepType = "tool_call";
    opened.Role = "assistant";
    opened.Block = use;
    host_.Steps().Emit(std::move(opened));

    const tools::ToolCallReply result = RunCall(c, view->input.Text());

    // RunCall reports trouble as a reply with is_error set, not as a status, so a failed tool also
    // gets its result message and the tool_use above is answered either way.
    domain::ContentBlock result_block;
    result_block.Type = "tool_result";
    result_block.ToolUseID = call->ID;
    result_block.Text = result.text;
    result_block.IsError = result.is_error;
    domain::ChatMessage tool;
    tool.ID = NewMessageID();
    tool.Role = "tool";
    tool.Content.push_back(result_block);
    host_.AppendMessage(std::move(tool));

    step.Output = result.text;
    step.Text = result.text;
    step.State = result.is_error ? "failed" : "completed";
    if (result.is_error) step.Error = result.text;
    // Stores the same step again, now with its result, before the appended and closed events go
    // out. The order opened, block appended, closed gives a listener the result before the end of
    // the step.
    host_.Steps().Upsert(step);
    domain::StepEvent appended = NewStepEvent(domain::kStepBlockAppended, step.ID, turn_id_);
    appended.Block = result_block;
    host_.Steps().Emit(std::move(appended));
    host_.Steps().Emit(NewStepEvent(domain::kStepClosed, step.ID, turn_id_));

    // Looked at only after the result is in the history and the step is closed, so the record is
    // complete on this path too. The loop state stays as it was; the returned status is what
    // carries the failure.
    if (result.is_error) {
      const zb::Error failed = dispatch::ForcedIOToolError(c.callable, result.text);
      host_.ReportDiagnosticIfSet(ctx_, dispatch::kForcedDiagnosticSource, failed.Text(), turn_id_);
      return zb::Fail(dispatch::ForcedIODispatchError(c.card_id, failed));
    }
    // The step is already closed as completed by now. A failure to complete the card leaves it so,
    // and shows as a diagnostic and as the phase's error.
    if (zb::Status st = host_.Hooks().card->CompleteForcedIO(ctx_, c.card_id, result.text); !st) {
      const zb::Error failed = zb::Error::Wrap(fmt::format(fmt::runtime(dispatch::kFmtForcedCompletion),
                                                           zb::Quote(c.card_id), c.callable, st.error().Text()),
                                               st.error());
      host_.ReportDiagnosticIfSet(ctx_, dispatch::kForcedDiagnosticSource, failed.Text(), turn_id_);
      return zb::Fail(failed);
    }
    Log()->Info(dispatch::kLogForcedCompleted,
                {"turnID", std::string(turn_id_), "card", c.card_id, "callable", c.callable});
    host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kCompleted);
    return {};
  }

 private:
  wa::LoggerPtr Log() const { return ctx_->Logger(); }
  std::string NewMessageID() const { return ctx_->NewID().String(); }

  // The error alone cannot tell a pause from a cancelled turn, so the host's flags decide. With
  // kErrCallCancelled, PauseRequested true and IsCancelled false this is a pause; if the turn is
  // cancelled as well, the cancellation wins and the answer is false.
  bool CanceledByPause(const zb::Error& err) const {
    return (err.Is(wc::kCanceled) || err.Is(wendrel::invoke::kErrCallCancelled)) && host_.PauseRequested() &&
           !host_.IsCancelled();
  }

  // The common way out for a closing call that may not run. The diagnostic gets the bare reason,
  // while the returned error names the card as well.
  zb::Status Refused(const dispatch::ForcedIOContract& c, const zb::Error& why) {
    host_.ReportDiagnosticIfSet(ctx_, dispatch::kForcedDiagnosticSource, why.Text(), turn_id_);
    return zb::Fail(dispatch::ForcedIODispatchError(c.card_id, why));
  }

  // A copy: the turn's tools may be rebuilt while the request runs.
  std::optional<domain::ToolSpec> Offered(std::string_view callable) const {
    for (const domain::ToolSpec& t : host_.OfferedTools()) {
      if (t.CallableID == callable) return t;
    }
    return std::nullopt;
  }

  std::vector<std::string> Reach() const {
    return permission::ReachRoots(host_.Roots(), host_.Hooks().tools->WorktreeRoot());
  }

  // The call as it will run: the checked arguments read with the offered
  // tool's schema, its effect, and the engine's facts written in.
  zb::Result<tools::ToolCallView> Viewed(const dispatch::ForcedIOContract& c, const domain::ToolSpec& offered,
                                         tools::PendingToolCall call, const std::string& args) const {
    // Callable and effect come from the contract and the offered tool, not from the streamed call,
    // so the permission decision rests on the turn's own data. `call` is taken by value, which
    // leaves the caller's copy unchanged for the history.
    call.CallableID = c.callable;
    call.EffectKind = tools::EffectOrMutating(offered.EffectKind);
    call.Input = args;
    zb::Result<tools::ToolInput> input = tools::ToolInput::Parse(args, offered.InputSchema);
    if (!input) return zb::Fail(input.error());
    tools::ToolCallView view{std::move(call), std::move(*input), ""};
    if (zb::Status st = tools::InjectEngineFacts(view, host_.Facts()); !st) return zb::Fail(st.error());
    return view;
  }

  // The closing call runs only when the owner's live mode would run it as
  // a batch of its own. Nobody is asked at this point, so what the mode
  // would put to the user or to a review is refused.
  zb::Status Permitted(const tools::ToolCallView& view) const {
    ToolGate& gate = *host_.Hooks().tools;
    permission::PermissionInputs in;
    in.live_mode = gate.LivePermissionMode();
    in.project_id = std::string(host_.ProjectID());
    in.roots = Reach();
    in.commands_confined = util::AvailableConfineMethod() != util::ConfineMethod::kNone;
    in.allow_callable_scope = [&gate](std::string_view callable_id) { return gate.AllowsCallableScope(callable_id); };
    in.has_project_approval = [&gate](std::string_view project_id, std::string_view callable_id) {
      return gate.HasProjectApproval(project_id, callable_id);
    };
    const std::span<const tools::ToolCallView> views(&view, 1);
    const permission::PermissionVerdict verdict = permission::CheckBatchPermission(in, views);
    if (verdict.decision == permission::kDecisionAllow) return {};
    // Bypass alone is not enough: a batch that would still need a review falls through to the
    // refusal, like any verdict other than allow. When the verdict gives no reason, its decision
    // word is used, so the message is not left with the prefix alone.
    if (verdict.decision == permission::kDecisionBypass && !permission::BypassBatchNeedsReview(views, in.roots)) {
      return {};
    }
    const std::string why = verdict.reason.empty() ? verdict.decision : verdict.reason;
    return zb::Fail(zb::Error(std::string(permission::kPermissionDeniedPrefix) + why));
  }

  tools::ToolCallReply RunCall(const dispatch::ForcedIOContract& c, const std::string& args) {
    // Checked even when call_tool_ is set: without a planner the caller is not reached, and Run
    // records the error reply like that of a failed tool.
    if (!ctx_->Planner()) return {std::string(tools::kErrNoPlanner), true, {}};
    // An empty service name and a name that resolves to nothing both end at the agent itself.
    wa::RefPtr target = c.tool.ServiceName.empty() ? nullptr : ctx_->LookupService(c.tool.ServiceName);
    if (!target) target = ctx_->Self();
    if (call_tool_) return call_tool_(ctx_, target, c.callable, args);
    return tools::CallTool(ctx_->Lifecycle(), ctx_->Planner(), target, c.callable, args, host_.Clock());
  }

  static domain::ContentBlock TextBlock(std::string text) {
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = std::move(text);
    return b;
  }
  domain::ChatMessage TextMessage(std::string role, std::string text) const {
    domain::ChatMessage m;
    m.ID = NewMessageID();
    m.Role = std::move(role);
    m.Content.push_back(TextBlock(std::move(text)));
    return m;
  }

  ForcedDispatchHost& host_;
  const Ctx& ctx_;
  const std::string_view turn_id_;
  ForcedDispatchState& forced_;
  const tools::ToolCaller& call_tool_;
};

// The engine as a forced dispatch sees it, with the dispatch state the
// turn shares with its dispatch phase.
class EngineForcedHost final : public ForcedDispatchHost {
 public:
  // Holds references only and is built anew for each call of the closures below. DispatchForced,
  // RecordOutcome and RecordFailure each wrap the same `st_` in a short-lived EngineDispatchHost,
  // so the recording works on the state the request used.
  EngineForcedHost(TurnEngine& e, DispatchTurnState& st, const DispatchPhaseOptions& opt) : e_(e), st_(st), opt_(opt) {}

  const TurnHooks& Hooks() const override { return e_.Hooks(); }
  bool IsCancelled() const override { return e_.IsCancelled(); }
  bool PauseRequested() const override { return e_.PauseRequested(); }
  wc::Signal DoneSignal() const override { return e_.DoneSignal(); }
  void SetLoopState(const Ctx& ctx, std::string_view turn_id, TurnLoopState state) override {
    e_.SetLoopState(ctx, turn_id, state);
  }
  void FailTurn(const Ctx& ctx, std::string_view turn_id, const zb::Error& error) override {
    e_.FailTurn(ctx, turn_id, error);
  }
  void ReportDiagnosticIfSet(const Ctx& ctx, std::string_view source, std::string_view message,
                             std::string_view turn_id) override {
    e_.ReportDiagnosticIfSet(ctx, source, message, turn_id);
  }
  void AppendMessage(domain::ChatMessage message) override { e_.AppendMessage(std::move(message)); }
  std::int64_t NextStepSeq() override { return e_.NextStepSeq(); }
  StepLog& Steps() override { return e_.Steps(); }
  wa::Clock& Clock() const override { return e_.Clock(); }
  std::string_view ProjectID() const override { return e_.ProjectID(); }
  std::vector<std::string> Roots() const override { return e_.Roots(); }
  const std::vector<domain::ToolSpec>& OfferedTools() const override { return e_.AllTools(); }
  tools::EngineFacts Facts() const override {
    tools::EngineFacts f;
    f.shell_base = e_.Hooks().tools->WorktreeRoot();
    // Without a worktree, shell commands are based at the project root.
    if (f.shell_base.empty()) f.shell_base = e_.ProjectRoot();
    f.project_id = std::string(e_.ProjectID());
    f.agent_id = std::string(e_.AgentID());
    f.workspace_id = std::string(e_.WorkspaceID());
    return f;
  }

  dispatch::DispatchOutcome DispatchForced(const Ctx& ctx, std::string_view turn_id, const domain::ToolSpec& tool,
                                           domain::TurnAction& llm_step) override {
    EngineDispatchHost host(e_, ctx, st_, opt_);
    domain::SharedMessages messages = BuildTurnDispatchHistory(host, st_, kForcedToolResultLimit);
    // `tool` and `llm_step` are handed over by address and must live until RunDispatch returns; in
    // Run both are locals that do.
    return dispatch::RunDispatch(
        ctx, host, MakeDispatchAttempt(host, ctx, turn_id, st_, opt_, std::move(messages), &llm_step, "", &tool),
        e_.Clock());
  }
  void RecordOutcome(const Ctx& ctx, std::string_view turn_id, domain::TurnAction& llm_step,
                     const dispatch::DispatchResult& result) override {
    EngineDispatchHost host(e_, ctx, st_, opt_);
    RecordDispatchOutcome(host, ctx, turn_id, st_, llm_step, result, /*budget=*/false);
  }
  void RecordFailure(const Ctx& ctx, std::string_view turn_id, const zb::Error& error, domain::TurnAction& llm_step,
                     const dispatch::DispatchResult& result) override {
    EngineDispatchHost host(e_, ctx, st_, opt_);
    RecordDispatchFailure(host, ctx, turn_id, st_, error, llm_step, result);
  }

 private:
  TurnEngine& e_;
  DispatchTurnState& st_;
  const DispatchPhaseOptions& opt_;
};

}  // namespace

bool EnterForcedDispatch(ForcedDispatchHost& host, const Ctx& ctx, std::string_view turn_id,
                         ForcedDispatchState& state) {
  const TurnHooks& hooks = host.Hooks();
  // Both tests come before the card is asked, so a turn that was tried or cancelled costs no
  // contract lookup.
  if (state.attempted || host.IsCancelled()) return false;
  zb::Result<std::optional<dispatch::ForcedIOContract>> contract = hooks.card->ClosingContract(ctx);
  // There are two layers to tell apart: a failed Result is a contract that could not be read, an
  // empty optional inside a good Result means there is none. The first returns true because the
  // turn has been ended here. Neither sets `attempted`; only a contract in hand does.
  if (!contract) {
    host.FailTurn(
        ctx, turn_id,
        zb::Error::Wrap(fmt::format(fmt::runtime(dispatch::kFmtForcedContractFailed), contract.error().Text()),
                        contract.error()));
    return true;
  }
  if (!*contract) return false;
  // The contract is stored before the loop state changes, since RunForcedDispatch completes the
  // turn at once if it finds none. The log line reads state.contract because the local one has
  // been moved from.
  state.contract = std::move(**contract);
  state.attempted = true;
  ctx->Logger()->Info(dispatch::kLogForcedEntering, {"turnID", std::string(turn_id), "card", state.contract->card_id,
                                                     "callable", state.contract->callable});
  host.SetLoopState(ctx, turn_id, TurnLoopState::kForcedDispatch);
  return true;
}

zb::Status RunForcedDispatch(ForcedDispatchHost& host, const Ctx& ctx, std::string_view turn_id,
                             ForcedDispatchState& state, const tools::ToolCaller& call_tool) {
  return ForcedPhase(host, ctx, turn_id, state, call_tool).Run();
}

ForcedDispatch MakeForcedDispatch(DispatchPhaseOptions options, DispatchStateKeyPtr key, tools::ToolCaller call_tool) {
  // The address names this pair's forced state in each engine.
  auto forced_key = std::make_shared<const char>('f');
  // Shared by both closures because each host keeps a plain reference to the options; the same
  // holds for the caller that ForcedPhase refers to.
  auto opts = std::make_shared<const DispatchPhaseOptions>(std::move(options));
  if (!key) key = std::make_shared<const DispatchStateKey>();
  auto caller = std::make_shared<const tools::ToolCaller>(std::move(call_tool));
  // Owning forced_key keeps its address allocated while a closure lives, so no other pair can get
  // the same one. Both closures reach the state through this function, which is how a contract
  // taken by maybe_enter is found by phase.
  const auto forced_of = [forced_key](TurnEngine& e) -> ForcedDispatchState& {
    return e.PhaseState<ForcedDispatchState>(forced_key.get(), [] { return std::make_shared<ForcedDispatchState>(); });
  };
  ForcedDispatch out;
  out.maybe_enter = [forced_of, opts, key](TurnEngine& e, const Ctx& ctx, std::string_view turn_id) {
    EngineForcedHost host(e, TurnDispatchState(e, *key, opts->uniform), *opts);
    return EnterForcedDispatch(host, ctx, turn_id, forced_of(e));
  };
  out.phase = [forced_of, opts, key, caller](TurnEngine& e, const Ctx& ctx, std::string_view turn_id) {
    EngineForcedHost host(e, TurnDispatchState(e, *key, opts->uniform), *opts);
    return RunForcedDispatch(host, ctx, turn_id, forced_of(e), *caller);
  };
  return out;
}

}  // namespace quillnest::agent::turn

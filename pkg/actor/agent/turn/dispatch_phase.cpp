// The dispatch phase: ingestion, image descriptions, attempts, records and
// the assistant message; and the engine's host for the phase and its
// attempts.
#include "pkg/actor/agent/turn/dispatch_phase.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/agent/dispatch/dispatch_attempts.h"
#include "pkg/actor/agent/dispatch/dispatch_records.h"
#include "pkg/actor/agent/dispatch/image_descriptions.h"
#include "pkg/actor/agent/dispatch/loop_guard.h"
#include "pkg/actor/agent/tools/app_tool_call.h"
#include "pkg/actor/agent/dispatch/tool_arguments.h"
#include "pkg/domain/step_fold.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/openai.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/invoke/stream.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::turn {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zarvo::base::Error;
using zarvo::base::Status;

// The stop reasons that end an answer with tool calls, as the protocols
// name them.
bool IsToolUseStop(std::string_view stop) { return stop == "tool_use" || stop == "toolUse" || stop == "tool_calls"; }

// Whether the calls of an answer run with this stop reason: a tool-use
// stop, or a plain end (which some services give an answer that called
// tools, and no stop chunk at all).
bool CallsMayRun(std::string_view stop) {
  // Finalize asks this only of answers that hold calls; "stop" without a call never gets here and
  // is taken as a final answer. For example "tool_calls" and an empty reason give true, "length"
  // gives false.
  return IsToolUseStop(stop) || stop == "stop" || stop == "end_turn" || stop.empty();
}

}  // namespace

// Keeps references to the engine, the state and the options, so all three must outlive the host.
// MakeDispatchPhase builds one on the stack for each run of the phase.
EngineDispatchHost::EngineDispatchHost(TurnEngine& engine, wendrel::actor::ContextPtr ctx, DispatchTurnState& state,
                                       const DispatchPhaseOptions& options)
    : engine_(engine), ctx_(std::move(ctx)), state_(state), options_(options) {}

// The step is stored before it is returned, so an event that names its ID follows a step already
// known. The caller gets its own copy, and later changes to it show only after another UpsertStep.
domain::TurnAction EngineDispatchHost::OpenStep(std::string_view kind, std::string_view title) {
  domain::TurnAction step = NewStep(engine_.NextStepSeq(), engine_.TurnID(), kind, title);
  engine_.Steps().Upsert(step);
  return step;
}
void EngineDispatchHost::UpsertStep(const domain::TurnAction& step) { engine_.Steps().Upsert(step); }
void EngineDispatchHost::EmitStepEvent(domain::StepEvent event) { engine_.Steps().Emit(std::move(event)); }
Status EngineDispatchHost::FlushEvents(const wa::ContextPtr& ctx) { return engine_.Steps().Flush(ctx); }
bool EngineDispatchHost::PauseRequested() { return engine_.PauseRequested(); }
wc::Signal EngineDispatchHost::Done() { return engine_.DoneSignal(); }
std::pair<wc::ContextPtr, wc::CancelFunc> EngineDispatchHost::LifecycleWithCancel(const wc::ContextPtr& parent) {
  return engine_.LifecycleWithCancel(parent);
}
// Stores the unit in the turn state as well as telling the hook, so that records made from this
// state can name the unit through Phase::Unit.
void EngineDispatchHost::OnResolvedUnit(const domain::ModelUnit& unit) {
  state_.resolved_unit = unit;
  engine_.Hooks().units->OnResolvedUnit(unit);
}
void EngineDispatchHost::OnRouteUnitFailed(const domain::ModelUnit& unit) {
  engine_.Hooks().units->OnRouteUnitFailed(unit);
}
void EngineDispatchHost::OnIdleTimeout(const std::optional<domain::ModelUnit>& unit,
                                       const std::optional<domain::UsageData>& usage) {
  // Without a workspace there is nothing to book the record under, so an idle timeout leaves no
  // statistics.
  if (engine_.WorkspaceID().empty()) return;
  const dispatch::TurnIdentity who{std::string(engine_.TurnID()), std::string(engine_.WorkspaceID()),
                                   std::string(engine_.ProjectID()), std::string(engine_.AgentID())};
  engine_.Hooks().units->RecordStats(
      ctx_, dispatch::BuildIdleTimeoutRecord(who, engine_.RequestStatCount(), unit, usage, engine_.Clock().Now()));
}

const TurnHooks& EngineDispatchHost::Hooks() const { return engine_.Hooks(); }
std::string_view EngineDispatchHost::AgentID() const { return engine_.AgentID(); }
std::string_view EngineDispatchHost::ProjectID() const { return engine_.ProjectID(); }
std::string_view EngineDispatchHost::WorkspaceID() const { return engine_.WorkspaceID(); }
const domain::TurnStartReq& EngineDispatchHost::StartReq() const { return engine_.StartReq(); }
const domain::ModelSlot& EngineDispatchHost::PrimarySlot() const { return engine_.PrimarySlot(); }
const std::vector<domain::ToolSpec>& EngineDispatchHost::Tools() const { return engine_.Tools(); }
const tools::ToolIndex& EngineDispatchHost::TurnToolIndex() const { return engine_.TurnToolIndex(); }
int EngineDispatchHost::MaxDispatchRetries() const { return engine_.MaxDispatchRetries(); }
const dispatch::DispatchRetryStrategy& EngineDispatchHost::RetryStrategy() const { return engine_.RetryStrategy(); }
wa::Clock& EngineDispatchHost::Clock() const { return engine_.Clock(); }
bool EngineDispatchHost::IsCancelled() const { return engine_.IsCancelled(); }
std::optional<wc::Signal> EngineDispatchHost::PauseDone() const { return engine_.PauseDone(); }
TurnHistory& EngineDispatchHost::History() { return engine_.History(); }
void EngineDispatchHost::AppendMessage(domain::ChatMessage message) { engine_.AppendMessage(std::move(message)); }
ChildWaiter& EngineDispatchHost::Children() { return engine_.Children(); }
void EngineDispatchHost::SetAcceptingInjects(bool accepting) { engine_.SetAcceptingInjects(accepting); }
void EngineDispatchHost::AddRequestStat(domain::TurnRequestStat stat) { engine_.AddRequestStat(std::move(stat)); }
std::size_t EngineDispatchHost::RequestStatCount() const { return engine_.RequestStatCount(); }
void EngineDispatchHost::SetTotalUsage(const domain::UsageData& usage) { engine_.SetTotalUsage(usage); }
int EngineDispatchHost::OpenToolCalls() const { return engine_.OpenToolCalls(); }
void EngineDispatchHost::AddOpenToolCalls(int n) { engine_.AddOpenToolCalls(n); }
void EngineDispatchHost::SetPendingCalls(std::vector<tools::PendingToolCall> calls) {
  engine_.SetPendingCalls(std::move(calls));
}
void EngineDispatchHost::SetLoopState(const Ctx& ctx, std::string_view turn_id, TurnLoopState state) {
  engine_.SetLoopState(ctx, turn_id, state);
}
void EngineDispatchHost::FailTurn(const Ctx& ctx, std::string_view turn_id, const Error& error) {
  engine_.FailTurn(ctx, turn_id, error);
}
void EngineDispatchHost::ReportDiagnosticIfSet(const Ctx& ctx, std::string_view source, std::string_view message,
                                               std::string_view turn_id) {
  engine_.ReportDiagnosticIfSet(ctx, source, message, turn_id);
}
// The option may be unset, and then this is false and the turn completes as usual. True means the
// callback has taken the turn over: Finalize then returns without setting a loop state of its own.
bool EngineDispatchHost::EnterForcedDispatch(const Ctx& ctx, std::string_view turn_id) {
  return options_.maybe_enter_forced_dispatch && options_.maybe_enter_forced_dispatch(engine_, ctx, turn_id);
}

namespace {

// One object serves one call. It holds references and a view of the turn ID, so the caller's
// arguments must outlive it, and whatever has to last from one dispatch to the next belongs in the
// DispatchTurnState.
class Phase {
 public:
  Phase(DispatchPhaseHost& host, const wa::ContextPtr& ctx, std::string_view turn_id, DispatchTurnState& state,
        const DispatchPhaseOptions& options)
      : host_(host), ctx_(ctx), turn_id_(turn_id), st_(state), opt_(options), log_(ctx->Logger()) {}

  // An OK status says only that the phase ended in order, not that the turn went well: what comes
  // next is told through the loop state or FailTurn on the host. An error status is returned for a
  // cancel, a failed wait for children or failed attempts.
  Status Run() {
    // Taken in before the check for an ended turn, so messages that were waiting are in the
    // history even when no request follows.
    const std::size_t ingested = IngestPendingMessages();
    if (Ended()) return zarvo::base::Fail(wc::kCanceled);
    // No request goes out while delegated children still owe their
    // results; a pause ends the wait and the next dispatch waits again.
    if (host_.Children().HasPending()) {
      if (Status st = host_.Children().Wait(ctx_, host_.Done(), host_.PauseDone()); !st) return st;
      // Children still pending after a wait without error mean that the wait was cut short by a
      // pause. The state goes back to dispatch, so the phase runs from the top again and no
      // request is sent now.
      if (host_.Children().HasPending()) {
        host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kDispatch);
        return {};
      }
      // More messages may have come in during the wait; without this second intake the request
      // would go out without them.
      IngestPendingMessages();
    }
    log_->Debug(kLogPhaseDispatch, {"history", static_cast<std::int64_t>(host_.History().Size()), "pendingMsgs",
                                    static_cast<std::int64_t>(ingested)});
    // Has to run before the attempts: it sets images_as_text and writes the recognition texts, and
    // BuildHistory reads both when it prepares the messages.
    RecognizeHistoryImages();

    // One step shared by all attempts of this dispatch and by the records afterwards. An empty ID
    // means that no step has been opened yet, and the code below tests for that in several places.
    domain::TurnAction llm_step;
    // Kept in the state because they are needed only once the answer is in, when RecordOutcome
    // compares them with the input tokens the service reports.
    std::tie(st_.last_delta_cc, st_.last_delta_est) = host_.History().TakeDeltaCounts();

    dispatch::DispatchAttemptConfig config;
    config.turn_id = std::string(turn_id_);
    config.max_retries = host_.MaxDispatchRetries();
    config.primary_candidates = host_.PrimarySlot().Candidates;
    // A strategy set on the host wins; the default one gets its random numbers from Uniform(), so
    // a source given in the options governs it too.
    config.strategy = host_.RetryStrategy() ? host_.RetryStrategy() : dispatch::DefaultDispatchRetryStrategy(Uniform());
    config.input_unit = host_.StartReq().Input.Unit;

    AttemptOps ops(*this, llm_step);
    // The compaction failure count is the one FinalizeToolCalls keeps, so trouble with compaction
    // is remembered across dispatches.
    dispatch::DispatchAttemptsResult r = dispatch::RunDispatchAttempts(config, ops, st_.compaction_failures, log_);
    using End = dispatch::DispatchAttemptsResult::End;
    switch (r.end) {
      // A pause is not a failure: no step is marked failed, and the same dispatch is made anew
      // when the turn goes on.
      case End::kPaused: host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kDispatch); return {};
      // A cancel is passed up without a failure record; the general cancel error stands in when
      // the attempts gave none.
      case End::kCancelled: return zarvo::base::Fail(r.error.value_or(wc::kCanceled));
      // This end must come with an error, since it is read without a check. The failure is
      // recorded before returning, so the steps and the diagnostic are out by the time the caller
      // sees the error.
      case End::kFailed: RecordDispatchFailure(*r.error, llm_step, r.last.result); return zarvo::base::Fail(*r.error);
      case End::kSucceeded: break;
    }
    RecordDispatchSuccess(llm_step, r.last.result);
    return {};
  }

  // What the attempts do through this dispatch, the LLM step they fill
  // included.
  class AttemptOps final : public dispatch::DispatchAttemptOps {
   public:
    AttemptOps(Phase& phase, domain::TurnAction& llm_step) : p_(phase), llm_step_(llm_step) {}

    dispatch::DispatchOutcome Attempt(domain::SharedMessages messages, const std::string& reasoning_step_id) override {
      // Cleared for each attempt, or one that fails before it reaches a unit would be recorded
      // under the unit of the attempt before it. Afterwards the outcome's unit is the one that
      // counts.
      p_.st_.resolved_unit = {};
      dispatch::DispatchOutcome o = dispatch::RunDispatch(
          p_.ctx_, p_.host_, p_.Attempt(std::move(messages), &llm_step_, reasoning_step_id), p_.host_.Clock());
      p_.st_.resolved_unit = o.resolved_unit;
      return o;
    }
    domain::SharedMessages BuildHistory(std::int64_t limit) override {
      return BuildTurnDispatchHistory(p_.host_, p_.st_, limit);
    }
    bool Cancelled() override { return p_.Ended(); }
    // A cancellation counts as a pause only when a pause was asked for and the turn itself is not
    // cancelled. With both a pause and a cancel present, the cancel wins.
    bool CanceledByPause(const Error& err) override {
      return (err.Is(wc::kCanceled) || err.Is(wendrel::invoke::kErrCallCancelled)) && p_.host_.PauseRequested() &&
             !p_.host_.IsCancelled();
    }
    int OpenToolCalls() override { return p_.host_.OpenToolCalls(); }
    std::optional<Status> Compact() override {
      // No value means that compaction is not done within this turn, which differs from a Status
      // that tells whether a compaction worked.
      if (!p_.host_.Hooks().units->CompactsInTurn()) return std::nullopt;
      return p_.host_.Hooks().units->Compact(p_.ctx_, p_.turn_id_, "");
    }
    void FoldHistory() override { p_.host_.History().Fold(); }
    void ReportDiagnostic(const domain::OracleReportDiagnosticReq& d) override {
      p_.host_.Hooks().steps->ReportDiagnostic(p_.ctx_, d);
    }
    // The result is dropped on purpose of the cast: an event that cannot be sent does not stop the
    // dispatch.
    void EmitTurnEvent(const domain::TurnEvent& ev) override {
      (void)p_.ctx_->EmitEvent(dispatch::kTurnEventKind, zarvo::schema::Any(ev));
    }
    void ResetStreamedSteps(const std::string& reasoning_step_id) override {
      p_.ResetStreamedSteps(llm_step_, reasoning_step_id);
    }
    std::string LlmStepID() override { return llm_step_.ID; }
    std::optional<zarvo::base::Time> Now() override { return p_.host_.Clock().Now(); }
    // True when the whole delay went by, false when the context's lifecycle or the host's Done
    // signal came first, so a backoff never holds up a turn that is ending.
    bool Wait(dispatch::Duration d) override {
      const std::optional<std::size_t> which =
          wc::SelectFor({p_.ctx_->Lifecycle()->Done(), p_.host_.Done()}, d, p_.host_.Clock());
      return !which.has_value();
    }

   private:
    Phase& p_;
    domain::TurnAction& llm_step_;
  };

  // The building blocks below also serve the public functions at the end.
  dispatch::Uniform01 Uniform() const { return opt_.uniform ? opt_.uniform : dispatch::SystemUniform01(); }

  // Two separate signals can end the work, the context's lifecycle and the host's own; either one
  // is enough.
  bool Ended() const { return ctx_->Lifecycle()->Done().IsSet() || host_.Done().IsSet(); }

  // The number of messages taken in.
  std::size_t IngestPendingMessages() {
    // Messages pending in the history come first, then the submits held by the input hook. Both go
    // in as one batch, which fixes their order in the history.
    std::vector<domain::ChatMessage> messages = host_.History().TakePending();
    for (domain::ChatMessage& m : host_.Hooks().input->TakePendingSubmits()) messages.push_back(std::move(m));
    const std::size_t n = messages.size();
    if (n > 0) host_.History().Ingest(std::move(messages));
    return n;
  }

  // Resolved anew on every call, so each retry works with the targets the hook gives at that
  // moment.
  std::vector<dispatch::DispatchTarget> Targets() const {
    return host_.Hooks().units->ResolveTargets(ctx_, host_.PrimarySlot());
  }

  // The attempt takes `messages` over: they travel beside the request, which
  // carries none.
  dispatch::DispatchAttempt Attempt(domain::SharedMessages messages, domain::TurnAction* llm_step,
                                    const std::string& reasoning_step_id,
                                    const domain::ToolSpec* forced_tool = nullptr) {
    dispatch::DispatchRequestInput in;
    in.turn_id = std::string(turn_id_);
    in.workspace_id = std::string(host_.WorkspaceID());
    in.project_id = std::string(host_.ProjectID());
    in.agent_id = std::string(host_.AgentID());
    // These pointers borrow from the host and are held by the local input only, which is gone when
    // this method returns.
    in.start = &host_.StartReq();
    in.tools = &host_.Tools();
    in.goal_block = host_.Hooks().units->GoalBlock(ctx_);
    in.assemble = opt_.assemble_system_prompt;
    // Null for the ordinary attempts, as AttemptOps passes no tool; a value comes in only through
    // MakeDispatchAttempt.
    in.forced_tool = forced_tool;
    dispatch::DispatchAttempt a;
    a.turn_id = std::string(turn_id_);
    a.request = dispatch::BuildDispatchRequest(in);
    a.messages = std::move(messages);
    a.tools = host_.TurnToolIndex();
    a.targets = Targets();
    a.unit_locked = dispatch::IsUnitLockedSlot(host_.PrimarySlot().Candidates);
    a.input_unit = host_.StartReq().Input.Unit;
    // A plain pointer to the caller's step, which must stay alive and in place until the attempt
    // is over. It may be null, as the parameter is a pointer and is not read here.
    a.llm_step = llm_step;
    a.reasoning_step_id = reasoning_step_id;
    return a;
  }

  // Lets a model without vision work with images by giving it a text for each. Only the first
  // target decides; the texts are stored in the history, so an image recognized once need not be
  // recognized in every later dispatch.
  void RecognizeHistoryImages() {
    // Reset on each dispatch, because the first target may now be a model that sees images, and
    // then they must go out as images again.
    st_.images_as_text = false;
    bool any_image = false;
    // A cheap look through a view comes first, so that a history without images, the common case,
    // costs no copy.
    host_.History().Visit([&](domain::MessageView h) { any_image = !dispatch::UserImages(h, false).empty(); });
    if (!any_image) return;
    // Only a history with images is copied: their recognition calls out.
    const std::vector<domain::ChatMessage> history = host_.History().Messages();
    const std::vector<dispatch::DispatchTarget> targets = Targets();
    // Images stay as they are unless it is certain that the first target cannot see them: there
    // must be a target, with a reference to call and a named model that is known to lack vision.
    if (targets.empty() || !targets[0].agg_ref || targets[0].unit.Model.empty() ||
        !llmclient::ModelLacksVision(targets[0].unit.Model)) {
      return;
    }
    // Set before the list of open images is looked at, so a history whose images all have their
    // text already still goes out with text in place of images.
    st_.images_as_text = true;
    const std::vector<dispatch::PendingImage> pending = dispatch::UserImages(history, true);
    if (pending.empty() || !ctx_->Planner()) return;
    for (const dispatch::PendingImage& p : pending) {
      // The index was found in the copy but is used on the live history below, so it relies on
      // messages keeping their positions while the recognition runs.
      const domain::ChatMessage& m = history[p.message];
      zarvo::base::Result<std::string> text =
          dispatch::RecognizeImageBlock(ctx_, targets[0].agg_ref, m.Content[p.block].ImageURL);
      std::string recognition;
      if (text) {
        recognition = *text;
      } else {
        // A failed recognition does not fail the turn. A note with the reason takes the place of
        // the text, and the block is marked Recognized just like a successful one.
        log_->Warn(dispatch::kLogImageRecognitionFailed,
                   {"turnID", std::string(turn_id_), "error", text.error().Text()});
        recognition = dispatch::RecognitionFailureNote(text.error().Text());
      }
      host_.History().UpdateMessage(p.message, [&](domain::ChatMessage& changed) {
        // The live message is checked again, since it may hold fewer blocks than the copy did; in
        // that case it is left unchanged.
        if (p.block >= changed.Content.size()) return;
        changed.Content[p.block].Recognized = true;
        changed.Content[p.block].RecognitionText = recognition;
      });
      host_.Hooks().steps->OnImageRecognized(m.ID, static_cast<int>(p.block), true, recognition);
    }
  }

  // Wipes what a failed attempt has streamed so that a retry does not add to it. With "Hel" shown
  // when the stream broke, the text becomes empty and the reset event tells listeners to drop it.
  // The step keeps its ID.
  void ResetStreamedSteps(domain::TurnAction& llm_step, const std::string& reasoning_step_id) {
    if (!llm_step.ID.empty()) {
      llm_step.Text.clear();
      host_.UpsertStep(llm_step);
      host_.EmitStepEvent(NewStepEvent(domain::kStepReset, llm_step.ID, turn_id_));
    }
    // Only the ID of the reasoning step is known here, not its text, so the event alone does the
    // reset.
    if (!reasoning_step_id.empty()) host_.EmitStepEvent(NewStepEvent(domain::kStepReset, reasoning_step_id, turn_id_));
  }

  // Built from the unit of the last attempt and the one named in the start request. It can be
  // empty, so callers test it before reading provider or model.
  std::optional<domain::ModelUnit> Unit() const {
    return dispatch::DispatchUnit(st_.resolved_unit, host_.StartReq().Input.Unit);
  }

  // Works over the compiled context, the whole history and the tools. Its callers turn to it only
  // when the service reported no usage or no input tokens.
  std::int64_t EstimatedInput() const {
    std::int64_t tokens = 0;
    host_.History().Visit([&](domain::MessageView h) {
      tokens = dispatch::EstimatedInputTokens(host_.StartReq().CompiledContext, h, host_.Tools());
    });
    return tokens;
  }

  void RecordDispatchFailure(const Error& err, domain::TurnAction& llm_step, const dispatch::DispatchResult& result) {
    {
      domain::OracleReportDiagnosticReq d;
      d.Severity = "error";
      d.Source = "dispatch";
      d.Message = err.Text();
      d.TurnID = std::string(turn_id_);
      d.StepID = llm_step.ID;
      d.Unit = Unit();
      d.HttpStatus = llmclient::ExtractHTTPStatus(&err);
      host_.Hooks().steps->ReportDiagnostic(ctx_, d);
    }
    // Both IDs must be empty: where only a reasoning step was opened, that step carries the error
    // and no further one is needed.
    if (llm_step.ID.empty() && result.reasoning_step_id.empty()) {
      // Refused before any answer came (a rejected key, a unit its health
      // keeps out): no step was opened, so one is opened now to carry the
      // provider's reason into the turn's steps, where the user sees it.
      llm_step = host_.OpenStep("llm_call", "llm");
      domain::StepEvent opened = NewStepEvent(domain::kStepOpened, llm_step.ID, turn_id_);
      opened.StepType = "text";
      opened.Role = "assistant";
      if (const std::optional<domain::ModelUnit> unit = Unit()) {
        opened.Model = unit->Model;
        opened.Provider = unit->Provider;
      }
      host_.EmitStepEvent(std::move(opened));
    }
    // Also true for the step opened just above, so listeners see it opened and then failed, in
    // that order.
    if (!llm_step.ID.empty()) {
      llm_step.State = "failed";
      llm_step.Error = err.Text();
      host_.UpsertStep(llm_step);
      domain::StepEvent ev = NewStepEvent(domain::kStepError, llm_step.ID, turn_id_);
      ev.Error = err.Text();
      host_.EmitStepEvent(std::move(ev));
    }
    // The reasoning step is not kept as an object between attempt and record; it is put together
    // again around its ID, which is what ties it to the step already shown.
    if (!result.reasoning_step_id.empty()) {
      domain::TurnAction step;
      step.ID = result.reasoning_step_id;
      step.Kind = "reasoning";
      step.Title = "reasoning";
      step.State = "failed";
      step.Error = err.Text();
      host_.UpsertStep(step);
      domain::StepEvent ev = NewStepEvent(domain::kStepError, step.ID, turn_id_);
      ev.Error = err.Text();
      host_.EmitStepEvent(std::move(ev));
    }
  }

  // The outcome goes first: usage and steps are booked even when Finalize then fails the turn, and
  // Finalize is what settles the next loop state.
  void RecordDispatchSuccess(domain::TurnAction& llm_step, const dispatch::DispatchResult& r) {
    RecordOutcome(llm_step, r);
    Finalize(r);
  }

  // Everything a successful attempt leaves but the assistant message; the
  // context budget and the calibration only when `budget` is set.
  void RecordOutcome(domain::TurnAction& llm_step, const dispatch::DispatchResult& r, bool budget = true) {
    const TurnHooks& hooks = host_.Hooks();
    // For display only. Where the service gave no usage this is an estimate, and it must not reach
    // the request statistics or the totals below, which take reported usage alone.
    const domain::UsageData shown =
        r.usage ? *r.usage : dispatch::EstimateDisplayUsage(EstimatedInput(), r.text, r.reasoning_text);
    if (!llm_step.ID.empty()) {
      llm_step.Text = r.text;
      llm_step.State = "completed";
      llm_step.Usage = shown;
      host_.UpsertStep(llm_step);
      domain::StepEvent ev = NewStepEvent(domain::kStepClosed, llm_step.ID, turn_id_);
      ev.Usage = shown;
      host_.EmitStepEvent(std::move(ev));
    }
    if (!r.reasoning_step_id.empty()) {
      domain::TurnAction step;
      step.ID = r.reasoning_step_id;
      step.Kind = "reasoning";
      step.Title = "reasoning";
      step.Text = r.reasoning_text;
      step.State = "completed";
      host_.UpsertStep(step);
      host_.EmitStepEvent(NewStepEvent(domain::kStepClosed, step.ID, turn_id_));
    }
    if (r.usage) {
      const std::optional<domain::ModelUnit> unit = Unit();
      std::optional<llmclient::CostRate> rate;
      // A price can be looked up only with both names known; otherwise the rate stays empty and
      // the statistic is built without one.
      if (unit && !unit->Provider.empty() && !unit->Model.empty()) {
        rate = hooks.units->CostRateFor(ctx_, unit->Provider, unit->Model);
      }
      // Numbers start at one: with two requests already counted, this one becomes the third.
      host_.AddRequestStat(dispatch::BuildRequestStat(turn_id_, host_.RequestStatCount() + 1, unit, *r.usage,
                                                      r.stop_reason, rate, host_.Clock().Now()));
    }
    dispatch::AccumulateDispatchState(st_.totals, r.text, r.usage ? &*r.usage : nullptr);
    if (st_.totals.total_usage) {
      host_.SetTotalUsage(*st_.totals.total_usage);
      hooks.units->OnUsageUpdated(*st_.totals.total_usage);
    }
    if (!budget) return;
    if (r.usage && r.usage->InputTokens > 0) {
      hooks.units->OnContextBudgetUpdated(*r.usage);
      // Compares the reported input with the figure of the request before, still held in the
      // totals, and passes on a growth only when there is one to learn from.
      if (std::optional<std::int64_t> growth =
              dispatch::CalibrationGrowth(st_.totals, st_.last_delta_est, r.usage->InputTokens)) {
        hooks.units->Calibrate(st_.last_delta_cc, st_.last_delta_est, *growth);
      }
      // Must come after the calibration, which would otherwise measure this request against
      // itself.
      st_.totals.last_actual_input_tokens = r.usage->InputTokens;
    } else if (!r.usage ||
               r.usage->InputTokens + r.usage->CacheReadInputTokens + r.usage->CacheCreationInputTokens <= 0) {
      // Used when the service told nothing about the input. With 0 input tokens but 5000 read from
      // the cache, neither branch applies and the budget stays as it was; with all three at 0 the
      // estimate is used.
      hooks.units->OnContextBudgetEstimate(EstimatedInput());
    }
  }

  std::string NewMessageID() const { return ctx_->NewID().String(); }

  // Sorts the answer into one of its ends: calls to run, calls cut off, a promised call that never
  // came, or a final answer. Each path sets a loop state, fails the turn or leaves that to the
  // forced dispatch.
  void Finalize(const dispatch::DispatchResult& r) {
    if (!r.calls.empty()) {
      // Calls the model made are run, whichever way its service reports
      // the end of an answer that called tools; an answer cut short
      // ("length") may have cut their arguments too, so the turn fails
      // instead of running them or taking the answer for a final one.
      if (CallsMayRun(r.stop_reason)) {
        FinalizeToolCalls(r);
      } else {
        host_.FailTurn(
            ctx_, turn_id_,
            Error(fmt::format(fmt::runtime(kFmtCallsCutOff), zarvo::base::Quote(r.stop_reason), r.calls.size())));
      }
      return;
    }
    // The model announced tool calls but sent none, so the request is made again, and nothing of
    // this answer enters the history.
    if (IsToolUseStop(r.stop_reason)) {
      ++st_.empty_tool_use_retries;
      // The count is raised before the test: with a limit of 2, the first and second such answers
      // in a row are retried, and the third falls through and is taken as a final answer.
      if (st_.empty_tool_use_retries <= kMaxEmptyToolUseRetries) {
        log_->Warn(kLogEmptyToolUse, {"retry", static_cast<std::int64_t>(st_.empty_tool_use_retries)});
        host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kDispatch);
        return;
      }
      log_->Error(kLogEmptyToolUseGaveUp);
    }
    // A final answer.
    st_.empty_tool_use_retries = 0;
    // Closed before the answer is stored, so that nothing is injected into a turn about to
    // complete. Only the task reminder below opens it again.
    host_.SetAcceptingInjects(false);
    // An answer with neither text nor reasoning leaves no message behind.
    if (!r.text.empty() || !r.reasoning_text.empty()) {
      host_.AppendMessage(AssistantText(r.text, r.reasoning_text, r.usage));
    }
    // The flag lives in the turn state and lets the reminder out once; without it a model that
    // leaves its tasks open would be sent round again without end.
    if (!st_.task_reminder_emitted) {
      const std::vector<domain::TurnTask> tasks = host_.Hooks().input->UnfinishedTasks();
      if (!tasks.empty()) {
        st_.task_reminder_emitted = true;
        host_.AppendMessage(AssistantText(BuildUnfinishedTaskReminderText(tasks), "", r.usage));
        // The turn goes on after all, so injected messages are welcome again before the next
        // dispatch.
        host_.SetAcceptingInjects(true);
        host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kDispatch);
        return;
      }
    }
    // A task card that owes its closing call takes the turn over.
    if (host_.EnterForcedDispatch(ctx_, turn_id_)) return;
    // Reached only when no call, no retry, no reminder and no forced dispatch has claimed the
    // turn.
    host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kCompleted);
  }

  // There is always one text block, even with empty text, as in an answer that holds only
  // reasoning.
  domain::ChatMessage AssistantText(std::string text, std::string reasoning,
                                    const std::optional<domain::UsageData>& usage) const {
    domain::ChatMessage m;
    m.ID = NewMessageID();
    m.Role = "assistant";
    domain::ContentBlock b;
    b.Type = "text";
    b.Text = std::move(text);
    m.Content.push_back(std::move(b));
    m.ReasoningContent = std::move(reasoning);
    m.Usage = usage;
    return m;
  }

  // Turns the streamed calls into two matching lists, the tool_use blocks of the assistant message
  // and the pending calls to run, tied by their IDs. Then come compaction, the message, the loop
  // guard and the handover to the audit state, in an order that matters at each step.
  void FinalizeToolCalls(const dispatch::DispatchResult& r) {
    const TurnHooks& hooks = host_.Hooks();
    std::vector<domain::ContentBlock> blocks;
    if (!r.text.empty()) {
      domain::ContentBlock b;
      b.Type = "text";
      b.Text = r.text;
      blocks.push_back(std::move(b));
    }
    std::vector<tools::PendingToolCall> calls;
    std::vector<std::string> ids;
    for (const dispatch::StreamedToolCall& s : r.calls) {
      // Filled by position, so the order must follow the fields of PendingToolCall. The raw form
      // is made from the arguments as the model sent them, before any repair.
      tools::PendingToolCall call{s.ID,          s.LLMName,     s.CallableID,
                                  s.UnknownTool, false,         s.Input,
                                  s.EffectKind,  s.ServiceName, dispatch::RawToolCallForm(s.ID, s.LLMName, s.Input)};
      const dispatch::ArgumentCheck check = dispatch::CheckToolArguments(s.Input);
      const wa::LogArgs fields = {"toolName", s.LLMName,  "toolID",
                                  s.ID,       "inputLen", static_cast<std::int64_t>(s.Input.size())};
      if (check.outcome == dispatch::ArgumentCheck::Outcome::kRepaired) log_->Warn(dispatch::kLogArgsRepaired, fields);
      if (check.outcome == dispatch::ArgumentCheck::Outcome::kMalformed) {
        // A malformed call is marked, not dropped: it stays in the message and among the pending
        // calls, so its ID can still be answered.
        call.MalformedArgs = true;
        log_->Warn(dispatch::kLogArgsMalformed, fields);
        dispatch::MalformedCall m{std::string(turn_id_), s.ID,    s.LLMName,        s.CallableID,
                                  s.ServiceName,         s.Input, call.RawToolCall, host_.StartReq().Input.Unit};
        hooks.steps->ReportDiagnostic(ctx_, dispatch::MalformedArgsDiagnostic(m));
      }
      // The checked input replaces the streamed one in both the call and the message block, so the
      // history shows the same arguments that are handed on.
      call.Input = check.input;
      // Comes after the input is set, because the effect is worked out from the call as a whole.
      call.EffectKind = tools::DirectAppInvokeEffect(call, host_.TurnToolIndex());
      domain::ContentBlock use;
      use.Type = "tool_use";
      use.ToolUseID = call.ID;
      use.ToolName = call.LLMName;
      use.Input = call.Input;
      blocks.push_back(std::move(use));
      ids.push_back(fmt::format("{}={}", call.LLMName, call.ID));
      calls.push_back(std::move(call));
    }
    host_.AddOpenToolCalls(static_cast<int>(calls.size()));
    log_->Debug(kLogFinalizeAssistant,
                {"turnID", std::string(turn_id_), "toolUseIDs", fmt::format("{}", fmt::join(ids, ","))});

    // Cached tokens are counted in, as they fill the context window too: 200 new, 9000 read from
    // and 800 written to the cache make 10000. Taking the 200 alone would put off compaction far
    // too long.
    std::int64_t size =
        r.usage ? r.usage->InputTokens + r.usage->CacheReadInputTokens + r.usage->CacheCreationInputTokens : 0;
    if (size < 1) size = EstimatedInput();
    const domain::CompiledContext& compiled = host_.StartReq().CompiledContext;
    const std::int64_t budget = hooks.units->TokenBudget();
    // Runs before the assistant message is appended, so the history being compacted does not yet
    // hold tool_use blocks whose results are still to come.
    if (size > 0 && hooks.units->CompactsInTurn() &&
        dispatch::ShouldCompactAfterDispatch(size, st_.compaction_failures, budget, compiled.ContextWindowSize,
                                             compiled.CompactionPolicy ? &*compiled.CompactionPolicy : nullptr)) {
      // A failed compaction does not stop the calls. It raises the count that
      // ShouldCompactAfterDispatch is given next time, and one success sets the count back to
      // zero.
      if (Status st = hooks.units->Compact(ctx_, turn_id_, ""); !st) {
        ++st_.compaction_failures;
        log_->Error(kLogPreToolCompactFailed, {"error", st.error().Text(), "inputTokens", size});
      } else {
        st_.compaction_failures = 0;
      }
    }

    domain::ChatMessage m;
    m.ID = NewMessageID();
    m.Role = "assistant";
    m.Content = std::move(blocks);
    m.ReasoningContent = r.reasoning_text;
    m.Usage = r.usage;
    // Appended before the loop guard judges, so the answer is in the history even when the guard
    // ends the turn.
    host_.AppendMessage(std::move(m));

    // The guard is part of the turn state, so it can compare this answer with earlier ones and let
    // strikes add up over several dispatches.
    const dispatch::LoopGuardVerdict v = st_.loop_guard.Check(r.reasoning_text, r.text);
    if (v.action == dispatch::LoopGuardVerdict::Action::kBreak) {
      log_->Warn(kLogLoopGuardBreak, {"turnID", std::string(turn_id_), "similarity", v.similarity, "strikes",
                                      static_cast<std::int64_t>(v.strikes)});
      host_.ReportDiagnosticIfSet(ctx_, "loop-guard", v.text, turn_id_);
      // Returns without handing over the pending calls, so the calls of a repeating answer are not
      // run.
      host_.FailTurn(ctx_, turn_id_, Error(v.text));
      return;
    }
    if (v.action == dispatch::LoopGuardVerdict::Action::kCorrect) {
      log_->Warn(kLogLoopGuardCorrection, {"turnID", std::string(turn_id_), "similarity", v.similarity, "strike",
                                           static_cast<std::int64_t>(v.strikes)});
      domain::ChatMessage correction;
      correction.Role = "user";
      domain::ContentBlock b;
      b.Type = "text";
      b.Text = v.text;
      correction.Content.push_back(std::move(b));
      // Queued, not appended: a user message placed now would stand between the calls and their
      // results. The next IngestPendingMessages takes it in, and this answer's calls still run.
      host_.History().QueuePending({std::move(correction)});
    }
    // The calls must be in place before the state changes to audit, since the work that follows
    // starts from them.
    host_.SetPendingCalls(std::move(calls));
    st_.empty_tool_use_retries = 0;
    host_.SetLoopState(ctx_, turn_id_, TurnLoopState::kAudit);
  }

  DispatchPhaseHost& host_;
  // A reference to the caller's pointer, not a share in the context; the logger below is held by a
  // pointer of its own.
  const wa::ContextPtr& ctx_;
  const std::string_view turn_id_;
  DispatchTurnState& st_;
  const DispatchPhaseOptions& opt_;
  const wa::LoggerPtr log_;
};

}  // namespace

// The state is found by the address of the key, not by any content, so phases that are to share
// one state must pass the very same key object.
DispatchTurnState& TurnDispatchState(TurnEngine& engine, const DispatchStateKey& key,
                                     const dispatch::Uniform01& uniform) {
  return engine.PhaseState<DispatchTurnState>(
      &key, [&] { return std::make_shared<DispatchTurnState>(uniform ? uniform : dispatch::SystemUniform01()); });
}

TurnPhase MakeDispatchPhase(DispatchPhaseOptions options, DispatchStateKeyPtr key) {
  auto opts = std::make_shared<const DispatchPhaseOptions>(std::move(options));
  // Each phase made without a key gets one of its own and so shares its state with no other phase.
  // The returned function holds the key, which keeps its address valid and unique for as long as
  // the phase exists.
  if (!key) key = std::make_shared<const DispatchStateKey>();
  return [opts, key](TurnEngine& engine, const Ctx& ctx, std::string_view turn_id) -> Status {
    DispatchTurnState& state = TurnDispatchState(engine, *key, opts->uniform);
    // Made per run, as it is bound to the engine and context of that run, while the options and
    // the key serve every run of the phase.
    EngineDispatchHost host(engine, ctx, state, *opts);
    return RunDispatchPhase(host, ctx, turn_id, state, *opts);
  };
}

Status RunDispatchPhase(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id, DispatchTurnState& state,
                        const DispatchPhaseOptions& options) {
  return Phase(host, ctx, turn_id, state, options).Run();
}

domain::SharedMessages BuildTurnDispatchHistory(DispatchPhaseHost& host, const DispatchTurnState& state,
                                                std::int64_t tool_result_limit) {
  const domain::SharedMessages history = host.History().Shared();
  const std::vector<domain::SummarySegment> segments = host.History().SummarySegments();
  // The memos are optional; without them the same history is built with nothing kept from earlier
  // builds.
  HistoryMemos* memos = host.History().Memos();
  if (memos == nullptr) {
    return dispatch::BuildDispatchHistory(history, segments, state.images_as_text, tool_result_limit);
  }
  // Held for the whole build, because the builder works directly on the memo passed to it.
  std::lock_guard lock(memos->mu);
  return dispatch::BuildDispatchHistory(history, segments, state.images_as_text, tool_result_limit, &memos->sent);
}

dispatch::DispatchAttempt MakeDispatchAttempt(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id,
                                              DispatchTurnState& state, const DispatchPhaseOptions& options,
                                              domain::SharedMessages messages, domain::TurnAction* llm_step,
                                              const std::string& reasoning_step_id,
                                              const domain::ToolSpec* forced_tool) {
  // The Phase is gone after this statement, but the attempt has its own copy of the turn ID. Its
  // step pointer still refers to the caller's step, which must live on.
  return Phase(host, ctx, turn_id, state, options)
      .Attempt(std::move(messages), llm_step, reasoning_step_id, forced_tool);
}

void RecordDispatchOutcome(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id, DispatchTurnState& state,
                           domain::TurnAction& llm_step, const dispatch::DispatchResult& result, bool budget) {
  // Default options will do, as RecordOutcome and its helpers read none of them. No loop state is
  // set either: the caller decides how the turn goes on.
  const DispatchPhaseOptions options;
  Phase(host, ctx, turn_id, state, options).RecordOutcome(llm_step, result, budget);
}

void RecordDispatchFailure(DispatchPhaseHost& host, const Ctx& ctx, std::string_view turn_id, DispatchTurnState& state,
                           const zarvo::base::Error& error, domain::TurnAction& llm_step,
                           const dispatch::DispatchResult& result) {
  const DispatchPhaseOptions options;
  // Records the diagnostic and the failed steps only; returning the error or failing the turn is
  // left to the caller.
  Phase(host, ctx, turn_id, state, options).RecordDispatchFailure(error, llm_step, result);
}

}  // namespace quillnest::agent::turn

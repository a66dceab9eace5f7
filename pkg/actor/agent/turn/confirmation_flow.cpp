// The confirmation flow shared by plan, goal, goal-card and workflow
// submissions.
#include "pkg/actor/agent/turn/confirmation_flow.h"

#include <fmt/format.h>

#include "pkg/actor/agent/turn/execute_phase.h"
#include "pkg/actor/agent/dispatch/tool_arguments.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/select.h"

namespace quillnest::agent::turn {
namespace {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

// Finds the batch step that belongs to a tool call, or null when none carries its id. The pointer
// leads into the host's batch, so callers copy the step before they change it and hand it to
// Upsert.
const domain::TurnAction* StepOf(const ConfirmationHost& e, std::string_view tool_use_id) {
  for (const domain::TurnAction& s : e.BatchSteps()) {
    if (s.ToolUseID == tool_use_id) return &s;
  }
  return nullptr;
}

// Both ways of closing a call come through here. The check keeps the count from going below zero
// when no call is open.
void LowerOpenCalls(ConfirmationHost& e) {
  if (e.OpenToolCalls() > 0) e.AddOpenToolCalls(-1);
}

// Adds the answer to a call to the message history, tied to it by the call's id. Successful and
// failed calls both use it, so the model finds a result for the call in either case.
void AppendToolResult(ConfirmationHost& e, const Ctx& ctx, const tools::PendingToolCall& call, std::string text,
                      bool is_error) {
  domain::ContentBlock b;
  b.Type = "tool_result";
  b.ToolUseID = call.ID;
  b.Text = std::move(text);
  b.IsError = is_error;
  domain::ChatMessage m;
  m.ID = ctx->NewID().String();
  m.Role = "tool";
  m.Content.push_back(std::move(b));
  e.AppendMessage(std::move(m));
}

// Closes the call as failed: `error_event` names the event after the
// result block ("step.error"), `with_error` also sets the step's Error.
void CloseFailed(ConfirmationHost& e, const Ctx& ctx, std::string_view turn_id, const tools::PendingToolCall& call,
                 const std::string& message) {
  // The count and the result message at the end do not depend on the step: when no step is found,
  // the step update and its events are left out, but the model still gets its answer.
  LowerOpenCalls(e);
  if (const domain::TurnAction* found = StepOf(e, call.ID)) {
    domain::TurnAction step = *found;
    step.Output = message;
    step.Text = message;
    step.Error = message;
    step.State = "failed";
    e.Steps().Upsert(step);
    // The step is stored as failed before its events are emitted, and the result block precedes
    // the error event.
    domain::StepEvent appended = NewStepEvent(domain::kStepBlockAppended, step.ID, turn_id);
    domain::ContentBlock b;
    b.Type = "tool_result";
    b.ToolUseID = call.ID;
    b.Text = message;
    b.IsError = true;
    appended.Block = std::move(b);
    e.Steps().Emit(std::move(appended));
    domain::StepEvent error = NewStepEvent(domain::kStepError, step.ID, turn_id);
    error.Error = message;
    e.Steps().Emit(std::move(error));
  }
  AppendToolResult(e, ctx, call, message, true);
}

// Reports a submission or display failure as a diagnostic, apart from the tool result that the
// model sees. The model unit is attached if the turn knows at least a model or a provider.
void ReportSubmitFailure(ConfirmationHost& e, const Ctx& ctx, std::string_view turn_id,
                         const interact::ChosenConfirmation& chosen, const std::string& message) {
  domain::OracleReportDiagnosticReq d;
  d.Severity = "error";
  d.Source = chosen.source;
  d.CallableID = chosen.source;
  d.Message = message;
  d.TurnID = std::string(turn_id);
  if (const std::optional<domain::ModelUnit> unit = e.TurnUnit();
      unit && (!unit->Model.empty() || !unit->Provider.empty())) {
    d.Unit = domain::ModelUnit{unit->Model, unit->Provider, ""};
  }
  // Only a plan adds the call's own data. An input longer than kDiagnosticInputBytes is cut there
  // and marked, so the stored text exceeds the limit by the length of the mark; one of exactly
  // that size stays whole.
  if (chosen.kind == interact::ConfirmationKind::kPlan) {
    d.ToolUseID = chosen.call.ID;
    d.Input = chosen.call.Input.size() > dispatch::kDiagnosticInputBytes
                  ? chosen.call.Input.substr(0, dispatch::kDiagnosticInputBytes) + std::string(dispatch::kTruncatedMark)
                  : chosen.call.Input;
    d.RawData = chosen.call.RawToolCall;
  }
  e.Hooks().steps->ReportDiagnostic(ctx, d);
}

// A failed flush is logged and goes no further, so it cannot replace the status the caller is
// about to return.
void Flush(ConfirmationHost& e, const Ctx& ctx, std::string_view failure_log) {
  if (zb::Status st = e.Steps().Flush(ctx); !st) {
    ctx->Logger()->Error(failure_log, {"err", st.error().Text()});
  }
}

// Forgets a request the turn stopped waiting for.
void Drop(const interact::Confirmations& c, const Ctx& ctx, interact::ConfirmationKind kind,
          const std::string& request_id) {
  // An empty id means there is no request to forget. A kind without its hook is passed over
  // silently too.
  if (request_id.empty()) return;
  switch (kind) {
    case interact::ConfirmationKind::kPlan:
      if (c.plan) c.plan->DropPlanApproval(ctx, request_id);
      return;
    case interact::ConfirmationKind::kGoal:
      if (c.goal) c.goal->DropGoalSubmit(ctx, request_id);
      return;
    case interact::ConfirmationKind::kGoalCard:
      if (c.goal_card) c.goal_card->DropGoalCardSubmit(ctx, request_id);
      return;
    case interact::ConfirmationKind::kWorkflow:
      if (c.workflow) c.workflow->DropWorkflowStart(ctx, request_id);
      return;
  }
}

// Shows the request to the user; without the member's confirmation there
// is nothing to show it with.
zb::Status Show(const interact::Confirmations& c, const Ctx& ctx, interact::ConfirmationKind kind,
                std::string_view turn_id, const std::string& request_id) {
  switch (kind) {
    case interact::ConfirmationKind::kPlan:
      if (c.plan) return c.plan->ShowPlanApproval(ctx, turn_id, request_id);
      break;
    case interact::ConfirmationKind::kGoal:
      if (c.goal) return c.goal->ShowGoalSubmit(ctx, turn_id, request_id);
      break;
    case interact::ConfirmationKind::kGoalCard:
      if (c.goal_card) return c.goal_card->ShowGoalCardSubmit(ctx, turn_id, request_id);
      break;
    case interact::ConfirmationKind::kWorkflow:
      if (c.workflow) return c.workflow->ShowWorkflowStart(ctx, turn_id, request_id);
      break;
  }
  return zb::Fail(zb::Error(std::string(kTextNoDisplay)));
}

// Lets Publish stop at once when the hook is absent, since a further attempt could not end
// differently.
bool CanShow(const interact::Confirmations& c, interact::ConfirmationKind kind) {
  switch (kind) {
    case interact::ConfirmationKind::kPlan: return c.plan != nullptr;
    case interact::ConfirmationKind::kGoal: return c.goal != nullptr;
    case interact::ConfirmationKind::kGoalCard: return c.goal_card != nullptr;
    case interact::ConfirmationKind::kWorkflow: return c.workflow != nullptr;
  }
  return false;
}

// Puts the request to the user, again when an attempt failed: the hook
// shows it, and the flush after it must not have dropped the request when
// the hook queued it with the turn's own events.
zb::Status Publish(ConfirmationHost& e, const Ctx& ctx, interact::ConfirmationKind kind, std::string_view turn_id,
                   const std::string& request_id, const interact::ConfirmationMember& member) {
  const interact::Confirmations& confirmations = e.Hooks();
  // Starts as a failure, so that leaving the loop before the first attempt returns the "no
  // display" error and not a success.
  zb::Status shown = zb::Fail(zb::Error(std::string(kTextNoDisplay)));
  for (int attempt = 0; attempt < kConfirmationPublishAttempts; ++attempt) {
    if (!CanShow(confirmations, kind)) break;
    shown = Show(confirmations, ctx, kind, turn_id, request_id);
    if (shown) {
      std::vector<domain::StepEvent> dropped;
      if (zb::Status st = e.Steps().Flush(ctx, &dropped); !st) {
        ctx->Logger()->Error(member.log_flush_failed, {"err", st.error().Text()});
        // A failed flush alone does not undo the showing. If the dropped events include the
        // request with this id, the user never got it and the next attempt shows it again; if they
        // are other events, the request counts as shown.
        for (const domain::StepEvent& ev : dropped) {
          if (ev.Kind == domain::kStepInteractionRequested && ev.RequestID == request_id) shown = zb::Fail(st.error());
        }
      }
    }
    if (shown) {
      // Runs after the flush has been checked and just before returning, so the hook hears of a
      // request once, and not for an attempt that is repeated.
      e.Hooks().steps->OnConfirmationShown(ctx, request_id);
      return shown;
    }
    ctx->Logger()->Warn(kLogConfirmationUnpublished,
                        {"requestID", request_id, "attempt", attempt + 1, "error", shown.error().Text()});
  }
  return shown;
}

}  // namespace

// Turns an answer into the outcome of the call, for the user's answer and the automatic approval
// alike. The order is: resolve, announce the resolution, record the tool result, add messages for
// created tasks, complete the step. It fails only when the answer could not be kept.
zb::Status ApplyConfirmationAnswer(ConfirmationHost& e, const Ctx& ctx, std::string_view turn_id,
                                   const interact::ChosenConfirmation& chosen, std::string_view answer) {
  const interact::ConfirmationMember& member = interact::MemberOf(chosen.kind);
  interact::ConfirmationOutcome out = interact::ResolveConfirmation(e.Hooks(), ctx, chosen.kind, answer);
  // An answer the store could not keep was taken back: the turn ends
  // saying why rather than going on as if it had been applied.
  if (out.not_saved) return zb::Fail(*out.not_saved);

  // The event's step id is composed from the turn id, the infix of this kind and the request id,
  // so it belongs to the interaction and not to the step of the tool call.
  domain::StepEvent resolved =
      NewStepEvent(domain::kStepInteractionResolved,
                   std::string(turn_id) + std::string(member.step_infix) + out.request_id, turn_id);
  resolved.InteractionType = std::string(member.interaction_type);
  resolved.RequestID = out.request_id;
  resolved.Task = {{"decision", zarvo::schema::Any(out.decision)}, {"answer", zarvo::schema::Any(std::string(answer))}};
  (void)e.Steps().EmitImmediate(ctx, std::move(resolved));

  wendrel::actor::LogArgs fields = {"resultText", out.result_text, "decision", out.decision, "feedback", out.feedback};
  if (chosen.kind == interact::ConfirmationKind::kGoalCard)
    fields = {"resultText", out.result_text, "decision", out.decision, "feedback", out.feedback, "cardID", out.card_id};
  ctx->Logger()->Info(member.log_result, fields);

  LowerOpenCalls(e);
  // The error flag stays false whatever was decided: a refusal is a valid outcome, told to the
  // model in the result text. The result goes in before the task messages below, so that it is not
  // separated from its call by them.
  AppendToolResult(e, ctx, chosen.call, out.result_text, false);
  for (const domain::Task& task : out.tasks) {
    for (domain::ChatMessage& m : interact::SyntheticTaskCreation(task, [&] { return ctx->NewID().String(); })) {
      e.AppendMessage(std::move(m));
    }
  }

  // By now the history holds the result, so a missing step costs no more than the step update and
  // its events. It is logged as a warning and the turn goes on.
  const domain::TurnAction* found = StepOf(e, chosen.call.ID);
  if (found == nullptr) {
    ctx->Logger()->Warn(member.log_step_missing, {"toolUseID", chosen.call.ID});
    return {};
  }
  domain::TurnAction step = *found;
  step.Output = out.result_text;
  step.Text = out.result_text;
  step.State = "completed";
  e.Steps().Upsert(step);
  domain::StepEvent appended = NewStepEvent(domain::kStepBlockAppended, step.ID, turn_id);
  domain::ContentBlock b;
  b.Type = "tool_result";
  b.ToolUseID = chosen.call.ID;
  b.Text = out.result_text;
  appended.Block = std::move(b);
  e.Steps().Emit(std::move(appended));
  // Closing comes after the result block, so that the block still reaches an open step.
  e.Steps().Emit(NewStepEvent(domain::kStepClosed, step.ID, turn_id));
  return {};
}

// Submits the request, then either approves it automatically or shows it and blocks until an
// answer or a cancellation. A failed submission still returns success, because the failure becomes
// the tool result and the turn can continue; a request that cannot be shown, or a cancelled wait,
// returns an error.
zb::Status RunConfirmation(ConfirmationHost& e, const Ctx& ctx, std::string_view turn_id,
                           const interact::ChosenConfirmation& chosen) {
  const interact::ConfirmationMember& member = interact::MemberOf(chosen.kind);
  const TurnHooks& hooks = e.Hooks();
  const wendrel::actor::LoggerPtr log = ctx->Logger();
  if (chosen.kind == interact::ConfirmationKind::kWorkflow) {
    log->Info(member.log_detected, {"source", chosen.source, "turnID", std::string(turn_id)});
  } else {
    log->Info(member.log_detected, {"turnID", std::string(turn_id)});
  }

  // The submission gives an empty optional when it has no result for this kind. value_or turns
  // that into an ordinary failure with the "unavailable" text, so both cases are handled by the
  // one branch below.
  zb::Result<std::string> request_id =
      interact::SubmitConfirmation(hooks, ctx, chosen)
          .value_or(zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtInteractionUnavailable), chosen.call.CallableID))));
  if (!request_id) {
    const std::string message = request_id.error().Text();
    log->Error(member.log_submit_failed, {"source", chosen.source, "error", message});
    CloseFailed(e, ctx, turn_id, chosen.call, message);
    ReportSubmitFailure(e, ctx, turn_id, chosen, message);
    return {};
  }

  // Nothing is shown or awaited in this mode, so no request id is registered with the interaction.
  // The flush runs before the status is returned, even when applying the answer failed.
  if (e.IsAutonomousMode()) {
    log->Info(member.log_auto_approve,
              {"source", chosen.source, "turnID", std::string(turn_id), "requestID", *request_id});
    zb::Status st = ApplyConfirmationAnswer(e, ctx, turn_id, chosen, interact::kAutoApproveAnswer);
    Flush(e, ctx, member.log_auto_flush_failed);
    return st;
  }

  // Registered before the request is shown, because an answer can arrive as soon as the user sees
  // it.
  e.Interaction().Expect(*request_id);
  log->Info(member.log_publish, {"source", chosen.source, "turnID", std::string(turn_id), "requestID", *request_id});
  if (zb::Status shown = Publish(e, ctx, chosen.kind, turn_id, *request_id, member); !shown) {
    // Takes back the two steps made so far: the submitted request is dropped and the interaction
    // expects no id any more. Otherwise a request nobody could see would stay pending.
    Drop(hooks, ctx, chosen.kind, *request_id);
    e.Interaction().Expect("");
    const std::string message =
        fmt::format(fmt::runtime(kFmtConfirmationUnpublished), chosen.source, shown.error().Text());
    CloseFailed(e, ctx, turn_id, chosen.call, message);
    ReportSubmitFailure(e, ctx, turn_id, chosen, message);
    Flush(e, ctx, member.log_flush_failed);
    return zb::Fail(zb::Error::Wrap(message, shown.error()));
  }
  log->Info(member.log_waiting, {"source", chosen.source, "turnID", std::string(turn_id), "requestID", *request_id});

  const wc::ContextPtr life = ctx->Lifecycle();
  // The position in this list is the meaning of `which`: 0 is the end of the lifecycle, 1 the
  // turn's own end, 2 an answer. Without a lifecycle a signal that never fires holds the first
  // place, so the others keep their numbers.
  const std::size_t which =
      wc::Select({life ? life->Done() : wc::Signal::Never(), e.DoneSignal(), e.Interaction().Ready()});
  std::optional<std::string> answer;
  // Take may still give nothing. The answer then stays empty and the code below treats the wait as
  // cancelled.
  if (which == 2) answer = e.Interaction().Take();
  if (answer) {
    log->Info(member.log_answer, {"source", chosen.source, "turnID", std::string(turn_id), "answer", *answer});
    return ApplyConfirmationAnswer(e, ctx, turn_id, chosen, *answer);
  }

  // Same cleanup as after a failed display, but without a diagnostic, since a cancelled wait is no
  // failure to report. The call is still closed with a result, so the history does not keep an
  // unanswered call.
  Drop(hooks, ctx, chosen.kind, *request_id);
  e.Interaction().Expect("");
  CloseFailed(e, ctx, turn_id, chosen.call, std::string(kTextConfirmationCancelled));
  return zb::Fail(wc::kCanceled);
}

}  // namespace quillnest::agent::turn

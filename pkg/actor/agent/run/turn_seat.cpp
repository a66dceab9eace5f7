// The agent's side of one running turn: what the engine's ports do in this
// agent.
#include "pkg/actor/agent/run/turn_seat.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "pkg/actor/agent/children/child_turn.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/run/forced_io.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/run/turn_rules.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/run/work_blocks.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/diagnostics.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Only these two statuses close a task for UnfinishedTasks; any other value, an empty one
// included, counts as open.
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusCancelled = "cancelled";

// A child's heartbeat: a timer that records activity and arms itself again
// until stopped. `mu` guards both members.
struct Heartbeat {
  std::mutex mu;
  bool stopped = false;
  wc::Timer timer;
};

// Checks the flag and stores the timer under one lock, so a stop cannot fall between the two and
// leave a timer nobody stops. The first touch comes a full interval after arming, not at once:
// with 7.5 s, a batch of 20 s is touched at 7.5 s and 15 s, one of 5 s never. The callback holds
// `beat` by shared pointer, so the state outlives the call that armed it.
void ArmHeartbeat(const std::shared_ptr<Heartbeat>& beat, const wa::ClockPtr& clock,
                  const std::function<void()>& touch) {
  std::lock_guard lock(beat->mu);
  if (beat->stopped) return;
  beat->timer = clock->AfterFunc(kChildHeartbeatInterval, [beat, clock, touch] {
    {
      // The lock covers only the check. It must be released before ArmHeartbeat below, which takes
      // the same non-recursive mutex and would deadlock otherwise.
      std::lock_guard lock(beat->mu);
      if (beat->stopped) return;
    }
    if (touch) touch();
    // A stop that arrived during the touch is caught by the check inside ArmHeartbeat, so no
    // further timer is armed.
    ArmHeartbeat(beat, clock, touch);
  });
}

}  // namespace

// `tools_refresh_` is built from the member `ctx_`, because the parameter `ctx` has already been
// moved from. This relies on `ctx_` being declared before `tools_refresh_` in the class, since
// members are initialised in declaration order.
TurnSeat::TurnSeat(RunWing& run, wa::ContextPtr ctx, std::string turn_id,
                   std::map<std::string, std::string> scope_by_callable)
    : run_(run),
      core_(run.core_),
      host_(run.host_),
      services_(*run.services_),
      ctx_(std::move(ctx)),
      turn_id_(std::move(turn_id)),
      scope_by_callable_(std::move(scope_by_callable)),
      tools_refresh_(run.request_.ToolsRefreshHook(ctx_)) {}

// Hands the engine plain pointers to this seat, so the seat must outlive every use of the returned
// hooks.
turn::TurnHooks TurnSeat::Hooks() {
  turn::TurnHooks hooks;
  // Assigns only the Confirmations base part of the hooks; the ports set below are members of the
  // derived type and are left alone by it.
  static_cast<interact::Confirmations&>(hooks) = services_.confirmations;
  hooks.steps = this;
  hooks.units = this;
  hooks.children = this;
  hooks.tools = this;
  hooks.input = this;
  hooks.card = this;
  return hooks;
}

// ---- Events, snapshots and checkpoints ----

void TurnSeat::OnStepEvent(const domain::StepEvent& event) {
  // The session takes the event first, for every kind; only then does a child pass requests and
  // their resolutions on to its parent.
  core_.Session().ApplyStepEvent(event);
  if (run_.children_ != nullptr &&
      (event.Kind == domain::kStepInteractionRequested || event.Kind == domain::kStepInteractionResolved)) {
    run_.children_->ShowAskToParent(ctx_, event);
  }
}

// Rebuilds the request event from what the session holds as pending, since only the request id
// arrives here. The read returns a copy, so moving the task out of it further down leaves the
// session's own record whole.
void TurnSeat::OnConfirmationShown(const Ctx& ctx, std::string_view request_id) {
  if (run_.children_ == nullptr) return;
  std::optional<session::PendingInteraction> pending = core_.Session().Read(
      [](const session::SessionRecord&, const session::DocumentState& doc) { return doc.pending_interaction; });
  // The interaction may have been resolved or replaced by another in the meantime; the parent is
  // then shown nothing rather than the wrong question.
  if (!pending || pending->RequestID != request_id) return;
  domain::StepEvent event;
  event.Kind = std::string(domain::kStepInteractionRequested);
  event.StepID = pending->StepID;
  event.TurnID = pending->TurnID;
  event.RequestID = pending->RequestID;
  event.InteractionType = pending->Type;
  event.Task = std::move(pending->Task);
  run_.children_->ShowAskToParent(ctx, event);
}

void TurnSeat::ForwardEvent(const Ctx& ctx, std::string_view kind, const domain::StepEvent& event) {
  session::ForwardEventToPlugins(ctx, kind, zs::Any(event));
}

void TurnSeat::OnToolResult(const Ctx& ctx, const domain::StepEvent& event) {
  core_.Session().DispatchFirstToolCallHint(ctx, event);
}

// Does nothing unless the agent is a child and has its services. Activity is recorded on each
// flush, even when MaybeFlushProgress decides to send nothing.
void TurnSeat::OnFlushProgress(const Ctx& ctx) {
  if (!core_.Child() || run_.children_ == nullptr) return;
  run_.children_->TouchActivity();
  run_.children_->MaybeFlushProgress(ctx);
}

void TurnSeat::AfterFlush() { core_.TakeSnapshotDebounced(); }

// Unlike AfterFlush, a forced flush does not go through the debounce.
void TurnSeat::AfterForcedFlush() { core_.TakeSnapshot(); }

zb::Status TurnSeat::Checkpoint(const Ctx& ctx) {
  if (zb::Status saved = core_.Storage().SaveMailbox(ctx); !saved) return zb::Fail(TurnNotSaved(saved.error()));
  return {};
}

std::optional<std::int64_t> TurnSeat::NextSeq() { return core_.Session().AllocSeq(); }

bool TurnSeat::SaveSnapshot(std::string_view name, std::string_view bytes) {
  return static_cast<bool>(core_.Storage().SaveSnapshot(name, bytes));
}

// Works on a copy, as the report is const. An agent id the caller gave is kept; an empty one
// becomes this actor's own, or stays empty when the context has no self reference.
void TurnSeat::ReportDiagnostic(const Ctx& ctx, const domain::OracleReportDiagnosticReq& report) {
  domain::OracleReportDiagnosticReq filled = report;
  if (filled.AgentID.empty()) {
    if (wa::RefPtr self = ctx->Self()) filled.AgentID = self->ID().String();
  }
  session::ReportDiagnostic(ctx, filled);
}

void TurnSeat::OnImageRecognized(std::string_view step_id, int block_index, bool recognized, std::string_view text) {
  core_.Session().SetImageRecognition(step_id, block_index, recognized, text);
}

// ---- Model routes, usage and the context budget ----

std::vector<dispatch::DispatchTarget> TurnSeat::ResolveTargets(const wa::PureContextPtr& ctx,
                                                               const domain::ModelSlot& slot) {
  return run_.routes_.ResolveTargets(ctx, slot);
}

// The route is recorded for each unit with a model, but the unit change is applied only when the
// model or the provider differs from the live one. The same model from another provider counts as
// a change: live "m1" at "a" against resolved "m1" at "b" is applied.
void TurnSeat::OnResolvedUnit(const domain::ModelUnit& unit) {
  if (unit.Model.empty()) return;
  (void)run_.routes_.RecordRouteUnit(ctx_, unit);
  const domain::ModelUnit live = core_.Session().LiveUnit();
  const bool changed = live.Model != unit.Model || live.Provider != unit.Provider;
  if (changed) context::ApplyUnitChange(ctx_, run_.TurnPrep(ctx_), turn_id_, unit);
}

// Needs the provider as well as the model, where OnResolvedUnit is content with a model.
void TurnSeat::OnRouteUnitFailed(const domain::ModelUnit& unit) {
  if (unit.Model.empty() || unit.Provider.empty()) return;
  (void)run_.routes_.DemoteFailedRouteUnit(ctx_, unit);
}

// Applied without comparing it to the live unit, unlike OnResolvedUnit.
void TurnSeat::OnUnitChanged(const domain::ModelUnit& unit) {
  context::ApplyUnitChange(ctx_, run_.TurnPrep(ctx_), turn_id_, unit);
}

std::optional<domain::ModelUnit> TurnSeat::TakePendingUnitChange() { return core_.TakePendingChangeUnit(); }

std::optional<std::vector<domain::ToolSpec>> TurnSeat::TakePendingToolsChange(std::string_view model) {
  // Calling an empty std::function throws, so a missing hook is answered as "no change".
  if (!tools_refresh_) return std::nullopt;
  return tools_refresh_(model);
}

void TurnSeat::OnUsageUpdated(const domain::UsageData& usage) { core_.Session().SetLiveUsage(usage); }

void TurnSeat::OnContextBudgetUpdated(const domain::UsageData& usage) {
  context::UpdateContextBudgetFromUsage(ctx_, run_.TurnPrep(ctx_), &usage);
}

void TurnSeat::OnContextBudgetEstimate(std::int64_t tokens) {
  context::UpdateContextBudgetFromEstimate(ctx_, run_.TurnPrep(ctx_), turn_id_, tokens);
}

// Zero means no budget: a session without one and a budget of zero or less both give 0.
std::int32_t TurnSeat::TokenBudget() {
  const std::optional<domain::TurnContextBudgetPayload> budget = core_.Session().LiveBudget();
  return budget && budget->TokenBudget > 0 ? budget->TokenBudget : 0;
}

void TurnSeat::Calibrate(const tokenest::CharCounts& counts, std::int64_t estimated, std::int64_t actual) {
  context::CalibrateAndSave(ctx_, run_.TurnPrep(ctx_), counts, estimated, actual);
}

std::optional<llmclient::CostRate> TurnSeat::CostRateFor(const Ctx& ctx, std::string_view provider,
                                                         std::string_view model) {
  return host_.CostRateFor(ctx, provider, model);
}

// A record that cannot be emitted is only logged at debug level, so statistics never fail a turn.
void TurnSeat::RecordStats(const Ctx& ctx, const domain::AIStatsRecord& record) {
  if (zb::Status st = ctx->EmitEvent(kAIStatsEventKind, zs::Any(record)); !st) {
    ctx->Logger()->Debug(kLogStatsEmitFailed, {"error", st.error().Text(), "id", record.ID});
  }
}

// Compacts the session, then brings the engine's running history in line with it. The order
// matters: segments and messages are read only after the run has succeeded, so they describe the
// compacted session. On failure the engine's history is left untouched. `extra` is passed on as
// the step id, where empty asks for a new step.
zb::Status TurnSeat::Compact(const Ctx& ctx, std::string_view turn_id, std::string_view extra) {
  // The agent's own run shows itself as a new step; the engine gives it no
  // extra text.
  const zb::Status st = run_.request_services_.CompactAsStep(ctx, turn_id, "auto", extra);
  if (!st) return st;
  std::vector<domain::SummarySegment> segments = core_.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Raw().SummarySegments; });
  domain::SharedMessages history = run_.request_services_.CompileDispatchMessages(ctx);
  // Gives an id to each message that lacks one and keeps existing ids. The new id goes into the
  // list handed to the engine, not into the message the memo shares.
  for (domain::SharedMessage& m : history) {
    if (!m->ID.empty()) continue;
    auto named = std::make_shared<domain::ChatMessage>(*m);  // shared with the memo: named in a copy
    named->ID = ctx->NewID().String();
    m = std::move(named);
  }
  // Messages and segments are replaced together, so the engine never holds the summary of one
  // state with the messages of another. Without an engine attached, only the session has been
  // compacted.
  if (engine_ != nullptr) engine_->History().ReplaceHistory(std::move(history), std::move(segments));
  return {};
}

std::optional<domain::ContentBlock> TurnSeat::GoalBlock(const Ctx& ctx) { return BuildGoalBlock(core_, ctx); }

// ---- Delegated children ----

void TurnSeat::TrackChild(const Ctx& ctx, std::string_view tool_use_id, std::string_view child_id) {
  host_.TrackForkChild(ctx, tool_use_id, child_id);
}

std::optional<zb::Result<zb::Time>> TurnSeat::ChildLiveness(const Ctx& ctx, std::string_view tool_use_id) {
  return host_.ChildLiveness(ctx, tool_use_id);
}

void TurnSeat::ChildTimedOut(const Ctx& ctx, std::string_view tool_use_id) { host_.CancelChild(ctx, tool_use_id); }

// Prefers the interpreted wording and falls back to the condition as given; empty when the session
// has no goal.
std::string TurnSeat::GoalCondition() {
  const std::optional<domain::SessionGoal> goal = core_.Session().Goal();
  if (!goal) return std::string();
  return goal->InterpretedGoal.empty() ? goal->Condition : goal->InterpretedGoal;
}

void TurnSeat::OnToolExecuted(const Ctx& ctx, std::string_view callable_id, std::string_view input) {
  if (core_.Child() && run_.children_ != nullptr) run_.children_->OnExploreToolExecuted(ctx, callable_id, input);
}

// Returns the function that stops the heartbeat. For an agent that is not a child it is empty, so
// the caller must test it before calling. The timer captures the child services as a raw pointer,
// which must stay valid until the heartbeat has ended.
std::function<void()> TurnSeat::StartToolHeartbeat() {
  if (!core_.Child()) return {};
  auto beat = std::make_shared<Heartbeat>();
  ChildTurnServices* const children = run_.children_;
  ArmHeartbeat(beat, core_.Clock(), [children] {
    if (children != nullptr) children->TouchActivity();
  });
  return [beat] {
    wc::Timer timer;
    {
      // Sets the flag and copies the timer handle under the lock, then stops the timer outside it,
      // so Stop never runs while holding the mutex the callback needs. A callback already past its
      // check may still finish its touch, but it cannot arm another timer.
      std::lock_guard lock(beat->mu);
      beat->stopped = true;
      timer = beat->timer;
    }
    timer.Stop();
  };
}

// ---- Permissions and tools ----

std::optional<std::string> TurnSeat::LivePermissionMode() {
  // The parent's mode is asked for on each call, so a change there reaches a running child. The
  // agent's own mode serves when the parent gives none.
  if (core_.Child() && run_.children_ != nullptr) {
    if (std::optional<std::string> mode = run_.children_->ParentPermissionMode()) return mode;
  }
  return core_.PermissionMode();
}

bool TurnSeat::AllowsCallableScope(std::string_view callable_id) {
  return CallableScopeAllowed(scope_by_callable_, callable_id);
}

bool TurnSeat::HasProjectApproval(std::string_view project_id, std::string_view callable_id) {
  // The key must be built exactly as in GrantPermission, such as "p1|shell" for project "p1" and
  // callable "shell"; a change to one format needs the same change in the other.
  return core_.Session().HasProjectApproval(fmt::format("{}|{}", project_id, callable_id));
}

void TurnSeat::GrantPermission(std::string_view project_id, std::string_view callable_id) {
  core_.Session().AddProjectApproval(fmt::format("{}|{}", project_id, callable_id));
}

// Kept beside the callables' approvals, as "<project>|path:<path>".
std::vector<std::string> TurnSeat::ApprovedOutsidePaths(std::string_view project_id) {
  // For project "p1" the key "p1|path:/data/x" yields "/data/x". "p1|shell" lacks the prefix,
  // "p10|path:/y" belongs to another project because the bar ends the id, and a bare "p1|path:" is
  // dropped by the size check.
  const std::string prefix = fmt::format("{}|path:", project_id);
  std::vector<std::string> out;
  for (const std::string& key : core_.Session().ProjectApprovals()) {
    if (key.starts_with(prefix) && key.size() > prefix.size()) out.push_back(key.substr(prefix.size()));
  }
  return out;
}

void TurnSeat::ApproveOutsidePath(std::string_view project_id, std::string_view path) {
  core_.Session().AddProjectApproval(fmt::format("{}|path:{}", project_id, path));
}

std::string TurnSeat::WorktreeRoot() { return core_.WorktreePath(); }

zb::Status TurnSeat::ValidateAssessment(std::string_view decision) { return host_.ValidateAssessDecision(decision); }

// ---- Pending input, interactions and pauses ----

std::vector<domain::ChatMessage> TurnSeat::TakePendingSubmits() {
  return session::ConsumePendingSubmits(ctx_, core_.Session());
}

std::vector<domain::TurnTask> TurnSeat::UnfinishedTasks() {
  // Copies the open tasks out within the read, so the caller holds no reference into the session's
  // record.
  return core_.Session().Read([](const session::SessionRecord& rec, const session::DocumentState&) {
    std::vector<domain::TurnTask> open;
    for (const domain::TurnTask& t : rec.Raw().Tasks) {
      if (t.Status != kStatusCompleted && t.Status != kStatusCancelled) open.push_back(t);
    }
    return open;
  });
}

void TurnSeat::OnInteractionRequested(const Ctx& ctx, std::string_view turn_id, std::string_view step_id,
                                      std::string_view request_id, std::string_view interaction_type,
                                      const turn::TaskMap& task) {
  // The ids come in as views, so they are copied into strings the pending record owns. It is
  // recorded before the mailbox is saved, and OnConfirmationShown later looks it up by its request
  // id.
  core_.Session().AwaitInteraction(session::PendingInteraction{
      std::string(turn_id), std::string(step_id), std::string(request_id), std::string(interaction_type), task});
  core_.Storage().SaveMailbox(ctx);
}

void TurnSeat::OnAskUser() {
  // The flag is set before the notification, so a status worked out from it already sees the
  // question.
  core_.PendingAskUser().store(true);
  core_.NotifyWorkspaceStatus(ctx_);
}

void TurnSeat::OnPermissionRequested() {
  core_.PendingApproval().store(true);
  core_.NotifyWorkspaceStatus(ctx_);
}

// A rejected transition is logged as a warning and goes no further; the workspace is notified
// either way.
void TurnSeat::OnPause() {
  session::TurnLifecycleOptions opts;
  opts.Role = "assistant";
  opts.TurnOrder = core_.GetActiveTurnOrder();
  opts.PauseReason = "user";
  if (zb::Result<domain::Turn> r =
          core_.Session().ApplyTurnLifecycle(ctx_, domain::kTurnEventPaused, turn_id_, {}, opts);
      !r) {
    ctx_->Logger()->Warn(kLogPauseRejected, {"turn", turn_id_, "error", r.error().Text()});
  }
  core_.NotifyWorkspaceStatus(ctx_);
}

void TurnSeat::OnResume() {
  session::TurnLifecycleOptions opts;
  opts.Role = "assistant";
  opts.TurnOrder = core_.GetActiveTurnOrder();
  if (zb::Result<domain::Turn> r =
          core_.Session().ApplyTurnLifecycle(ctx_, domain::kTurnEventResumed, turn_id_, {}, opts);
      !r) {
    ctx_->Logger()->Warn(kLogResumeRejected, {"turn", turn_id_, "error", r.error().Text()});
  }
  core_.NotifyWorkspaceStatus(ctx_);
}

// ---- The closing call of a task card ----

zb::Result<std::optional<dispatch::ForcedIOContract>> TurnSeat::ClosingContract(const Ctx& ctx) {
  // The callables are looked up only when the resolver calls the lambda, and returned as a copy.
  // The lambda captures this seat, so it must not be kept beyond the seat's life.
  return ResolveForcedIOContract(
      ctx, [this] { return *core_.TopologyCallables(); }, core_.Clock());
}

zb::Status TurnSeat::CompleteForcedIO(const Ctx& ctx, std::string_view card_id, std::string_view output) {
  // The `agent::` qualifier is needed: without it the name would find this member function, which
  // hides the free one.
  return agent::CompleteForcedIO(ctx, card_id, output, core_.Clock());
}

}  // namespace quillnest::agent

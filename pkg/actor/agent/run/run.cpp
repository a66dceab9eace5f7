// "agent_run": one prepared turn run to its end on the loop "agent_exec".
// The handler builds the turn engine with every callback into this agent
// (the engine knows nothing of the agent otherwise), publishes it for the
// owner queue's handlers (cancel, pause, answer, injection), runs it, and
// ends the turn: completion, the next waiting turn, the answer flags reset,
// the status pushed.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_assembly.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/diagnostics.h"
#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/turn/execute_phase.h"
#include "pkg/actor/agent/turn/forced_dispatch.h"
#include "pkg/actor/agent/turn/step_log.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/agentkit/bundle_tools.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusCancelled = "cancelled";

// The agent's own submission calls: a turn may always make them.
constexpr std::array<std::string_view, 5> kAlwaysAllowed = {"goal_submit", "plan_submit", "turn_assess",
                                                             "workflow_start", "goal_card_submit"};
constexpr std::array<std::string_view, 6> kAllowedScopes = {"app",     "user",    "system",
                                                            "builtin", "project", "dependency"};

// A child's heartbeat: a timer that records activity and arms itself again
// until stopped. `mu` guards both members.
struct Heartbeat {
  std::mutex mu;
  bool stopped = false;
  wc::Timer timer;
};

void ArmHeartbeat(const std::shared_ptr<Heartbeat>& beat, const wa::ClockPtr& clock,
                  const std::function<void()>& touch) {
  std::lock_guard lock(beat->mu);
  if (beat->stopped) return;
  beat->timer = clock->AfterFunc(kChildHeartbeatInterval, [beat, clock, touch] {
    {
      std::lock_guard lock(beat->mu);
      if (beat->stopped) return;
    }
    if (touch) touch();
    ArmHeartbeat(beat, clock, touch);
  });
}

}  // namespace

bool CallableScopeAllowed(const std::map<std::string, std::string>& scope_by_callable, std::string_view callable_id) {
  if (std::find(kAlwaysAllowed.begin(), kAlwaysAllowed.end(), callable_id) != kAlwaysAllowed.end()) return true;
  auto it = scope_by_callable.find(std::string(callable_id));
  if (it == scope_by_callable.end()) return true;
  return std::find(kAllowedScopes.begin(), kAllowedScopes.end(), it->second) != kAllowedScopes.end();
}

turn::TurnHooks RunWing::TurnHooksFor(const wa::ContextPtr& ctx, const std::string& turn_id,
                                    std::map<std::string, std::string> scope_by_callable,
                                    std::shared_ptr<turn::TurnEngine*> engine_ref) {
  turn::TurnHooks hooks;
  turn::TurnHooks& h = hooks;
  const TurnServices& services = *services_;
  static_cast<interact::Confirmations&>(h) = services.confirmations;

  h.onStepEvent = [this, ctx](const domain::StepEvent& e) {
    core_.Session().ApplyStepEvent(e);
    // A child's requests to the user, and their answers, show in its
    // parent's conversation too.
    if (services_->child_ask &&
        (e.Kind == domain::kStepInteractionRequested || e.Kind == domain::kStepInteractionResolved)) {
      services_->child_ask(ctx, e);
    }
  };
  h.onEventForward = [](const Ctx& c, std::string_view kind, const domain::StepEvent& e) {
    session::ForwardEventToPlugins(c, kind, zs::Any(e));
  };
  h.onToolResult = [this](const Ctx& c, const domain::StepEvent& e) { core_.Session().DispatchFirstToolCallHint(c, e); };
  h.onAfterFlush = [this] { core_.TakeSnapshotDebounced(); };
  h.onAfterFlushForce = [this] { core_.TakeSnapshot(); };
  h.onCheckpoint = [this](const Ctx& c) -> zb::Status {
    if (zb::Status saved = core_.Storage().SaveMailbox(c); !saved) return zb::Fail(TurnNotSaved(saved.error()));
    return {};
  };
  h.saveSnapshot = [this](std::string_view id, std::string_view bytes) { return core_.Storage().SaveSnapshot(id, bytes); };
  h.allocSeq = [this] { return core_.Session().AllocSeq(); };
  h.onImageRecognized = [this](std::string_view step_id, int index, bool recognized, std::string_view text) {
    std::lock_guard lock(core_.Session().Mutex());
    session::SessionRecord& rec = core_.Session().Record();
    for (std::size_t i = 0; i < rec.Steps().size(); ++i) {
      if (rec.Steps()[i].ID != step_id) continue;
      if (index < 0 || static_cast<std::size_t>(index) >= rec.Steps()[i].Content.size()) return;
      domain::ContentBlock& block = rec.MutableStep(i).Content[static_cast<std::size_t>(index)];
      block.Recognized = recognized;
      block.RecognitionText = std::string(text);
      return;
    }
  };

  // Model routes, usage and the context budget.
  h.resolveTargets = [this](const wa::PureContextPtr& c, const domain::ModelSlot& slot) {
    if (services_->resolve_targets) return services_->resolve_targets(c, slot);
    return core_.ResolveTargets(c, slot);
  };
  h.onUnitChanged = [this, ctx, turn_id](const domain::ModelUnit& unit) {
    context::ApplyUnitChange(ctx, TurnPrep(ctx), turn_id, unit);
  };
  h.onResolvedUnit = [this, ctx, turn_id](const domain::ModelUnit& unit) {
    if (unit.Model.empty()) return;
    if (services_->record_route_unit) {
      services_->record_route_unit(ctx, unit);
    } else {
      (void)core_.RecordRouteUnit(ctx, unit);
    }
    bool changed = false;
    {
      std::lock_guard lock(core_.Session().Mutex());
      const domain::ModelUnit& live = core_.Session().Record().Status().Unit;
      changed = live.Model != unit.Model || live.Provider != unit.Provider;
    }
    if (changed) context::ApplyUnitChange(ctx, TurnPrep(ctx), turn_id, unit);
  };
  h.onRouteUnitFailed = [this, ctx](const domain::ModelUnit& unit) {
    if (unit.Model.empty() || unit.Provider.empty()) return;
    if (services_->demote_failed_route_unit) {
      services_->demote_failed_route_unit(ctx, unit);
    } else {
      (void)core_.DemoteFailedRouteUnit(ctx, unit);
    }
  };
  h.consumePendingUnitChange = [this] { return core_.TakePendingChangeUnit(); };
  if (services.cost_rate_for) h.onCostRate = services.cost_rate_for;
  h.onStatsRecord = [](const Ctx& c, const domain::AIStatsRecord& record) {
    if (zb::Status st = c->EmitEvent(kAIStatsEventKind, zs::Any(record)); !st) {
      c->Logger()->Debug(kLogStatsEmitFailed, {"error", st.error().Text(), "id", record.ID});
    }
  };
  h.onUsageUpdated = [this](const domain::UsageData& usage) {
    std::lock_guard lock(core_.Session().Mutex());
    core_.Session().Record().Status().Usage = usage;
  };
  h.onContextBudgetUpdated = [this, ctx](const domain::UsageData& usage) {
    context::UpdateContextBudgetFromUsage(ctx, TurnPrep(ctx), &usage);
  };
  h.onContextBudgetEstimate = [this, ctx, turn_id](std::int64_t tokens) {
    context::UpdateContextBudgetFromEstimate(ctx, TurnPrep(ctx), turn_id, tokens);
  };
  h.resolveTokenBudget = [this]() -> std::int32_t {
    std::lock_guard lock(core_.Session().Mutex());
    const auto& budget = core_.Session().Record().Status().ContextBudget;
    return budget && budget->TokenBudget > 0 ? budget->TokenBudget : 0;
  };
  h.onCalibrate = [this, ctx](const tokenest::CharCounts& counts, std::int64_t estimated, std::int64_t actual) {
    context::CalibrateAndSave(ctx, TurnPrep(ctx), counts, estimated, actual);
  };
  h.onCompact = [this, engine_ref](const Ctx& c, std::string_view id, std::string_view extra) -> zb::Status {
    const TurnServices& s = *services_;
    // The agent's own run shows itself as a new step; the engine gives it no
    // extra text.
    const zb::Status st = s.compact_as_step ? s.compact_as_step(c, id, "auto", extra) : request_.CompactAsStep(c, id, "auto", "");
    if (!st) return st;
    std::vector<domain::SummarySegment> segments;
    {
      std::lock_guard lock(core_.Session().Mutex());
      segments = core_.Session().Record().Raw().SummarySegments;
    }
    std::vector<domain::ChatMessage> history =
        s.compile_dispatch_messages ? s.compile_dispatch_messages(c) : request_.CompileDispatchMessages(c);
    for (domain::ChatMessage& m : history) {
      if (m.ID.empty()) m.ID = c->NewID().String();
    }
    if (engine_ref && *engine_ref) (*engine_ref)->History().ReplaceHistory(std::move(history), std::move(segments));
    return {};
  };

  // Pending input, interactions and pauses.
  h.consumePendingSubmits = [this, ctx] { return session::ConsumePendingSubmits(ctx, core_.Session()); };
  h.consumePendingToolsChange = request_.ToolsRefreshHook(ctx);
  h.onPause = [this, ctx, turn_id] {
    session::TurnLifecycleOptions opts;
    opts.Role = "assistant";
    opts.TurnOrder = core_.GetActiveTurnOrder();
    opts.PauseReason = "user";
    if (zb::Result<domain::Turn> r = core_.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventPaused, turn_id, {}, opts); !r) {
      ctx->Logger()->Warn(kLogPauseRejected, {"turn", turn_id, "error", r.error().Text()});
    }
    core_.NotifyWorkspaceStatus(ctx);
  };
  h.onResume = [this, ctx, turn_id] {
    session::TurnLifecycleOptions opts;
    opts.Role = "assistant";
    opts.TurnOrder = core_.GetActiveTurnOrder();
    if (zb::Result<domain::Turn> r = core_.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventResumed, turn_id, {}, opts); !r) {
      ctx->Logger()->Warn(kLogResumeRejected, {"turn", turn_id, "error", r.error().Text()});
    }
    core_.NotifyWorkspaceStatus(ctx);
  };
  h.onAskUser = [this, ctx] {
    core_.PendingAskUser().store(true);
    core_.NotifyWorkspaceStatus(ctx);
  };
  h.onPermissionRequested = [this, ctx] {
    core_.PendingApproval().store(true);
    core_.NotifyWorkspaceStatus(ctx);
  };
  h.onInteractionRequested = [this](const Ctx& c, std::string_view tid, std::string_view step_id,
                                    std::string_view request_id, std::string_view type, const turn::TaskMap& task) {
    {
      std::lock_guard lock(core_.Session().Mutex());
      core_.Session().Document().pending_interaction = session::PendingInteraction{
          std::string(tid), std::string(step_id), std::string(request_id), std::string(type), task};
    }
    core_.Storage().SaveMailbox(c);
  };
  h.onUnfinishedTasks = [this] {
    std::vector<domain::TurnTask> open;
    std::lock_guard lock(core_.Session().Mutex());
    for (const domain::TurnTask& t : core_.Session().Record().Raw().Tasks) {
      if (t.Status != kStatusCompleted && t.Status != kStatusCancelled) open.push_back(t);
    }
    return open;
  };

  // Permissions.
  h.allowCallableScope = [scopes = std::move(scope_by_callable)](std::string_view id) {
    return CallableScopeAllowed(scopes, id);
  };
  h.hasProjectApproval = [this](std::string_view project, std::string_view callable) {
    const std::string key = fmt::format("{}|{}", project, callable);
    std::lock_guard lock(core_.Session().Mutex());
    return core_.Session().Document().project_approvals.contains(key);
  };
  h.onGrantPermission = [this](std::string_view project, std::string_view callable) {
    std::lock_guard lock(core_.Session().Mutex());
    core_.Session().Document().project_approvals.insert(fmt::format("{}|{}", project, callable));
  };
  h.livePermissionMode = [this] {
    if (core_.Child() && services_->parent_permission_mode) return services_->parent_permission_mode();
    return core_.PermissionMode();
  };
  h.worktreeRoot = [this] { return core_.WorktreePath(); };

  // Goals, plans and the closing call of a task card.
  if (services.goal_block) h.onGoalBlockRefresh = services.goal_block;
  h.onGoalCondition = [this] {
    std::lock_guard lock(core_.Session().Mutex());
    const std::optional<domain::SessionGoal>& goal = core_.Session().Record().Raw().Goal;
    if (!goal) return std::string();
    return goal->InterpretedGoal.empty() ? goal->Condition : goal->InterpretedGoal;
  };
  if (services.validate_assess_decision) h.assessValidator = services.validate_assess_decision;
  if (services.forced_io_contract) h.onForcedIOContract = services.forced_io_contract;
  if (services.complete_forced_io) h.onForcedIOComplete = services.complete_forced_io;

  // Delegated children.
  h.onChildTimeout = services.cancel_child ? services.cancel_child
                                            : [this](const Ctx& c, std::string_view id) { host_.CancelChild(c, id); };
  h.onChildLiveness = services.child_liveness
                          ? services.child_liveness
                          : [this](const Ctx& c, std::string_view id) { return host_.ChildLiveness(c, id); };
  h.onChildTrack = services.track_fork_child ? services.track_fork_child
                                             : [this](const Ctx& c, std::string_view tool_use, std::string_view child) {
                                                 host_.TrackForkChild(c, tool_use, child);
                                               };
  if (core_.Child()) {
    if (services.explore_tool_executed) h.onToolExecuted = services.explore_tool_executed;
    h.onFlushProgress = [this](const Ctx& c) {
      if (services_->touch_child_activity) services_->touch_child_activity();
      if (services_->maybe_flush_child_progress) services_->maybe_flush_child_progress(c);
    };
    h.onToolHeartbeat = [this]() -> std::function<void()> {
      auto beat = std::make_shared<Heartbeat>();
      ArmHeartbeat(beat, core_.Clock(), services_->touch_child_activity);
      return [beat] {
        wc::Timer timer;
        {
          std::lock_guard lock(beat->mu);
          beat->stopped = true;
          timer = beat->timer;
        }
        timer.Stop();
      };
    };
  }
  h.onReportDiagnostic = [this](const Ctx& c, const domain::OracleReportDiagnosticReq& report) {
    domain::OracleReportDiagnosticReq filled = report;
    if (filled.AgentID.empty()) {
      if (wa::RefPtr self = c->Self()) filled.AgentID = self->ID().String();
    }
    session::ReportDiagnostic(c, filled);
  };

  return hooks;
}

bool RunWing::LiftStartingMark(std::string_view turn_id) {
  if (turn_id.empty()) return false;
  std::lock_guard lock(core_.Session().Mutex());
  std::string& starting = core_.Session().Record().Status().StartingTurn;
  if (starting != turn_id) return false;
  starting.clear();
  return true;
}

zb::Status RunWing::HandleRun(const wa::ContextPtr& ctx, domain::TurnStartReq req) {
  const wa::LoggerPtr log = ctx->Logger();
  const TurnServices& services = *services_;
  const domain::ModelUnit sent_unit = req.Input.Unit.value_or(domain::ModelUnit{});
  log->Info(kLogRunStarting, {"model", sent_unit.Model, "provider", sent_unit.Provider});

  // A turn cancelled or replaced before the loop reached it. A message that
  // came while it was still starting waited for it as a user turn; with no
  // run to end and start that turn, it starts here.
  if (req.TurnID.empty() || req.TurnID != core_.GetActiveTurnRef()) {
    log->Info(kLogRunStale, {"turn", req.TurnID});
    if (LiftStartingMark(req.TurnID)) MaybeAutoStartTurn(ctx);
    return {};
  }
  const std::string turn_id = req.TurnID;

  // The scope of each callable and the fork tools, as the
  // components stand at the run's start.
  const domain::AgentComponentSnapshot snapshot = core_.Mounted().Resolve(ctx);
  std::map<std::string, std::string> scope_by_callable;
  for (const domain::ComponentToolContribution& tool : snapshot.Tools) {
    std::string scope;
    for (const domain::AgentComponentMount& m : snapshot.Mounts) {
      if (m.CardID == tool.CardID) {
        scope = m.Scope;
        break;
      }
    }
    scope_by_callable[tool.CallableID] = std::move(scope);
  }
  std::vector<std::string> bundles;
  for (const domain::AgentComponentMount& m : snapshot.Mounts) {
    if (m.Kind == "bundle" && m.Enabled && std::find(bundles.begin(), bundles.end(), m.CardID) == bundles.end()) {
      bundles.push_back(m.CardID);
    }
  }

  turn::TurnEngineSetup setup;
  {
    // The first step number of the turn.
    std::lock_guard lock(core_.Session().Mutex());
    setup.step_seq = turn::InitialStepSeqForTurn(core_.Session().Record().Steps(), turn_id);
    setup.calibration = core_.Session().Document().calibration;
  }
  const ModelSlots slots = core_.Slots();
  wa::RefPtr parent = ctx->Parent();
  setup.project_id = parent ? parent->ID().String() : std::string();
  setup.workspace_id = core_.WorkspaceID();
  setup.agent_id = core_.ActorID();
  setup.logger = log;
  setup.turn_id = turn_id;
  setup.primary_slot = slots.primary;
  setup.fast_slot = slots.fast;
  setup.fork_kind_map = agentkit::ForkKindMapFromBundles(bundles);
  setup.meta = core_.ActorID().empty() ? std::string("agent||") : fmt::format("agent|{}|{}", core_.ActorID(), core_.DisplayName());
  setup.suppress_event_emit = core_.Child();
  setup.clock = core_.Clock();
  setup.chat_message_to_step = [](std::string_view id, const domain::ChatMessage& m) {
    return session::ChatMessageToStep(id, m);
  };
  setup.start_req = std::move(req);

  // The engine the hooks act on; set before the engine runs.
  auto engine_ref = std::make_shared<turn::TurnEngine*>(nullptr);
  setup.hooks = TurnHooksFor(ctx, turn_id, std::move(scope_by_callable), engine_ref);

  // The phases: the dispatch and the forced closing call share the turn's
  // dispatch state; the execution decides under the turn's permission policy.
  std::optional<permission::PermissionPolicyView> policy;
  {
    std::lock_guard lock(core_.TurnPreparation().mu);
    if (core_.TurnPreparation().last && core_.TurnPreparation().last->req.TurnID == turn_id) {
      policy = permission::PermissionPolicyView{core_.TurnPreparation().last->permission.DefaultBehavior,
                                                core_.TurnPreparation().last->permission.AutoAllowTools};
    }
  }
  auto key = std::make_shared<const turn::DispatchStateKey>();
  turn::DispatchPhaseOptions dispatch_options;
  dispatch_options.assemble_system_prompt =
      services.assemble_system_prompt ? services.assemble_system_prompt : context::AssembleSystemPrompt;
  turn::ForcedDispatch forced = turn::MakeForcedDispatch(dispatch_options, key);
  dispatch_options.maybe_enter_forced_dispatch = forced.maybe_enter;
  setup.phases.dispatch = turn::MakeDispatchPhase(dispatch_options, key);
  turn::ExecutePhaseOptions execute_options;
  execute_options.policy = [policy] { return policy; };
  setup.phases.execute = turn::MakeExecutePhase(std::move(execute_options));
  setup.phases.forced_dispatch = forced.phase;

  auto engine = std::make_shared<turn::TurnEngine>(std::move(setup));
  *engine_ref = engine.get();
  engine->InitTurnContext(ctx->Lifecycle());
  if (core_.Child() && services.touch_child_activity) services.touch_child_activity();

  // The owner queue's handlers reach the turn through the published engine;
  // the turn stops counting as starting only once they can.
  core_.SetTurnEngine(engine);
  (void)LiftStartingMark(turn_id);
  engine->Run(ctx);

  // The cancel path records a cancelled turn.
  if (engine->IsCancelled()) {
    core_.SetTurnEngine(nullptr);
    log->Info(kLogRunCancelled, {"turn", turn_id});
    return {};
  }

  if (zb::Status st = HandleTurnComplete(ctx, engine->GetDelta()); !st) {
    log->Error(kLogCompletionFailed, {"error", st.error().Text()});
  }
  core_.SetTurnEngine(nullptr);

  // A turn started here runs after this handler: its "agent_run" waits
  // on this loop.
  MaybeAutoStartTurn(ctx);

  // Whatever the turn waited for, and a unit switch it did not take, does
  // not carry into the next turn (which starts from the configured slots).
  core_.PendingApproval().store(false);
  core_.PendingAskUser().store(false);
  {
    std::lock_guard lock(core_.Session().Mutex());
    core_.Session().Document().plan_approval_pending = false;
  }
  (void)core_.TakePendingChangeUnit();
  core_.NotifyWorkspaceStatus(ctx);

  std::int64_t steps = 0;
  {
    std::lock_guard lock(core_.Session().Mutex());
    const session::SessionRecord& rec = core_.Session().Record();
    steps = static_cast<std::int64_t>(rec.Steps().size()) - rec.Status().StartStepCount;
  }
  log->Info(kLogRunFinished,
            {"error", engine->TurnError(), "steps", steps, "activeTurnRef", !core_.GetActiveTurnRef().empty()});
  return {};
}

}  // namespace quillnest::agent

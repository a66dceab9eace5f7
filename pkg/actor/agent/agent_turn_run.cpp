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

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/agent_turn.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_assembly.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/turn/execute_phase.h"
#include "pkg/actor/agent/turn/forced_dispatch.h"
#include "pkg/actor/agent/turn/step_log.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/agentkit/bundle_tools.h"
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

// Arms a single timer, and its callback arms the next one, so the first touch comes one interval
// after the start and not at once. The stopped flag is read in the callback and again here: if the
// stop comes while touch is running, the callback has passed its own check, but this one ends the
// chain.
void ArmHeartbeat(const std::shared_ptr<Heartbeat>& beat, const wa::ClockPtr& clock,
                  const std::function<void()>& touch) {
  std::lock_guard lock(beat->mu);
  if (beat->stopped) return;
  beat->timer = clock->AfterFunc(kChildHeartbeatInterval, [beat, clock, touch] {
    {
      std::lock_guard lock(beat->mu);
      if (beat->stopped) return;
    }
    // Runs after the lock is released, so a slow touch does not hold up the stop function, which
    // needs the same mutex.
    if (touch) touch();
    ArmHeartbeat(beat, clock, touch);
  });
}

}  // namespace

// A callable absent from the map is allowed, while one that is present must carry a listed scope.
// HandleRun enters an empty scope for a tool whose card has no mount, so that tool is refused: ""
// is not in kAllowedScopes. The agent's own submission calls pass before the map is looked at.
bool CallableScopeAllowed(const std::map<std::string, std::string>& scope_by_callable, std::string_view callable_id) {
  if (std::find(kAlwaysAllowed.begin(), kAlwaysAllowed.end(), callable_id) != kAlwaysAllowed.end()) return true;
  auto it = scope_by_callable.find(std::string(callable_id));
  if (it == scope_by_callable.end()) return true;
  return std::find(kAllowedScopes.begin(), kAllowedScopes.end(), it->second) != kAllowedScopes.end();
}

// Builds the callbacks for one turn; ctx and turn_id are captured by value, the agent by a plain
// this. Some optional services are copied into the hooks here, while others are looked up through
// turn_services_ at each call, with the agent's own method as the fallback. engine_ref may still
// point at null while the hooks are built, because the engine is made from them afterwards.
turn::TurnHooks Actor::TurnHooksFor(const wa::ContextPtr& ctx, const std::string& turn_id,
                                    std::map<std::string, std::string> scope_by_callable,
                                    std::shared_ptr<turn::TurnEngine*> engine_ref) {
  turn::TurnHooks hooks;
  turn::TurnHooks& h = hooks;
  const TurnServices& services = *turn_services_;
  // Assigns just the base part of the hooks, so the confirmation callbacks are copied in one go
  // and the other members are left for the lines below.
  static_cast<interact::ConfirmationHooks&>(h) = services.confirmations;

  h.onStepEvent = [this](const domain::StepEvent& e) { ApplyStepEvent(e); };
  h.onEventForward = [](const Ctx& c, std::string_view kind, const domain::StepEvent& e) {
    ForwardToPlugins(c, kind, zs::Any(e));
  };
  h.onToolResult = [this](const Ctx& c, const domain::StepEvent& e) { Session().DispatchFirstToolCallHint(c, e); };
  h.onAfterFlush = [this] { TakeSnapshotDebounced(); };
  h.onAfterFlushForce = [this] { TakeSnapshot(); };
  h.onCheckpoint = [this](const Ctx& c) -> zb::Status {
    if (zb::Status saved = SaveMailbox(c); !saved) return zb::Fail(TurnNotSaved(saved.error()));
    return {};
  };
  h.saveSnapshot = [this](std::string_view id, std::string_view bytes) { return SaveSnapshot(id, bytes); };
  h.allocSeq = [this] { return AllocSeq(); };
  // Updates the first step with this id. An index outside its content, such as -1 or 2 for a step
  // of two blocks, changes nothing, and so does an unknown step id.
  h.onImageRecognized = [this](std::string_view step_id, int index, bool recognized, std::string_view text) {
    std::lock_guard lock(Session().Mutex());
    session::SessionRecord& rec = Session().Record();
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
    if (turn_services_->resolve_targets) return turn_services_->resolve_targets(c, slot);
    return ResolveTargets(c, slot);
  };
  h.onUnitChanged = [this, ctx, turn_id](const domain::ModelUnit& unit) {
    context::ApplyUnitChange(ctx, TurnPrep(ctx), turn_id, unit);
  };
  // Records the unit that a route resolved to, then applies it to the session if it differs from
  // the live one in model or provider: m1 from p2 counts as a change from m1 from p1. The lock
  // covers just the comparison, since the host handed to ApplyUnitChange has a callback that takes
  // the session mutex.
  h.onResolvedUnit = [this, ctx, turn_id](const domain::ModelUnit& unit) {
    if (unit.Model.empty()) return;
    if (turn_services_->record_route_unit) {
      turn_services_->record_route_unit(ctx, unit);
    } else {
      RecordRouteUnit(ctx, unit);
    }
    bool changed = false;
    {
      std::lock_guard lock(Session().Mutex());
      const domain::ModelUnit& live = Session().Record().Status().Unit;
      changed = live.Model != unit.Model || live.Provider != unit.Provider;
    }
    if (changed) context::ApplyUnitChange(ctx, TurnPrep(ctx), turn_id, unit);
  };
  h.onRouteUnitFailed = [this, ctx](const domain::ModelUnit& unit) {
    // Unlike a resolved unit, a failed one needs its provider as well, since the demotion is
    // skipped when either name is empty.
    if (unit.Model.empty() || unit.Provider.empty()) return;
    if (turn_services_->demote_failed_route_unit) {
      turn_services_->demote_failed_route_unit(ctx, unit);
    } else {
      DemoteFailedRouteUnit(ctx, unit);
    }
  };
  h.consumePendingUnitChange = [this] { return TakePendingChangeUnit(); };
  if (services.cost_rate_for) h.onCostRate = services.cost_rate_for;
  h.onStatsRecord = [](const Ctx& c, const domain::AIStatsRecord& record) {
    // A failed emit is logged at debug level and dropped, so statistics cannot fail the turn.
    if (zb::Status st = c->EmitEvent(kAIStatsEventKind, zs::Any(record)); !st) {
      c->Logger()->Debug(kLogStatsEmitFailed, {"error", st.error().Text(), "id", record.ID});
    }
  };
  h.onUsageUpdated = [this](const domain::UsageData& usage) {
    std::lock_guard lock(Session().Mutex());
    Session().Record().Status().Usage = usage;
  };
  h.onContextBudgetUpdated = [this, ctx](const domain::UsageData& usage) {
    context::UpdateContextBudgetFromUsage(ctx, TurnPrep(ctx), &usage);
  };
  h.onContextBudgetEstimate = [this, ctx, turn_id](std::int64_t tokens) {
    context::UpdateContextBudgetFromEstimate(ctx, TurnPrep(ctx), turn_id, tokens);
  };
  // Gives 0 both when no budget is set and when the stored one is zero or negative, so the engine
  // has one value to test.
  h.resolveTokenBudget = [this]() -> std::int32_t {
    std::lock_guard lock(Session().Mutex());
    const auto& budget = Session().Record().Status().ContextBudget;
    return budget && budget->TokenBudget > 0 ? budget->TokenBudget : 0;
  };
  h.onCalibrate = [this, ctx](const tokenest::CharCounts& counts, std::int64_t estimated, std::int64_t actual) {
    context::CalibrateAndSave(ctx, TurnPrep(ctx), counts, estimated, actual);
  };
  // Compacts the session first, then rebuilds the engine's history from the result. A failed
  // compaction returns before anything is replaced, so the engine keeps its old history. The
  // segments are copied under the lock, which is released before the messages are compiled.
  h.onCompact = [this, engine_ref](const Ctx& c, std::string_view id, std::string_view extra) -> zb::Status {
    const TurnServices& s = *turn_services_;
    // The agent's own run shows itself as a new step; the engine gives it no
    // extra text.
    const zb::Status st = s.compact_as_step ? s.compact_as_step(c, id, "auto", extra) : CompactAsStep(c, id, "auto", "");
    if (!st) return st;
    std::vector<domain::SummarySegment> segments;
    {
      std::lock_guard lock(Session().Mutex());
      segments = Session().Record().Raw().SummarySegments;
    }
    std::vector<domain::ChatMessage> history =
        s.compile_dispatch_messages ? s.compile_dispatch_messages(c) : CompileDispatchMessages(c);
    for (domain::ChatMessage& m : history) {
      // Messages that already have an id keep it; the others get a new one before they enter the
      // engine's history.
      if (m.ID.empty()) m.ID = c->NewID().String();
    }
    if (engine_ref && *engine_ref) (*engine_ref)->History().ReplaceHistory(std::move(history), std::move(segments));
    return {};
  };

  // Pending input, interactions and pauses.
  h.consumePendingSubmits = [this, ctx] { return session::ConsumePendingSubmits(ctx, Session()); };
  h.consumePendingToolsChange = ToolsRefreshHook(ctx);
  // A rejected pause is logged and the status is still pushed, so the callback itself reports no
  // error to the engine. onResume works the same way, without a pause reason.
  h.onPause = [this, ctx, turn_id] {
    session::TurnLifecycleOptions opts;
    opts.Role = "assistant";
    opts.TurnOrder = GetActiveTurnOrder();
    opts.PauseReason = "user";
    if (zb::Result<domain::Turn> r = ApplyTurnLifecycle(ctx, domain::kTurnEventPaused, turn_id, {}, opts); !r) {
      ctx->Logger()->Warn(kLogPauseRejected, {"turn", turn_id, "error", r.error().Text()});
    }
    NotifyWorkspaceStatus(ctx);
  };
  h.onResume = [this, ctx, turn_id] {
    session::TurnLifecycleOptions opts;
    opts.Role = "assistant";
    opts.TurnOrder = GetActiveTurnOrder();
    if (zb::Result<domain::Turn> r = ApplyTurnLifecycle(ctx, domain::kTurnEventResumed, turn_id, {}, opts); !r) {
      ctx->Logger()->Warn(kLogResumeRejected, {"turn", turn_id, "error", r.error().Text()});
    }
    NotifyWorkspaceStatus(ctx);
  };
  h.onAskUser = [this, ctx] {
    // Set before the push, so that the pushed status can already reflect the wait. HandleRun
    // clears the flag after a completed turn.
    PendingAskUser().store(true);
    NotifyWorkspaceStatus(ctx);
  };
  h.onPermissionRequested = [this, ctx] {
    PendingApproval().store(true);
    NotifyWorkspaceStatus(ctx);
  };
  // The document holds one pending interaction, so a new request replaces the last. The mailbox is
  // saved right after, outside the lock, and not left to the next checkpoint.
  h.onInteractionRequested = [this](const Ctx& c, std::string_view tid, std::string_view step_id,
                                    std::string_view request_id, std::string_view type, const turn::TaskMap& task) {
    {
      std::lock_guard lock(Session().Mutex());
      Session().Document().pending_interaction = session::PendingInteraction{
          std::string(tid), std::string(step_id), std::string(request_id), std::string(type), task};
    }
    SaveMailbox(c);
  };
  // Returns copies, which stay valid after the lock is gone. Any status other than the two closed
  // ones counts as open, an empty one included.
  h.onUnfinishedTasks = [this] {
    std::vector<domain::TurnTask> open;
    std::lock_guard lock(Session().Mutex());
    for (const domain::TurnTask& t : Session().Record().Raw().Tasks) {
      if (t.Status != kStatusCompleted && t.Status != kStatusCancelled) open.push_back(t);
    }
    return open;
  };

  // Permissions.
  h.allowCallableScope = [scopes = std::move(scope_by_callable)](std::string_view id) {
    return CallableScopeAllowed(scopes, id);
  };
  h.hasProjectApproval = [this](std::string_view project, std::string_view callable) {
    // The key must have the same form as the one onGrantPermission inserts: project p1 and
    // callable write give "p1|write" in both.
    const std::string key = fmt::format("{}|{}", project, callable);
    std::lock_guard lock(Session().Mutex());
    return Session().Document().project_approvals.contains(key);
  };
  h.onGrantPermission = [this](std::string_view project, std::string_view callable) {
    std::lock_guard lock(Session().Mutex());
    Session().Document().project_approvals.insert(fmt::format("{}|{}", project, callable));
  };
  h.livePermissionMode = [this] {
    // A child follows its parent's current mode when that service is set, so a change in the
    // parent takes effect during the child's turn. Otherwise the agent's own mode counts.
    if (Child() && turn_services_->parent_permission_mode) return turn_services_->parent_permission_mode();
    return PermissionMode();
  };
  h.worktreeRoot = [this] { return WorktreePath(); };

  // Goals, plans and the closing call of a task card.
  if (services.goal_block) h.onGoalBlockRefresh = services.goal_block;
  h.onGoalCondition = [this] {
    std::lock_guard lock(Session().Mutex());
    const std::optional<domain::SessionGoal>& goal = Session().Record().Raw().Goal;
    if (!goal) return std::string();
    // The interpreted wording wins over the condition as entered; with no goal at all the callback
    // returns an empty string.
    return goal->InterpretedGoal.empty() ? goal->Condition : goal->InterpretedGoal;
  };
  if (services.validate_assess_decision) h.assessValidator = services.validate_assess_decision;
  if (services.forced_io_contract) h.onForcedIOContract = services.forced_io_contract;
  if (services.complete_forced_io) h.onForcedIOComplete = services.complete_forced_io;

  // Delegated children.
  h.onChildTimeout = services.cancel_child ? services.cancel_child
                                            : [this](const Ctx& c, std::string_view id) { children_->CancelChild(c, id); };
  h.onChildLiveness = services.child_liveness
                          ? services.child_liveness
                          : [this](const Ctx& c, std::string_view id) { return children_->ChildLiveness(c, id); };
  h.onChildTrack = services.track_fork_child ? services.track_fork_child
                                             : [this](const Ctx& c, std::string_view tool_use, std::string_view child) {
                                                 children_->TrackForkChild(c, tool_use, child);
                                               };
  // These callbacks report activity and progress for an agent that is itself a child; for another
  // agent they are left as TurnHooks initialises them.
  if (Child()) {
    if (services.explore_tool_executed) h.onToolExecuted = services.explore_tool_executed;
    h.onFlushProgress = [this](const Ctx& c) {
      if (turn_services_->touch_child_activity) turn_services_->touch_child_activity();
      if (turn_services_->maybe_flush_child_progress) turn_services_->maybe_flush_child_progress(c);
    };
    // Starts a heartbeat and hands back the function that stops it, so the caller has to keep that
    // function and call it when the tool ends. Until then the timer goes on arming itself.
    h.onToolHeartbeat = [this]() -> std::function<void()> {
      auto beat = std::make_shared<Heartbeat>();
      ArmHeartbeat(beat, Clock(), turn_services_->touch_child_activity);
      return [beat] {
        wc::Timer timer;
        {
          std::lock_guard lock(beat->mu);
          beat->stopped = true;
          // Copied under the lock and stopped outside it, because the timer's callback takes the
          // same mutex. A callback already on its way finds stopped set and does not arm again.
          timer = beat->timer;
        }
        timer.Stop();
      };
    };
  }
  h.onReportDiagnostic = [this](const Ctx& c, const domain::OracleReportDiagnosticReq& report) {
    domain::OracleReportDiagnosticReq filled = report;
    // An id given by the reporter is kept; an empty one becomes this actor's own, or stays empty
    // if the context has no self reference.
    if (filled.AgentID.empty()) {
      if (wa::RefPtr self = c->Self()) filled.AgentID = self->ID().String();
    }
    ReportDiagnostic(c, filled);
  };

  return hooks;
}

// Compares and clears under one lock, so of two callers with the same turn id one gets true. The
// empty id is refused first because the cleared mark is itself an empty string and would match it.
bool Actor::LiftStartingMark(std::string_view turn_id) {
  if (turn_id.empty()) return false;
  std::lock_guard lock(Session().Mutex());
  std::string& starting = Session().Record().Status().StartingTurn;
  if (starting != turn_id) return false;
  starting.clear();
  return true;
}

// Runs on the execution loop and returns when the turn is over. It checks that the turn is still
// the active one, collects the setup, publishes the engine, runs it and cleans up. Stale,
// cancelled and failed completions are logged and still return success, so the caller cannot read
// the turn's outcome from the status.
zb::Status Actor::HandleRun(const wa::ContextPtr& ctx, domain::TurnStartReq req) {
  const wa::LoggerPtr log = ctx->Logger();
  const TurnServices& services = *turn_services_;
  const domain::ModelUnit sent_unit = req.Input.Unit.value_or(domain::ModelUnit{});
  log->Info(kLogRunStarting, {"model", sent_unit.Model, "provider", sent_unit.Provider});

  // A turn cancelled or replaced before the loop reached it. A message that
  // came while it was still starting waited for it as a user turn; with no
  // run to end and start that turn, it starts here.
  if (req.TurnID.empty() || req.TurnID != GetActiveTurnRef()) {
    log->Info(kLogRunStale, {"turn", req.TurnID});
    if (LiftStartingMark(req.TurnID)) MaybeAutoStartTurn(ctx);
    return {};
  }
  // Copied because req is moved into the setup further down, while the id is needed until the end.
  const std::string turn_id = req.TurnID;

  // The scope of each callable and the fork tools, as the
  // components stand at the run's start.
  const domain::AgentComponentSnapshot snapshot = Mounted().Resolve(ctx);
  std::map<std::string, std::string> scope_by_callable;
  for (const domain::ComponentToolContribution& tool : snapshot.Tools) {
    std::string scope;
    // The first mount with the tool's card decides the scope. If two tools share a callable id,
    // the later one overwrites the earlier entry.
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
    // Takes enabled bundles in mount order and skips a card already listed, so a bundle mounted
    // twice counts once.
    if (m.Kind == "bundle" && m.Enabled && std::find(bundles.begin(), bundles.end(), m.CardID) == bundles.end()) {
      bundles.push_back(m.CardID);
    }
  }

  turn::TurnEngineSetup setup;
  {
    // The first step number of the turn.
    std::lock_guard lock(Session().Mutex());
    setup.step_seq = turn::InitialStepSeqForTurn(Session().Record().Steps(), turn_id);
    setup.calibration = Session().Document().calibration;
  }
  const ModelSlots slots = Slots();
  wa::RefPtr parent = ctx->Parent();
  setup.project_id = parent ? parent->ID().String() : std::string();
  setup.workspace_id = WorkspaceID();
  setup.agent_id = ActorID();
  setup.logger = log;
  setup.turn_id = turn_id;
  setup.primary_slot = slots.primary;
  setup.fast_slot = slots.fast;
  setup.fork_kind_map = agentkit::ForkKindMapFromBundles(bundles);
  // With actor id a1 and display name Ann this gives "agent|a1|Ann"; without an id both places
  // stay empty, but the two separators remain.
  setup.meta = ActorID().empty() ? std::string("agent||") : fmt::format("agent|{}|{}", ActorID(), DisplayName());
  setup.suppress_event_emit = Child();
  setup.clock = Clock();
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
    // The last preparation may belong to another turn, so its permissions are taken only if the
    // turn ids match; otherwise policy stays empty. The values are copied, so execution does not
    // need this lock later.
    std::lock_guard lock(TurnPreparation().mu);
    if (TurnPreparation().last && TurnPreparation().last->req.TurnID == turn_id) {
      policy = permission::PermissionPolicyView{TurnPreparation().last->permission.DefaultBehavior,
                                                TurnPreparation().last->permission.AutoAllowTools};
    }
  }
  auto key = std::make_shared<const turn::DispatchStateKey>();
  turn::DispatchPhaseOptions dispatch_options;
  dispatch_options.assemble_system_prompt =
      services.assemble_system_prompt ? services.assemble_system_prompt : context::AssembleSystemPrompt;
  turn::ForcedDispatch forced = turn::MakeForcedDispatch(dispatch_options, key);
  // The entry check comes out of MakeForcedDispatch, so that has to run before the dispatch phase
  // is built. Both get the same key, through which they share their state.
  dispatch_options.maybe_enter_forced_dispatch = forced.maybe_enter;
  setup.phases.dispatch = turn::MakeDispatchPhase(dispatch_options, key);
  turn::ExecutePhaseOptions execute_options;
  execute_options.policy = [policy] { return policy; };
  setup.phases.execute = turn::MakeExecutePhase(std::move(execute_options));
  setup.phases.forced_dispatch = forced.phase;

  // The setup, hooks included, is moved into the engine. The hooks reach back through a plain
  // pointer that is set next, so they do not own the engine and cannot keep it alive.
  auto engine = std::make_shared<turn::TurnEngine>(std::move(setup));
  *engine_ref = engine.get();
  engine->InitTurnContext(ctx->Lifecycle());
  if (Child() && services.touch_child_activity) services.touch_child_activity();

  // The owner queue's handlers reach the turn through the published engine;
  // the turn stops counting as starting only once they can.
  SetTurnEngine(engine);
  (void)LiftStartingMark(turn_id);
  engine->Run(ctx);

  // The cancel path records a cancelled turn.
  if (engine->IsCancelled()) {
    // The engine is withdrawn here too, before the early return. This path skips the completion,
    // the automatic start of the next turn and the resets below.
    SetTurnEngine(nullptr);
    log->Info(kLogRunCancelled, {"turn", turn_id});
    return {};
  }

  // A failed completion is logged, and the cleanup goes on: the engine is still withdrawn, a
  // waiting turn can still start, and the flags are still reset.
  if (zb::Status st = HandleTurnComplete(ctx, engine->GetDelta()); !st) {
    log->Error(kLogCompletionFailed, {"error", st.error().Text()});
  }
  SetTurnEngine(nullptr);

  // A turn started here runs after this handler: its "agent_run" waits
  // on this loop.
  MaybeAutoStartTurn(ctx);

  // Whatever the turn waited for, and a unit switch it did not take, does
  // not carry into the next turn (which starts from the configured slots).
  PendingApproval().store(false);
  PendingAskUser().store(false);
  {
    std::lock_guard lock(Session().Mutex());
    Session().Document().plan_approval_pending = false;
  }
  (void)TakePendingChangeUnit();
  NotifyWorkspaceStatus(ctx);

  std::int64_t steps = 0;
  {
    std::lock_guard lock(Session().Mutex());
    const session::SessionRecord& rec = Session().Record();
    // The size is made signed before the subtraction, so a record that has shrunk gives a negative
    // count and not a huge one. With 12 steps now and a StartStepCount of 9, the log shows 3.
    steps = static_cast<std::int64_t>(rec.Steps().size()) - rec.Status().StartStepCount;
  }
  log->Info(kLogRunFinished,
            {"error", engine->TurnError(), "steps", steps, "activeTurnRef", !GetActiveTurnRef().empty()});
  return {};
}

}  // namespace quillnest::agent

// "agent_run": one prepared turn run to its end on the loop "agent_exec".
// The handler builds the turn engine over the turn's seat (turn_seat.h: the
// engine knows nothing of the agent otherwise), publishes it for the
// owner queue's handlers (cancel, pause, answer, injection), runs it, and
// ends the turn: completion, the next waiting turn, the answer flags reset,
// the status pushed.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_assembly.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/children/child_turn.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/run/turn_rules.h"
#include "pkg/actor/agent/run/turn_seat.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/diagnostics.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/turn/execute_phase.h"
#include "pkg/actor/agent/turn/forced_dispatch.h"
#include "pkg/actor/agent/turn/step_log.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/agentkit/bundle_tools.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/tokenest/estimate_memo.h"
#include "pkg/util/idle_trim.h"
#include "zarvo/base/no_destructor.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The agent's own submission calls: a turn may always make them.
constexpr std::array<std::string_view, 5> kAlwaysAllowed = {"goal_submit", "plan_submit", "turn_assess",
                                                            "workflow_start", "goal_card_submit"};
constexpr std::array<std::string_view, 6> kAllowedScopes = {"app",     "user",    "system",
                                                            "builtin", "project", "dependency"};

// ---- The run's steps ----

// The scope of each contributed callable: its mount's, as the components
// stand at the run's start.
std::map<std::string, std::string> ScopeByCallable(const domain::AgentComponentSnapshot& snapshot) {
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
  return scope_by_callable;
}

// The enabled bundles, each once: they name the fork tools.
std::vector<std::string> EnabledBundles(const domain::AgentComponentSnapshot& snapshot) {
  std::vector<std::string> bundles;
  for (const domain::AgentComponentMount& m : snapshot.Mounts) {
    if (m.Kind == "bundle" && m.Enabled && std::find(bundles.begin(), bundles.end(), m.CardID) == bundles.end()) {
      bundles.push_back(m.CardID);
    }
  }
  return bundles;
}

// What the engine is built with but its seat and its phases.
turn::TurnEngineSetup BaseSetup(const wa::ContextPtr& ctx, AgentCore& core, const wa::LoggerPtr& log,
                                const std::string& turn_id, const std::vector<std::string>& bundles,
                                domain::TurnStartReq req) {
  turn::TurnEngineSetup setup;
  core.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    // The first step number of the turn, read only from the chunks that
    // may hold its steps.
    const session::ChunkedList<domain::Step>& steps = rec.Steps();
    session::ForEachChunkOfTurn(steps, turn_id, [&](std::size_t begin, std::size_t end) {
      const std::span<const domain::Step> chunk(&steps[begin], end - begin);
      setup.step_seq = std::max(setup.step_seq, turn::InitialStepSeqForTurn(chunk, turn_id));
    });
    setup.calibration = doc.calibration;
  });
  const ModelSlots slots = core.Slots();
  wa::RefPtr parent = ctx->Parent();
  setup.project_id = parent ? parent->ID().String() : std::string();
  setup.workspace_id = core.WorkspaceID();
  setup.agent_id = core.ActorID();
  setup.logger = log;
  setup.turn_id = turn_id;
  setup.primary_slot = slots.primary;
  setup.fast_slot = slots.fast;
  setup.fork_kind_map = agentkit::ForkKindMapFromBundles(bundles);
  setup.meta =
      core.ActorID().empty() ? std::string("agent||") : fmt::format("agent|{}|{}", core.ActorID(), core.DisplayName());
  setup.suppress_event_emit = core.Child();
  setup.clock = core.Clock();
  setup.chat_message_to_step = [](std::string_view id, const domain::ChatMessage& m) {
    return session::ChatMessageToStep(id, m);
  };
  setup.start_req = std::move(req);
  return setup;
}

// The permission policy the turn was prepared with; none when the last
// preparation was another turn's.
std::optional<permission::PermissionPolicyView> PreparedPolicy(AgentCore& core, const std::string& turn_id) {
  std::lock_guard lock(core.TurnPreparation().mu);
  if (core.TurnPreparation().last && core.TurnPreparation().last->req.TurnID == turn_id) {
    return permission::PermissionPolicyView{core.TurnPreparation().last->permission.DefaultBehavior,
                                            core.TurnPreparation().last->permission.AutoAllowTools};
  }
  return std::nullopt;
}

// The phases: the dispatch and the forced closing call share the turn's
// dispatch state; the execution decides under the turn's permission policy.
void AddPhases(turn::TurnEngineSetup& setup, std::optional<permission::PermissionPolicyView> policy,
               RequestServices& request_services) {
  auto key = std::make_shared<const turn::DispatchStateKey>();
  turn::DispatchPhaseOptions dispatch_options;
  dispatch_options.assemble_system_prompt = [&request = request_services](
                                                const domain::CompiledInstructions* instructions,
                                                const std::vector<domain::ContentBlock>& hot_context) {
    return request.AssembleSystemPrompt(instructions, hot_context);
  };
  turn::ForcedDispatch forced = turn::MakeForcedDispatch(dispatch_options, key);
  dispatch_options.maybe_enter_forced_dispatch = forced.maybe_enter;
  setup.phases.dispatch = turn::MakeDispatchPhase(dispatch_options, key);
  turn::ExecutePhaseOptions execute_options;
  execute_options.policy = [policy] { return policy; };
  setup.phases.execute = turn::MakeExecutePhase(std::move(execute_options));
  setup.phases.forced_dispatch = forced.phase;
}

// Whatever the turn waited for, and a unit switch it did not take, does
// not carry into the next turn (which starts from the configured slots).
void ForgetWhatTheTurnAwaited(const wa::ContextPtr& ctx, AgentCore& core) {
  core.PendingApproval().store(false);
  core.PendingAskUser().store(false);
  core.Session().ClearPlanApprovalPending();
  (void)core.TakePendingChangeUnit();
  core.NotifyWorkspaceStatus(ctx);
}

void LogRunFinished(AgentCore& core, const wa::LoggerPtr& log, turn::TurnEngine& engine) {
  const std::int64_t steps = core.Session().Read([](const session::SessionRecord& rec, const session::DocumentState&) {
    return static_cast<std::int64_t>(rec.Steps().size()) - rec.Status().StartStepCount;
  });
  log->Info(kLogRunFinished,
            {"error", engine.TurnError(), "steps", steps, "activeTurnRef", !core.GetActiveTurnRef().empty()});
}

}  // namespace

bool CallableScopeAllowed(const std::map<std::string, std::string>& scope_by_callable, std::string_view callable_id) {
  if (std::find(kAlwaysAllowed.begin(), kAlwaysAllowed.end(), callable_id) != kAlwaysAllowed.end()) return true;
  auto it = scope_by_callable.find(std::string(callable_id));
  if (it == scope_by_callable.end()) return true;
  return std::find(kAllowedScopes.begin(), kAllowedScopes.end(), it->second) != kAllowedScopes.end();
}

bool RunWing::LiftStartingMark(std::string_view turn_id) { return core_.Session().LiftStarting(turn_id); }

namespace {

// The process's memo of token estimates spares counting a long history's
// texts again from request to request; once the program rests, it goes
// with the rest of the busy spell's memory.
void ReleaseEstimatesWhenIdle() {
  static zb::NoDestructor<util::IdleTrim::Subscription> release(
      util::IdleTrim::Process().OnIdle([] { tokenest::SharedEstimateMemo().Clear(); }));
}

}  // namespace

zb::Status RunWing::HandleRun(const wa::ContextPtr& ctx, domain::TurnStartReq req) {
  const wa::LoggerPtr log = ctx->Logger();
  domain::SharedMessages handed = context::TakeHandedMessages(core_.TurnPreparation(), req.TurnID);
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
  // While any turn of the process runs, its memory is in use; once none has
  // run for a moment, the allocator gives back what the busy spell freed.
  ReleaseEstimatesWhenIdle();
  const util::IdleTrim::Busy busy = util::IdleTrim::Process().Begin([log](const util::IdleTrim::Report& r) {
    log->Debug(kLogIdleTrim, {"residentBeforeMB", r.resident_before >> 20, "residentAfterMB", r.resident_after >> 20});
  });

  const domain::AgentComponentSnapshot snapshot = core_.Mounted().Resolve(ctx);
  turn::TurnEngineSetup setup = BaseSetup(ctx, core_, log, turn_id, EnabledBundles(snapshot), std::move(req));
  setup.start_history = std::move(handed);
  setup.history_memos = history_memos_;
  // The agent's side of the turn; it outlives the engine.
  TurnSeat seat(*this, ctx, turn_id, ScopeByCallable(snapshot));
  setup.hooks = seat.Hooks();
  AddPhases(setup, PreparedPolicy(core_, turn_id), request_services_);

  auto engine = std::make_shared<turn::TurnEngine>(std::move(setup));
  seat.SetEngine(engine.get());
  engine->InitTurnContext(ctx->Lifecycle());
  if (core_.Child() && children_ != nullptr) children_->TouchActivity();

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
  ForgetWhatTheTurnAwaited(ctx, core_);
  LogRunFinished(core_, log, *engine);
  return {};
}

}  // namespace quillnest::agent

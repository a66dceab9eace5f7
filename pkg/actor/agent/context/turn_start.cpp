// The turn start and the live context budget.
#include "pkg/actor/agent/context/turn_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/actor/agent/context/compaction_configure.h"
#include "pkg/actor/agent/session/sender.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"
#include "wendrel/invoke/call.h"

namespace quillnest::agent::context {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// The sender tag of the agent's own steps.
std::string OwnMeta(const session::Identity& who) {
  if (who.actor_id.empty()) return "agent||";
  return "agent|" + who.actor_id + "|" + who.display_name;
}

void EmitStep(const wa::ContextPtr& ctx, session::AgentSession& s, std::string_view kind, std::string_view step_id,
              std::string_view turn_id, std::string_view type, std::string_view role) {
  domain::StepEvent e;
  e.Kind = std::string(kind);
  e.StepID = std::string(step_id);
  e.TurnID = std::string(turn_id);
  e.StepType = std::string(type);
  e.Role = std::string(role);
  (void)s.EmitActorStepEvent(ctx, e);  // a failed publication does not stop the turn
}

// The step announced again under the turn that takes it over.
void AnnounceStep(const wa::ContextPtr& ctx, session::AgentSession& s, const domain::Step& step,
                  std::string_view turn_id) {
  EmitStep(ctx, s, domain::kStepOpened, step.ID, turn_id, step.Type, step.Role);
  EmitStep(ctx, s, domain::kStepClosed, step.ID, turn_id, "", "");
}

void PublishTurnEvent(const wa::PureContextPtr& ctx, domain::TurnEvent event) {
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(std::move(event)));
}

void PublishBudget(const wa::PureContextPtr& ctx, std::string_view turn_id,
                   const domain::TurnContextBudgetPayload& budget) {
  domain::TurnEvent e;
  e.Kind = std::string(domain::kTurnEventContextBudget);
  e.TurnID = std::string(turn_id);
  e.ContextBudget = budget;
  PublishTurnEvent(ctx, std::move(e));
}

domain::AgentKindConfig KindOf(const TurnPrepHost& host) { return host.port->KindConfig(host.ctx); }

// Window and budget set for a newly told window; returns the budget copy.
domain::TurnContextBudgetPayload SetWindowAndBudget(const TurnPrepHost& host, std::int32_t window) {
  const domain::CompactionPolicy policy = SessionCompactionPolicy(*host.session, KindOf(host)).policy;
  const std::int32_t target = TokenTarget(policy, window);
  return host.session->SetBudgetWindow(window, target).value_or(domain::TurnContextBudgetPayload{});
}

}  // namespace

TurnPermissionPolicy BuildTurnPermissionPolicy(std::string_view permission_mode,
                                               const std::vector<std::string>& kind_auto_allow, bool memory_mode) {
  TurnPermissionPolicy p;
  if (permission_mode == "auto" || permission_mode == "autopilot") {
    p.DefaultBehavior = "bypass";
  } else if (permission_mode == "yolo" || permission_mode == "allow-all") {
    p.DefaultBehavior = "allow";
  } else {
    p.DefaultBehavior = "confirm";
  }
  p.AutoAllowTools = kind_auto_allow;
  if (memory_mode &&
      std::find(p.AutoAllowTools.begin(), p.AutoAllowTools.end(), kMemorySaveTool) == p.AutoAllowTools.end()) {
    p.AutoAllowTools.emplace_back(kMemorySaveTool);
  }
  return p;
}

void ResetTurnSnapshot(const TurnPrepHost& host, std::string_view model, std::string_view provider,
                       std::string_view think_level) {
  host.session->ResetLiveStatusForTurn(
      domain::ModelUnit{std::string(model), std::string(provider), std::string(think_level)});
  host.port->DropCached();
}

zb::Result<std::string> StartTurnWithName(const wa::ContextPtr& ctx, const TurnPrepHost& host, std::string_view name_in,
                                          domain::TurnInput input) {
  session::AgentSession& s = *host.session;
  const wa::LoggerPtr log = ctx->Logger();
  session::AgentSession::TurnToStart found = s.FindTurnToStart(std::string(name_in));
  const std::string name = std::move(found.name);
  const bool resume = found.resume;
  const std::int64_t recorded_order = found.recorded_order;
  const std::string recorded_started = std::move(found.recorded_started);
  // The kind's configuration is read fresh: a copy cached before the user
  // saved the kind (at the agent's start, say) would run this turn on the
  // old auto-allowed tools, and the reset below clears it only afterwards.
  host.port->DropCached();
  const domain::AgentKindConfig kind = KindOf(host);
  if (zb::Result<bool> synced = host.port->SyncSkills(host.ctx); !synced) {
    log->Warn("agent: failed to sync configured skills", {zs::Any("error"), zs::Any(synced.error().Text())});
  } else if (*synced) {
    log->Info("agent: synchronized configured skills", {});
  }

  host.state->aggregators.RefreshAggRefs(ctx, *host.clock);
  if (host.state->aggregators.AggRefCacheEmpty()) return zb::Fail(zb::Error(std::string(kErrNoAggregator)));

  // Until its run publishes the engine, the turn is still starting.
  const std::int64_t order = s.ActivateStartingTurn(name, resume ? recorded_order : 0);
  auto unmark = [&s, &name] { (void)s.LiftStarting(name); };

  session::TurnLifecycleOptions opts;
  opts.Role = "assistant";
  opts.TurnOrder = order;
  if (resume) {
    opts.StartedAt = recorded_started;
  } else {
    opts.StartedAt = s.Now();
    opts.Timestamp = opts.StartedAt;
  }
  zb::Result<domain::Turn> applied =
      s.ApplyTurnLifecycle(ctx, resume ? domain::kTurnEventResumed : domain::kTurnEventStarted, name, {}, opts);
  if (!applied) {
    s.SetActiveTurnRef("");
    unmark();
    const std::string text =
        fmt::format(fmt::runtime(resume ? kErrResumeRejected : kErrStartRejected), name, applied.error().Text());
    return zb::Fail(zb::Error::Wrap(text, applied.error()));
  }

  // Steps recorded under the last user turn while it waited (system notes)
  // belong to the turn that answers it.
  const std::vector<domain::Step> moved = s.MoveWaitingSystemSteps(name);
  for (const domain::Step& step : moved) AnnounceStep(ctx, s, step, name);
  host.port->AnnouncePendingSkillStep(host.ctx, name);

  // The start step, opened and closed around its append.
  const std::string start_id = s.Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    return fmt::format("{}-start-{:03d}", name, rec.Steps().size() + 1);
  });
  EmitStep(ctx, s, domain::kStepOpened, start_id, name, "turn_start", "assistant");
  {
    domain::Step step;
    step.ID = start_id;
    step.Role = "assistant";
    step.Type = "turn_start";
    step.Closed = true;
    step.Timestamp = s.Now();
    step.TurnID = name;
    step.Meta = OwnMeta(s.Who());
    (void)s.AppendNumberedStep(step);
  }
  EmitStep(ctx, s, domain::kStepClosed, start_id, name, "", "");

  const domain::ModelUnit sent_unit = input.Unit.value_or(domain::ModelUnit{});
  ResetTurnSnapshot(host, sent_unit.Model, sent_unit.Provider, sent_unit.ThinkLevel);
  if (!host.child && host.port->ReconcileBundles(host.ctx)) host.port->Save(host.ctx);
  s.ShowLiveTurn(name, resume ? recorded_started : std::string());
  host.port->TakeSnapshot();
  host.port->NotifyStatus(host.ctx);

  log->Info(host.child ? "agent: resolving child tools" : "agent: resolving tools",
            {zs::Any("kind"), zs::Any(s.Who().kind)});
  CompiledTurn turn;
  turn.permission = BuildTurnPermissionPolicy(host.permission_mode, kind.AutoAllowTools, host.port->MemoryMode());
  const EffectivePolicy policy = SessionCompactionPolicy(s, kind);

  // The unit the turn runs on comes first, so that the window is the one of
  // that unit: a turn sent without one runs on its primary slot's first.
  const domain::ModelSlot primary = host.port->PrimarySlot();
  if (!input.Unit) {
    std::optional<domain::ModelUnit> first = SlotFirstUnitResolved(ctx, *host.clock, host.state->aggregators, primary);
    if (first && !first->Model.empty()) input.Unit = std::move(first);
  }
  const domain::ModelUnit unit = input.Unit.value_or(domain::ModelUnit{});
  std::int32_t window = ResolveUnitMaxContextLength(ctx, *host.clock, host.state->aggregators, primary,
                                                    host.state->warnings, unit.Model, unit.Provider, unit.ThinkLevel);
  if (window < 1) window = kFallbackContextWindow;
  turn.token_budget = TokenTarget(policy.policy, window);
  s.SetLiveBudget(domain::TurnContextBudgetPayload{0, window, turn.token_budget});

  // The surface is computed for the unit the turn runs on: its model
  // decides the native web search.
  std::vector<domain::ToolSpec> tools = host.port->ToolSurface(host.ctx, unit.Model);
  const auto tool_count = static_cast<std::int64_t>(tools.size());
  log->Info(host.child ? "agent: compiling child context" : "agent: compiling context",
            {zs::Any("tools"), zs::Any(tool_count)});

  domain::CompiledContext cc;
  cc.Instructions = domain::CompiledInstructions{};
  cc.Capabilities = domain::CompiledCapabilities{std::move(tools)};
  // The messages are shared with the agent's compilation and go to the run
  // beside the request, never through it.
  domain::SharedMessages messages = host.port->DispatchMessages(host.ctx);
  cc.CompactionPolicy = policy.policy;
  cc.ContextWindowSize = window;
  s.Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    cc.NextIdx = rec.Raw().NextIdx;
    cc.SummarySegments = rec.Raw().SummarySegments;
  });
  {
    // Asked outside the session lock: the card context reads other actors.
    TurnTold told = host.port->Tell(host.ctx, cc.Capabilities->PrimitiveTools);
    cc.Instructions = std::move(told.instructions);
    cc.HotContext = std::move(told.hot);
    if (!told.tools.empty()) cc.Capabilities->PrimitiveTools = std::move(told.tools);
    cc.ProjectRoot = std::move(told.project_root);
  }
  turn.summary_unit = policy.policy.SummaryUnit;
  turn.max_iterations = host.child && host.max_iterations > 0 ? host.max_iterations : 0;

  if (input.ThinkingBudget == 0 && input.ReasoningEffort.empty()) {
    const std::map<std::string, domain::ThinkingLevel> registry = s.ThinkingRegistry();
    Thinking thinking = ResolveThinking(input, registry);
    input.ThinkingBudget = thinking.budget;
    input.ReasoningEffort = std::move(thinking.effort);
  }
  turn.req.TurnID = name;
  turn.req.Input = std::move(input);
  turn.req.CompiledContext = std::move(cc);
  log->Info("agent: starting inline turn",
            {zs::Any("name"), zs::Any(name), zs::Any("primaryCands"),
             zs::Any(static_cast<std::int64_t>(primary.Candidates.size())), zs::Any("tools"), zs::Any(tool_count),
             zs::Any("messages"), zs::Any(static_cast<std::int64_t>(messages.size())), zs::Any("window"),
             zs::Any(std::int64_t{window})});

  wa::RefPtr self = ctx->Self();
  if (!self) {
    unmark();
    return zb::Fail(zb::Error(std::string(kErrNoSelfRef)));
  }
  // The request goes to the run whole but for the messages the turn starts
  // from, which wait for it here instead of going through the codec; what
  // the agent keeps of the turn names it and holds its policy and budgets,
  // not a second copy of the history until the next turn.
  zs::Any run_req(std::move(turn.req));
  turn.req = domain::TurnStartReq{};
  turn.req.TurnID = name;
  {
    std::lock_guard lock(host.state->mu);
    host.state->last = std::make_shared<const CompiledTurn>(std::move(turn));
    if (!messages.empty()) host.state->handed_messages.insert_or_assign(name, std::move(messages));
  }
  wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  zb::Result<wa::CallPtr> call =
      self->Invoke(life ? life : wendrel::concurrency::Background(), kCallAgentRun, std::move(run_req));
  if (call && *call) {
    (void)(*call)->Close();  // the turn reports through events, not this reply
  } else {
    unmark();  // no run will lift the mark
    std::lock_guard lock(host.state->mu);
    if (auto it = host.state->handed_messages.find(name); it != host.state->handed_messages.end()) {
      host.state->handed_messages.erase(it);
    }
  }
  return name;
}

domain::SharedMessages TakeHandedMessages(TurnPrepState& state, std::string_view turn_id) {
  std::lock_guard lock(state.mu);
  auto it = state.handed_messages.find(turn_id);
  if (it == state.handed_messages.end()) return {};
  domain::SharedMessages messages = std::move(it->second);
  state.handed_messages.erase(it);
  return messages;
}

void UpdateContextBudgetFromUsage(const wa::PureContextPtr& ctx, const TurnPrepHost& host,
                                  const domain::UsageData* usage) {
  if (usage == nullptr) return;
  std::optional<std::pair<domain::TurnContextBudgetPayload, std::int32_t>> noted =
      host.session->NoteUsageInBudget(*usage);
  if (!noted) return;
  auto [copy, new_window] = std::move(*noted);
  if (new_window > 0) copy = SetWindowAndBudget(host, new_window);
  PublishBudget(ctx, host.session->GetActiveTurnRef(), copy);
}

void UpdateContextBudgetFromEstimate(const wa::PureContextPtr& ctx, const TurnPrepHost& host, std::string_view turn_id,
                                     std::int64_t tokens) {
  if (tokens <= 0) return;
  const std::optional<domain::TurnContextBudgetPayload> copy = host.session->NoteEstimateInBudget(tokens);
  if (!copy) return;
  PublishBudget(ctx, turn_id, *copy);
}

void ApplyUnitChange(const wa::PureContextPtr& ctx, const TurnPrepHost& host, std::string_view turn_id,
                     const domain::ModelUnit& unit) {
  const bool has_budget = host.session->SetLiveUnit(unit);
  if (has_budget) {
    const domain::ModelSlot primary = host.port->PrimarySlot();
    const std::int32_t window =
        ResolveUnitMaxContextLength(ctx, *host.clock, host.state->aggregators, primary, host.state->warnings,
                                    unit.Model, unit.Provider, unit.ThinkLevel);
    if (window > 0) {
      const domain::TurnContextBudgetPayload copy = SetWindowAndBudget(host, window);
      if (copy.EstimatedTokens > 0) PublishBudget(ctx, turn_id, copy);
    }
  }
  host.port->TakeSnapshot();
  domain::TurnEvent e;
  e.Kind = std::string(domain::kTurnEventUnitChanged);
  e.TurnID = std::string(turn_id);
  e.Payload["model"] = zs::Any(unit.Model);
  e.Payload["provider"] = zs::Any(unit.Provider);
  PublishTurnEvent(ctx, std::move(e));
  host.port->NotifyStatus(host.ctx);
}

void CalibrateAndSave(const wa::PureContextPtr& ctx, const TurnPrepHost& host, const tokenest::CharCounts& counts,
                      std::int64_t estimated, std::int64_t actual) {
  const std::shared_ptr<tokenest::Calibration> calibration = host.session->CalibrationForUpdate();
  calibration->Update(counts, estimated, actual);
  const wa::LoggerPtr log = ctx->Logger();
  if (log->Enabled(wa::kLevelDebug)) {
    log->Debug("agent: calibration updated",
               {zs::Any("latin"), zs::Any(counts.Latin), zs::Any("cjk"), zs::Any(counts.CJK), zs::Any("other"),
                zs::Any(counts.Other), zs::Any("estimated"), zs::Any(estimated), zs::Any("actual"), zs::Any(actual),
                zs::Any("count"), zs::Any(calibration->Snapshot().Count)});
  }
  host.port->Save(host.ctx);
}

}  // namespace quillnest::agent::context

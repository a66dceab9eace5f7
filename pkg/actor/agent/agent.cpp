// The agent actor's construction, its fields beside the session, the
// read-only snapshot and the public components published with it.
#include "pkg/actor/agent/agent.h"

#include <cassert>
#include <chrono>
#include <mutex>
#include <utility>

#include "pkg/actor/agent/agent_memory.h"
#include "pkg/actor/agent/agent_stats.h"
#include "pkg/actor/agent/coordinator_guidance.h"
#include "pkg/actor/agent/agent_push.h"
#include "pkg/actor/agent/chat/chat_reads.h"
#include "pkg/actor/agent/agent_turn.h"
#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/goals/plan_approval.h"
#include "pkg/runtime/topology/provider.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/context/prompt_components.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/actor/agent/routes/route_order.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/actor/agent/tools/local_callables.h"
#include "wendrel/projection/snapshot.h"

namespace quillnest::agent {

namespace {

namespace wp = wendrel::projection;
namespace wa = wendrel::actor;

constexpr std::string_view kPlanPendingApproval = "pending_approval";
constexpr std::string_view kTurnStateIdle = "idle";
// A debounced build waits this long after the last build of any kind.
constexpr std::int64_t kDebounceNanos = 100'000'000;

// A delegated child is a child whatever the identity says, and is named
// from its kind's table, not by its spawner.
session::Identity IdentityOf(Actor::Config& config) {
  session::Identity id = std::move(config.identity);
  if (config.child) {
    id.child = true;
    id.display_name = children::PickChildDisplayName(id.kind);
  }
  return id;
}

std::string BaseDir(const Actor::Config& config) {
  if (!config.base_dir.empty() || !config.store) return config.base_dir;
  return session::SessionStorage::StoreBaseDir(*config.store, config.actor_data_dir);
}

// A component read from the published copy; `field` picks its value.
template <class T, class Pick>
wp::DeclaredComponent PublishedComponent(std::string name, const Actor* actor, std::uint64_t (*counter)(const Actor*),
                                         Pick pick) {
  return wp::DeclaredComponent{
      .Name = std::move(name),
      .Visibility = wa::kVisibilityPublic,
      .Snapshot = [actor, pick]() -> zarvo::base::Result<zarvo::schema::Any> {
        std::shared_ptr<const PublicComponents> pub = actor->Published();
        if (!pub) {
          const T empty{};
          return wp::SnapshotValue(zarvo::schema::TypeOf<T>(), &empty);
        }
        return wp::SnapshotValue(zarvo::schema::TypeOf<T>(), &pick(*pub));
      },
      .Changes = [actor, counter] { return counter(actor); },
      .Type = zarvo::schema::TypeOf<T>(),
  };
}

}  // namespace

Actor::Actor(Config config)
    : workspace_id_(std::move(config.workspace_id)),
      parent_agent_id_(std::move(config.parent_agent_id)),
      extra_bundle_ids_(std::move(config.extra_bundle_ids)),
      // The hooks reach back into this actor, which owns the session and
      // outlives it.
      session_(IdentityOf(config), config.clock,
               session::AgentSession::Hooks{
                   .take_snapshot = [this] { TakeSnapshot(); },
                   .save = [this](const wendrel::actor::ContextPtr& ctx) { SaveMailbox(ctx); },
                   .tick_tokens =
                       [this](std::int64_t tokens) {
                         if (memory_) memory_->TickTokens(tokens);
                       },
                   .claim_coordinator_hint =
                       [this](const wendrel::actor::ContextPtr& ctx,
                              std::string_view hint_id) -> zarvo::base::Result<bool> {
                         if (!guidance_) return false;
                         return guidance_->ClaimHint(ctx->Identity(), hint_id);
                       },
               }),
      clock_(config.clock ? config.clock : wendrel::actor::RealClock()),
      slots_(std::move(config.slots)),
      turn_prep_(std::make_shared<context::TurnPrepState>()),
      pending_spawn_goal_(std::move(config.spawn_goal)),
      apply_spawn_goal_(std::move(config.apply_spawn_goal)),
      // The memory services reach memory_, which the constructor's body sets
      // before anything runs a turn.
      turn_services_([this](std::shared_ptr<const TurnServices> given) -> std::shared_ptr<const TurnServices> {
        auto s = std::make_shared<TurnServices>(*given);
        if (!s->memory_sleeping) s->memory_sleeping = [this] { return memory_ && memory_->Sleeping(); };
        if (!s->cost_rate_for) {
          s->cost_rate_for = [this](const wendrel::actor::ContextPtr& ctx, std::string_view provider,
                                    std::string_view model) { return cost_rates_->For(ctx, provider, model); };
        }
        if (!s->maybe_start_memory_sleep) {
          s->maybe_start_memory_sleep = [this](const wendrel::actor::ContextPtr& ctx, std::string_view turn_id, bool) {
            return memory_->StartDream(ctx, turn_id);
          };
        }
        return s;
      }(WithWorkflowPlanServices(WithGoalCardServices(WithPlanApprovalServices(
          WithWorkflowEndServices(WithWorkflowServices(WithPlanServices(WithGoalServices(WithChildServices(
              config.turn_services ? std::move(config.turn_services)
                                   : std::make_shared<const TurnServices>())))))))))),
      prompt_caches_(std::make_unique<context::PromptCaches>()),
      frozen_hot_context_(config.child ? config.child->hot_context : std::move(config.frozen_hot_context)),
      child_link_(std::move(config.child)),
      push_(std::make_shared<PushState>()),
      cost_rates_(std::make_unique<CostRates>(clock_)) {
  assert(config.store || session_.Who().child || session_.Who().actor_id.empty());
  std::string base_dir = BaseDir(config);
  storage_ = std::make_unique<session::SessionStorage>(
      session_, std::move(config.store), std::move(base_dir),
      session::SessionStorage::Hooks{
          .memory_checkpoint = [this](const zarvo::schema::RawJSON& previous) -> zarvo::base::Result<zarvo::schema::RawJSON> {
            if (!memory_) return previous;
            return memory_->Checkpoint(previous);
          },
          .close_interrupted_compaction =
              [this](const wendrel::actor::ContextPtr& ctx, std::string_view turn_id, std::string_view trigger) {
                // The instructions and tools are not compiled yet at load: the frame shows the session alone.
                if (ctx) compaction::CloseInterruptedCompaction(ctx, session_, context::LayoutTexts{}, turn_id, trigger);
              },
          .report_diagnostic =
              [this](const wendrel::actor::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report) {
                ReportDiagnostic(ctx, report);
              },
      });
  memory_ = std::make_unique<AgentMemory>(
      session_, storage_->SessionDir() + "/memory",
      AgentMemory::Host{
          .role_prompt = [this](const wendrel::actor::ContextPtr& ctx) {
            return MemoryRolePrompt(ctx, FetchAgentKindConfig(ctx), clock_);
          },
          .save = [this](const wendrel::actor::ContextPtr& ctx) { SaveMailbox(ctx); },
          .refresh_prompt =
              [this](const wendrel::actor::ContextPtr& ctx) {
                prompt_caches_->ClearInstructions();
                RefreshPromptViews(ctx);
              },
          .weave_target =
              [this](const wendrel::actor::ContextPtr& ctx)
              -> std::pair<wendrel::actor::RefPtr, std::optional<domain::ModelUnit>> {
            const domain::ModelSlot fast = Slots().fast;
            turn_prep_->aggregators.RefreshAggRefs(ctx, *clock_);
            std::optional<domain::ModelUnit> unit;
            if (!fast.Candidates.empty()) unit = fast.Candidates.front().Unit;
            return {turn_prep_->aggregators.ResolveTarget(fast), unit};
          },
          .spawn_dreamer = [this](const wendrel::actor::ContextPtr& ctx,
                                  std::string_view prompt) { return SpawnDreamChild(ctx, prompt); },
          .active_turn = [this] { return GetActiveTurnRef(); },
          .emit_step = [this](const wendrel::actor::ContextPtr& ctx,
                              domain::StepEvent& event) { (void)EmitActorStepEvent(ctx, event); },
          .start_pending = [this](const wendrel::actor::ContextPtr& ctx) { MaybeAutoStartTurn(ctx); },
      });
  components_ = std::make_unique<components::Components>(
      session_, clock_, pending_tools_refresh_,
      components::Host{
          .save = [this](const wendrel::actor::ContextPtr& ctx) { SaveMailbox(ctx); },
          .push_status = [this](const wendrel::actor::ContextPtr& ctx) { NotifyWorkspaceStatus(ctx); },
          .publish = [this] { TakeSnapshot(); },
          // The universe a contribution is checked against holds the
          // agent's own descriptions beside the registered callables.
          .callables =
              [this] {
                std::map<std::string, domain::CallableInterface> registry = TopologyCallables();
                tools::CompleteLocalCallables(registry);
                return registry;
              },
          .memory_sync = [this](const wendrel::actor::ContextPtr& ctx, bool enabled,
                                bool delete_stored) { memory_->Sync(ctx, enabled, delete_stored); },
          .configured_prompts =
              [this](const wendrel::actor::PureContextPtr& ctx, const std::set<std::string>& excluded) {
                return context::ConfiguredPromptComponentsFiltered(
                    ctx, FetchAgentKindConfig(ctx), excluded,
                    components_->CardRefEnabled(components::kMemoryModeCard), clock_);
              },
          .cleared = [this] { prompt_caches_->ClearInstructions(); },
          .rebuilt = [this](const wendrel::actor::PureContextPtr& ctx) { RefreshPromptViews(ctx); },
      });
  // The snapshot lists the running turn's messages that are not steps yet
  // after the session's own.
  open_guidance_store_ = std::move(config.open_guidance_store);
  actor_data_dir_ = config.actor_data_dir;
  engine_reader_ = [this](const turn::TurnEngine& engine, session::SnapshotInputs& inputs) {
    if (GetActiveTurnRef().empty()) return;
    inputs.active_turn_messages = chat::ActiveTurnMessages(engine.GetDelta().Steps);
  };
  // A child agent keeps the mode it inherits as it is (empty reads as
  // "permission"); every other agent holds one of the accepted modes.
  std::lock_guard lock(session_.Mutex());
  session_.Document().permission_mode =
      session_.Who().child ? config.permission_mode : NormalizePermissionMode(config.permission_mode);
  if (child_link_) {
    // The child starts with its task as its one step and shows the unit its
    // primary slot would start on.
    session::SessionRecord& rec = session_.Record();
    rec.AppendStep(children::ChildInitStep(child_link_->task, child_link_->prompt, clock_->Now()));
    rec.Raw().NextIdx = 1;
    rec.Raw().NextSeq = 2;
    rec.Status().Unit = routes::SlotFirstUnit(slots_.primary.Candidates);
  }
}

Actor::~Actor() {
  // A views refresh reads this actor; its calls end with the actor's
  // lifecycle.
  prompt_caches_->WaitRefreshIdle();
  // The status sender reads this actor's slots; it ends within one send's
  // deadline.
  if (push_->inflight.load()) {
    if (std::shared_ptr<const wendrel::concurrency::Signal> done = push_->done.load()) done->Wait();
  }
}

std::map<std::string, domain::CallableInterface> Actor::TopologyCallables() const {
  const std::shared_ptr<topology::TopologyProvider> topo = topo_.load();
  return request::CallablesMap(topo.get());
}

std::string Actor::Type() const { return std::string(kActorType); }

std::string Actor::Title() const {
  std::lock_guard lock(session_.Mutex());
  return session_.Document().title;
}

ModelSlots Actor::Slots() const {
  std::shared_lock lock(slot_mu_);
  return slots_;
}

void Actor::SetSlots(ModelSlots slots) {
  std::unique_lock lock(slot_mu_);
  slots_ = std::move(slots);
}

void Actor::SetPendingChangeUnit(domain::ModelUnit unit) {
  std::unique_lock lock(slot_mu_);
  pending_change_unit_ = std::move(unit);
}

std::optional<domain::ModelUnit> Actor::TakePendingChangeUnit() {
  std::unique_lock lock(slot_mu_);
  return std::exchange(pending_change_unit_, std::nullopt);
}

std::string Actor::WorktreePath() const {
  std::lock_guard lock(session_.Mutex());
  return worktree_path_;
}

void Actor::SetWorktreePath(std::string path) {
  std::lock_guard lock(session_.Mutex());
  worktree_path_ = std::move(path);
}

void Actor::SetEngineReader(EngineReader reader) {
  std::lock_guard lock(build_mu_);
  engine_reader_ = std::move(reader);
}

void Actor::TakeSnapshot() {
  // One build at a time: the owner lane and the turn loop both build, and a
  // build brings the shared message cache up to date.
  std::lock_guard build(build_mu_);
  // What the engine gives is read first and the session locked again by the
  // session's own snapshot: nothing of the running engine is read under the
  // session lock (the engine takes that lock while holding its own).
  session::SnapshotInputs inputs;
  if (std::shared_ptr<turn::TurnEngine> engine = turn_engine_.load(); engine && engine_reader_) {
    engine_reader_(*engine, inputs);
  }
  {
    std::lock_guard lock(session_.Mutex());
    const session::PlanState& plan = session_.Document().plan;
    inputs.plan_pending_approval = plan.Status == kPlanPendingApproval;
    inputs.plan_task = plan.Task;
    if (inputs.plan_pending_approval) {
      inputs.plan_approval = goals::PlanApprovalPayload(plan.RequestID, plan.Plan, plan.PendingTasks, plan.Policy);
    }
  }
  session_.TakeSnapshot(inputs);
  std::shared_ptr<const session::SessionSnapshot> snap = session_.Snapshot();

  auto pub = std::make_shared<PublicComponents>();
  {
    std::lock_guard lock(session_.Mutex());
    pub->RawSession = session_.Record().Raw();
    pub->ComponentMounts = session_.Document().component_mounts;
    pub->Title = session_.Document().title;
  }
  pub->Session = snap->session;
  pub->SessionVersion = snap->session_version;
  pub->ComponentRevision = components_->Revision();
  pub->ActiveTurnRef = snap->active_turn_ref;
  pub->DisplayName = session_.Who().display_name;
  pub->TurnState = snap->status_state.empty() ? std::string(kTurnStateIdle) : snap->status_state;
  pub->TurnPauseKind = snap->status_pause_kind;
  published_.store(std::move(pub));
  published_changes_.fetch_add(1);
  snapshot_flushed_at_.store(clock_->Now().UnixNano());
}

void Actor::TakeSnapshotDebounced() {
  const std::int64_t last = snapshot_flushed_at_.load();
  if (last != 0 && clock_->Now().UnixNano() - last < kDebounceNanos) return;
  TakeSnapshot();
}

std::vector<wp::DeclaredComponent> Actor::Components() {
  auto changes = [](const Actor* a) { return a->published_changes_.load(); };
  // The session is read again only when its records changed, not at every
  // build: reading and comparing it costs as much as the whole history.
  auto session_changes = [](const Actor* a) -> std::uint64_t {
    std::shared_ptr<const PublicComponents> pub = a->Published();
    return pub ? pub->SessionVersion : 0;
  };
  return {
      PublishedComponent<domain::Session>("Session", this, session_changes,
                                          [](const PublicComponents& p) -> const auto& { return *p.Session; }),
      PublishedComponent<domain::RawSession>("RawSession", this, changes,
                                             [](const PublicComponents& p) -> const auto& { return p.RawSession; }),
      PublishedComponent<std::vector<domain::AgentComponentMount>>(
          "ComponentMounts", this, changes, [](const PublicComponents& p) -> const auto& { return p.ComponentMounts; }),
      PublishedComponent<std::int32_t>("ComponentRevision", this, changes,
                                       [](const PublicComponents& p) -> const auto& { return p.ComponentRevision; }),
      PublishedComponent<std::string>("ActiveTurnRef", this, changes,
                                      [](const PublicComponents& p) -> const auto& { return p.ActiveTurnRef; }),
      PublishedComponent<std::string>("DisplayName", this, changes,
                                      [](const PublicComponents& p) -> const auto& { return p.DisplayName; }),
      PublishedComponent<std::string>("TurnState", this, changes,
                                      [](const PublicComponents& p) -> const auto& { return p.TurnState; }),
      PublishedComponent<std::string>("TurnPauseKind", this, changes,
                                      [](const PublicComponents& p) -> const auto& { return p.TurnPauseKind; }),
      PublishedComponent<std::string>("Title", this, changes,
                                      [](const PublicComponents& p) -> const auto& { return p.Title; }),
  };
}

void Actor::ReadComponents(const std::function<void()>& read) {
  // The components read the published copy, which is replaced whole and
  // never changed: no lock of the owner lane is needed.
  read();
}

}  // namespace quillnest::agent

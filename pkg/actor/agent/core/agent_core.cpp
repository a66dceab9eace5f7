// The agent's core: its construction, the fields beside the session and the
// read-only snapshot with the public components published with it.
#include "pkg/actor/agent/core/agent_core.h"

#include <mutex>
#include <utility>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_components.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/status_push.h"
#include "pkg/actor/agent/goalrules/plan_approval.h"
#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/actor/agent/routes/route_order.h"
#include "pkg/actor/agent/session/diagnostics.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/step_fold.h"
#include "pkg/topology/provider.h"

namespace quillnest::agent {

namespace {

constexpr std::string_view kPlanPendingApproval = "pending_approval";
constexpr std::string_view kTurnStateIdle = "idle";
// A debounced build waits this long after the last build of any kind.
constexpr std::int64_t kDebounceNanos = 100'000'000;

}  // namespace

AgentCore::AgentCore(Init init)
    : workspace_id_(std::move(init.workspace_id)),
      parent_agent_id_(std::move(init.parent_agent_id)),
      extra_bundle_ids_(std::move(init.extra_bundle_ids)),
      session_(std::move(init.identity), init.clock, static_cast<session::AgentSession::Hooks*>(this)),
      clock_(init.clock ? init.clock : wendrel::actor::RealClock()),
      slots_(std::move(init.slots)),
      turn_prep_(std::make_shared<context::TurnPrepState>()),
      push_(std::make_shared<PushState>()) {
  storage_ = std::make_unique<session::SessionStorage>(session_, std::move(init.store), std::move(init.base_dir),
                                                       static_cast<session::SessionStorage::Hooks*>(this));
  components_ = std::make_unique<components::Components>(session_, clock_, pending_tools_refresh_,
                                                         static_cast<components::Host&>(*this));
}

std::vector<domain::ComponentPromptContribution> AgentCore::ConfiguredPrompts(const wendrel::actor::PureContextPtr& ctx,
                                                                              const std::set<std::string>& excluded) {
  return context::ConfiguredPromptComponentsFiltered(ctx, FetchAgentKindConfig(ctx), excluded,
                                                     Mounted().CardRefEnabled(components::kMemoryModeCard), Clock());
}

void AgentCore::ReportDiagnostic(const wendrel::actor::ContextPtr& ctx,
                                 const domain::OracleReportDiagnosticReq& report) {
  session::ReportDiagnostic(ctx, report);
}

AgentCore::~AgentCore() {
  // The status sender reads the slots; it ends within one send's deadline.
  if (push_->inflight.load()) {
    if (std::shared_ptr<const wendrel::concurrency::Signal> done = push_->done.load()) done->Wait();
  }
}

std::shared_ptr<const std::map<std::string, domain::CallableInterface>> AgentCore::TopologyCallables() const {
  const std::shared_ptr<topology::TopologyProvider> topo = Topology();
  return request::CallablesMap(topo.get());
}

std::string AgentCore::Title() const {
  return session_.Read([](const session::SessionRecord&, const session::DocumentState& doc) { return doc.title; });
}

ModelSlots AgentCore::Slots() const {
  std::shared_lock lock(slot_mu_);
  return slots_;
}

void AgentCore::SetSlots(ModelSlots slots) {
  std::unique_lock lock(slot_mu_);
  slots_ = std::move(slots);
}

void AgentCore::SetPendingChangeUnit(domain::ModelUnit unit) {
  std::unique_lock lock(slot_mu_);
  pending_change_unit_ = std::move(unit);
}

std::optional<domain::ModelUnit> AgentCore::TakePendingChangeUnit() {
  std::unique_lock lock(slot_mu_);
  return std::exchange(pending_change_unit_, std::nullopt);
}

bool AgentCore::ReorderPrimary(Reorder reorder, const domain::ModelUnit& unit) {
  std::unique_lock lock(slot_mu_);
  routes::Reordered r = reorder(slots_.primary.Candidates, unit.Model, unit.Provider);
  if (r.changed) slots_.primary.Candidates = std::move(r.candidates);
  return r.changed;
}

std::string AgentCore::ActiveThinkLevel() const {
  std::shared_lock lock(slot_mu_);
  return active_think_level_;
}

void AgentCore::SetActiveThinkLevel(std::string level) {
  std::unique_lock lock(slot_mu_);
  active_think_level_ = std::move(level);
}

std::string AgentCore::WorktreePath() const {
  std::lock_guard lock(worktree_mu_);
  return worktree_path_;
}

void AgentCore::SetWorktreePath(std::string path) {
  std::lock_guard lock(worktree_mu_);
  worktree_path_ = std::move(path);
}

void AgentCore::SetEngineReader(EngineReader reader) {
  std::lock_guard lock(build_mu_);
  engine_reader_ = std::move(reader);
}

void AgentCore::TakeSnapshot() {
  // One build at a time: the owner lane and the turn loop both build, and a
  // build replaces the published components.
  std::lock_guard build(build_mu_);
  // Cleared before the session is read: a skip marked after this point may
  // have missed what this build reads, and is built again by the next reader.
  snapshot_stale_.store(false);
  // What the engine gives is read first and the session locked again by the
  // session's own snapshot: nothing of the running engine is read under the
  // session lock (the engine takes that lock while holding its own).
  session::SnapshotInputs inputs;
  if (std::shared_ptr<turn::TurnEngine> engine = turn_engine_.load(); engine && engine_reader_) {
    engine_reader_(*engine, inputs);
  }
  const session::PlanState plan = session_.Plan();
  inputs.plan_pending_approval = plan.Status == kPlanPendingApproval;
  inputs.plan_task = plan.Task;
  if (inputs.plan_pending_approval) {
    inputs.plan_approval = goalrules::PlanApprovalPayload(plan.RequestID, plan.Plan, plan.PendingTasks, plan.Policy);
  }
  session_.TakeSnapshot(inputs);
  std::shared_ptr<const session::SessionSnapshot> snap = session_.Snapshot();

  auto pub = std::make_shared<PublicComponents>();
  session_.Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    pub->RawSession = rec.Raw();
    pub->ComponentMounts = doc.component_mounts;
    pub->Title = doc.title;
  });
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

void AgentCore::TakeSnapshotDebounced() {
  const std::int64_t last = snapshot_flushed_at_.load();
  if (last != 0 && clock_->Now().UnixNano() - last < kDebounceNanos) {
    snapshot_stale_.store(true);
    return;
  }
  TakeSnapshot();
}

std::shared_ptr<const session::SessionSnapshot> AgentCore::CurrentSnapshot() {
  if (snapshot_stale_.load()) TakeSnapshot();
  return session_.Snapshot();
}

zarvo::base::Status AgentCore::RecordActorStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent event) {
  // The number is drawn before the event is applied, so that the stored
  // step and the published event carry the same one.
  const bool opens = event.Kind == domain::kStepOpened || event.Kind == domain::kStepInteractionRequested;
  if (opens && event.Seq == 0) event.Seq = session_.AllocSeq();
  session_.ApplyStepEvent(event);
  zarvo::base::Status emitted = session_.EmitActorStepEvent(ctx, event);
  TakeSnapshot();
  return emitted;
}

zarvo::base::Status AgentCore::EmitAgentMessageReceived(const wendrel::actor::ContextPtr& ctx,
                                                        const domain::AgentMessage& message) {
  const zarvo::schema::Any payload(message);
  if (zarvo::base::Status st = ctx->EmitEvent(kAgentMessageReceivedKind, payload); !st) return st;
  session::ForwardEventToPlugins(ctx, kAgentMessageReceivedKind, payload);
  return {};
}

}  // namespace quillnest::agent

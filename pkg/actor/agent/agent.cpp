// The agent actor's construction, its fields beside the session and the
// read-only snapshot.
#include "pkg/actor/agent/agent.h"

#include <cassert>
#include <mutex>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent {

namespace {

constexpr std::string_view kPlanPendingApproval = "pending_approval";

std::string BaseDir(const Actor::Config& config) {
  if (!config.base_dir.empty() || !config.store) return config.base_dir;
  return session::SessionStorage::StoreBaseDir(*config.store, config.actor_data_dir);
}

}  // namespace

Actor::Actor(Config config)
    : workspace_id_(std::move(config.workspace_id)),
      // The hooks reach back into this actor, which owns the session and
      // outlives it.
      session_(std::move(config.identity), std::move(config.clock),
               session::AgentSession::Hooks{
                   .take_snapshot = [this] { TakeSnapshot(); },
                   .save = [this](const wendrel::actor::ContextPtr& ctx) { SaveMailbox(ctx); },
                   .tick_tokens = {},
                   .claim_coordinator_hint = {},
               }),
      slots_(std::move(config.slots)) {
  assert(config.store || session_.Who().child || session_.Who().actor_id.empty());
  std::string base_dir = BaseDir(config);
  storage_ = std::make_unique<session::SessionStorage>(
      session_, std::move(config.store), std::move(base_dir),
      session::SessionStorage::Hooks{
          .memory_checkpoint = {},
          .close_interrupted_compaction = {},
          .report_diagnostic =
              [this](const wendrel::actor::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report) {
                ReportDiagnostic(ctx, report);
              },
      });
}

Actor::~Actor() = default;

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

void Actor::TakeSnapshot() {
  // The plan state is read first and the session locked again by the
  // session's own snapshot: nothing of the running engine is read under
  // the session lock (the engine takes that lock while holding its own).
  session::SnapshotInputs inputs;
  {
    std::lock_guard lock(session_.Mutex());
    const session::PlanState& plan = session_.Document().plan;
    inputs.plan_pending_approval = plan.Status == kPlanPendingApproval;
    inputs.plan_task = plan.Task;
  }
  session_.TakeSnapshot(inputs);
}

}  // namespace quillnest::agent

// The agent's status: the "agent_status" reply, the push request that keeps
// the workspace's agent list current, the one sender that delivers it, and
// the think level both report.
//
// Pushes are coalesced: whoever builds a request stores it as the latest
// (replacing one still waiting) and starts a sender only when none runs; the
// sender sends the latest until nothing waits, one send at a time, each
// bounded by kSendDeadline. So any number of pushes during one send cost one
// more send, with the newest state.
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/status.h"
#include "pkg/actor/agent/core/status_push.h"
#include "pkg/actor/agent/context/unit_window.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

constexpr std::string_view kStateFailed = "failed";
constexpr std::string_view kKindUnit = "unit";
constexpr std::string_view kTaskInProgress = "in_progress";

wc::ContextPtr LifecycleOf(const wa::PureContextPtr& ctx) {
  wc::ContextPtr life = ctx->Lifecycle();
  return life ? life : wc::Background();
}

std::optional<domain::ModelSlot> SlotIfAny(const domain::ModelSlot& slot) {
  if (slot.Candidates.empty()) return std::nullopt;
  return slot;
}

// The newest turn that has a time: its CompletedAt, else its StartedAt.
std::string LastActivity(zarvo::base::ListRef<domain::Turn> turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (!it->CompletedAt.empty()) return it->CompletedAt;
    if (!it->StartedAt.empty()) return it->StartedAt;
  }
  return {};
}

std::string LastTurnCompletedAt(zarvo::base::ListRef<domain::Turn> turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (!it->CompletedAt.empty()) return it->CompletedAt;
  }
  return {};
}

// The error of the newest failed turn that has one.
std::string LastFailure(zarvo::base::ListRef<domain::Turn> turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->State == kStateFailed && !it->Error.empty()) return it->Error;
  }
  return {};
}

std::string CurrentTaskSummary(const std::vector<domain::TurnTask>& tasks) {
  for (const domain::TurnTask& t : tasks) {
    if (t.Status == kTaskInProgress && !t.Subject.empty()) return t.Subject;
  }
  return {};
}

domain::GoalSummary SummaryOf(const domain::SessionGoal& goal) {
  domain::GoalSummary s;
  s.Condition = goal.Condition;
  s.Status = goal.Status;
  s.Confirmed = goal.Confirmed;
  s.BoundTaskCardID = goal.BoundTaskCardID;
  s.TurnCount = goal.TurnCount;
  s.MaxTurns = goal.MaxTurns;
  s.Outputs = goal.Outputs;
  return s;
}

}  // namespace

std::optional<domain::ModelUnit> FirstConcreteUnit(const domain::ModelSlot& slot) {
  for (const domain::ModelRef& ref : slot.Candidates) {
    if (ref.Kind != kKindUnit || !ref.Unit) continue;
    if (!ref.Unit->Model.empty() && !ref.Unit->Provider.empty()) return *ref.Unit;
  }
  return std::nullopt;
}

std::string AgentCore::ActiveThinkLevelNow() const {
  if (std::string level = ActiveThinkLevel(); !level.empty()) return level;
  auto [unit, registry] = Session().LiveUnitAndThinking();
  if (unit.Model.empty()) {
    if (std::optional<domain::ModelUnit> primary = FirstConcreteUnit(Slots().primary)) unit = std::move(*primary);
  }
  if (unit.Model.empty()) return {};
  auto it = registry.find(context::ThinkingRegistryKey(unit.Provider, unit.Model));
  return it == registry.end() ? std::string() : it->second.Mode;
}

domain::AgentStatusResp AgentCore::Status() const {
  domain::AgentStatusResp out;
  std::shared_ptr<const session::SessionSnapshot> snap = Snapshot();
  // The live members are read in one reading, so that the turn list, the
  // goal and the workflow are one consistent state.
  Session().Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    const domain::RawSession& raw = rec.Raw();
    if (snap) {
      out.ActiveTurnRef = snap->active_turn_ref;
      out.State = snap->status_state;
      out.PauseKind = snap->status_pause_kind;
    } else {
      out.State = rec.Status().State;
      out.PauseKind = session::ShownPauseKind(rec.Status().State, rec.Status().PauseKind, raw.Tasks);
    }
    const domain::ModelUnit& unit = rec.Status().Unit;
    if (!unit.Model.empty() || !unit.Provider.empty()) out.CurrentUnit = unit;
    out.Title = doc.title;
    out.LastActivity = LastActivity(rec.Turns().Turns);
    out.LastTurnCompletedAt = LastTurnCompletedAt(rec.Turns().Turns);
    if (raw.Goal) out.Goal = SummaryOf(*raw.Goal);
    if (raw.ActiveWorkflow) {
      out.ActiveWorkflowMapCardID = raw.ActiveWorkflow->MapCardID;
      out.ActiveWorkflowWorktreeID = raw.ActiveWorkflow->WorktreeID;
    }
    out.PendingWorkflowStart = raw.PendingWorkflowStart;
  });
  const ModelSlots slots = Slots();
  out.Primary = SlotIfAny(slots.primary);
  out.Fast = SlotIfAny(slots.fast);
  out.Execution = SlotIfAny(slots.execution);
  out.Review = SlotIfAny(slots.review);
  out.Summary = SlotIfAny(slots.summary);
  out.DisplayName = Session().Who().display_name;
  // A child's last sign of life in Unix seconds; a normal agent reports 0.
  out.ChildLastActivitySec = Child() ? static_cast<std::int32_t>(child_activity_sec_.load()) : 0;
  return out;
}

domain::WorkspaceAgentStatusUpdateReq AgentCore::BuildStatusUpdate(std::uint64_t* seq) const {
  domain::WorkspaceAgentStatusUpdateReq req;
  req.AgentActorID = Session().Who().actor_id;
  req.ActiveTurnRef = GetActiveTurnRef();
  req.ApprovalPending = PendingApproval().load();
  req.AskUserPending = PendingAskUser().load();
  req.GoalSubmitPending = GoalSubmitPending().load();
  req.ThinkLevel = ActiveThinkLevelNow();  // takes the session lock itself
  // The build number is drawn in the same reading, so that the numbers
  // follow the order of the reads.
  Session().Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    if (seq) *seq = Session().DrawPublishSeqLocked();
    const domain::RawSession& raw = rec.Raw();
    req.State = rec.Status().State;
    if (req.State == kStateFailed) req.Error = LastFailure(rec.Turns().Turns);
    req.PlanApprovalPending = doc.plan_approval_pending;
    // A workflow's start waits on the user as a goal confirmation: the page
    // shows it as one, and the agent waits for it as for its goal.
    if (raw.PendingWorkflowStart) req.GoalSubmitPending = true;
    req.CurrentTaskSummary = CurrentTaskSummary(raw.Tasks);
    if (raw.Goal) req.BoundTaskCardID = raw.Goal->BoundTaskCardID;
    if (raw.ActiveWorkflow) {
      req.ActiveWorkflowMapCardID = raw.ActiveWorkflow->MapCardID;
      req.ActiveWorkflowWorktreeID = raw.ActiveWorkflow->WorktreeID;
    }
    req.LastActivity = LastActivity(rec.Turns().Turns);
    req.LastTurnCompletedAt = LastTurnCompletedAt(rec.Turns().Turns);
    req.Title = doc.title;
    req.PermissionMode = doc.permission_mode;
  });
  return req;
}

void AgentCore::NotifyWorkspaceStatus(const wa::ContextPtr& ctx) {
  if (!ctx || !ctx->LookupService(kWorkspaceService)) return;
  std::uint64_t seq = 0;
  auto req = std::make_shared<const domain::WorkspaceAgentStatusUpdateReq>(BuildStatusUpdate(&seq));
  // Overtaken by a newer request: that one is sent, or on its way.
  if (!push_->latest.Offer(seq, std::move(req))) return;
  bool idle = false;
  if (!push_->inflight.compare_exchange_strong(idle, true)) return;  // the running sender takes it
  wc::Signal done;
  push_->done.store(std::make_shared<const wc::Signal>(done));
  StartStatusSender(ctx, std::move(done));
}

void AgentCore::AwaitStatusPush(wc::MonoTime deadline) const {
  while (push_->inflight.load()) {
    std::shared_ptr<const wc::Signal> done = push_->done.load();
    if (!done || !done->WaitUntil(deadline, *Clock())) break;
  }
}

void AgentCore::StartStatusSender(const wa::ContextPtr& ctx, wc::Signal done) {
  // The sender reads only the push state, the context and the primary slot;
  // the agent waits for it before it goes (its stop, the core's destructor).
  wc::Go([this, ctx, done = std::move(done)] {
    const std::shared_ptr<PushState> push = push_;
    try {
      const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
      const wc::ContextPtr life = LifecycleOf(ctx);
      for (;;) {
        std::shared_ptr<const domain::WorkspaceAgentStatusUpdateReq> next = push->latest.Take();
        if (!next) {
          push->inflight.store(false);
          if (!push->latest.load()) break;
          // A request arrived after the exchange: take it, unless a new
          // sender started meanwhile.
          bool idle = false;
          if (!push->inflight.compare_exchange_strong(idle, true)) break;
          continue;
        }
        if (!workspace) continue;  // dropped: no workspace when the sender began
        domain::WorkspaceAgentStatusUpdateReq req = *next;
        bool pending = true;
        if (RouteReportPending().compare_exchange_strong(pending, false)) {
          domain::ModelSlot primary = Slots().primary;
          if (!primary.Candidates.empty()) req.Primary = std::move(primary);
        }
        auto [limit, release] = wc::WithTimeout(life, kStatusSendDeadline, *Clock());
        zarvo::base::Result<wa::CallPtr> call =
            workspace->Invoke(limit, kCallWorkspaceAgentStatusUpdate, zarvo::schema::Any(std::move(req)));
        // The answer is awaited (a send at a time) but not read: a refused
        // push is not reported, the next one carries the then current state.
        if (call && *call) (void)(*call)->Final(limit);
        release();
      }
    } catch (const std::exception& e) {
      std::fprintf(stdout, "agent: flushStatusNotifications panic: %s\n%s\n", e.what(),
                   zarvo::diagnostics::CurrentStack().c_str());
      push->inflight.store(false);
    } catch (...) {
      std::fprintf(stdout, "agent: flushStatusNotifications panic: %s\n%s\n", "unknown exception",
                   zarvo::diagnostics::CurrentStack().c_str());
      push->inflight.store(false);
    }
    // After a fault the flag is cleared before the signal is given, so the
    // next push starts a sender and a stop does not wait again.
    done.Notify();
  });
}

}  // namespace quillnest::agent

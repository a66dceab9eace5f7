// The workflow engine's pieces that the workspace's start runs: its
// executor registry, the event-wait table and its re-arming, and the
// periodic scatter sweep.
#include <algorithm>

#include "pkg/actor/workspace/calls.h"
#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/workspace.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The executor kinds, in the order the engine registers them.
constexpr std::array<std::string_view, 8> kExecutorKinds{"worker_task", "sub_map", "crawl", "tool_call",
                                                         "event_wait",  "scatter", "gate",  "script"};

std::string EventWaitKey(std::string_view project, std::string_view card) {
  return std::string(project) + "/" + std::string(card);
}

}  // namespace

void ExecRegistry::Register(std::string kind, Executor executor) {
  std::lock_guard lk(mu_);
  for (auto& [k, e] : executors_) {
    if (k == kind) {
      e = std::move(executor);
      return;
    }
  }
  executors_.emplace_back(std::move(kind), std::move(executor));
}

std::vector<std::string> ExecRegistry::Kinds() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(executors_.size());
  for (const auto& [k, e] : executors_) out.push_back(k);
  return out;
}

void Actor::EnsureExecRegistry() {
  if (exec_registry_) return;
  exec_registry_ = std::make_unique<ExecRegistry>();
  // Each kind's executor is filled in by the engine's own area of the
  // package; a kind without one is not run.
  for (std::string_view kind : kExecutorKinds) exec_registry_->Register(std::string(kind), nullptr);
}

void Actor::LoadEventWaitRecords(const std::vector<EventWaitRecord>& records) {
  std::map<std::string, EventWaitState> table;
  for (const EventWaitRecord& r : records) {
    EventWaitState s;
    s.record = r;
    if (!r.Deadline.empty()) {
      if (Result<zb::Time> t = zb::Time::ParseRFC3339(r.Deadline)) s.deadline = *t;
    }
    table.insert_or_assign(EventWaitKey(r.ProjectID, r.TaskCardID), std::move(s));
  }
  std::unique_lock lk(event_wait_mu_);
  event_waits_ = std::move(table);
}

std::vector<EventWaitRecord> Actor::EventWaitsSnapshotLocked() const {
  std::vector<EventWaitRecord> out;
  out.reserve(event_waits_.size());
  for (const auto& [key, s] : event_waits_) out.push_back(s.record);
  std::sort(out.begin(), out.end(), [](const EventWaitRecord& a, const EventWaitRecord& b) {
    return a.ProjectID != b.ProjectID ? a.ProjectID < b.ProjectID : a.TaskCardID < b.TaskCardID;
  });
  return out;
}

void Actor::RearmEventWaits(const wa::ContextPtr& ctx) {
  std::vector<EventWaitState> waits;
  {
    std::shared_lock lk(event_wait_mu_);
    for (const auto& [key, s] : event_waits_) waits.push_back(s);
  }
  for (const EventWaitState& w : waits) {
    Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(w.record.ProjectID);
    wa::RefPtr project = id ? ctx->LookupID(wendrel::id::From(*id)) : nullptr;
    if (!project) {
      ctx->Logger()->Warn(msg::kEventWaitRearmSkipped, {"card", w.record.TaskCardID, "project", w.record.ProjectID});
      continue;
    }
    ArmEventWait(ctx, w);
  }
}

void Actor::StartScatterSweep(const wa::PureContextPtr& ctx) {
  {
    std::unique_lock lk(scatter_mu_);
    if (scatter_sweep_scheduled_) return;
    scatter_sweep_scheduled_ = true;
  }
  if (Status st = ctx->After(kScatterSweepDelay, kCallScatterSweep, ScatterSweepReq{}); !st) {
    LogError(msg::kScatterSweepScheduleFailed, st.error());
    std::unique_lock lk(scatter_mu_);
    scatter_sweep_scheduled_ = false;
  }
}

ScatterSweepResp Actor::HandleScatterSweep(const wa::PureContextPtr& ctx) {
  {
    std::unique_lock lk(scatter_mu_);
    scatter_sweep_scheduled_ = false;
  }
  ReconcileScatterFanouts(ctx);
  StartScatterSweep(ctx);
  return {};
}

}  // namespace quillnest::workspace

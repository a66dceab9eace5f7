// The workflow engine's pieces that the workspace's start runs: its
// executor registry, the re-arming of the event waits, and the periodic
// scatter sweep.
#include "pkg/actor/workspace/workflow/workflow_wing.h"

#include <array>

#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Error;
using zb::Result;
using zb::Status;

namespace {

// The executor kinds, in the order the engine registers them.
constexpr std::array<std::string_view, 8> kExecutorKinds{"worker_task", "sub_map", "crawl", "tool_call",
                                                         "event_wait",  "scatter", "gate",  "script"};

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

wa::Handler WorkflowWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallScatterSweep) {
    return [this](const wa::PureContextPtr& c, ScatterSweepReq) -> ScatterSweepResp { return HandleScatterSweep(c); };
  }
  return {};
}

void WorkflowWing::EnsureExecRegistry() {
  if (exec_registry_) return;
  exec_registry_ = std::make_unique<ExecRegistry>();
  // Each kind's executor is filled in by the engine's own area of the
  // package; a kind without one is not run.
  for (std::string_view kind : kExecutorKinds) exec_registry_->Register(std::string(kind), nullptr);
}

void WorkflowWing::RearmEventWaits(const wa::ContextPtr& ctx) {
  std::vector<EventWaitState> waits;
  {
    std::shared_lock lk(core_.event_wait_mu);
    for (const auto& [key, s] : core_.event_waits) waits.push_back(s);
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

void WorkflowWing::StartScatterSweep(const wa::PureContextPtr& ctx) {
  {
    std::unique_lock lk(core_.scatter_mu);
    if (core_.scatter_sweep_scheduled) return;
    core_.scatter_sweep_scheduled = true;
  }
  if (Status st = ctx->After(kScatterSweepDelay, kCallScatterSweep, ScatterSweepReq{}); !st) {
    core_.LogError(msg::kScatterSweepScheduleFailed, st.error());
    std::unique_lock lk(core_.scatter_mu);
    core_.scatter_sweep_scheduled = false;
  }
}

ScatterSweepResp WorkflowWing::HandleScatterSweep(const wa::PureContextPtr& ctx) {
  {
    std::unique_lock lk(core_.scatter_mu);
    core_.scatter_sweep_scheduled = false;
  }
  ReconcileScatterFanouts(ctx);
  StartScatterSweep(ctx);
  return {};
}

// The engine's own area fills these in; until then they leave the state
// as it is.
void WorkflowWing::ArmEventWait(const wa::ContextPtr&, const EventWaitState&) {}
void WorkflowWing::ReconcileScatterFanouts(const wa::PureContextPtr&) {}
void WorkflowWing::NotifySubMapOwner(const wa::PureContextPtr&, const std::string&, const std::string&,
                                     const std::string&, const std::string&) {}
void WorkflowWing::SweepActiveSubMaps(const wa::PureContextPtr&) {}

}  // namespace quillnest::workspace

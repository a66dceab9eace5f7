// Unloading an agent: its actor is stopped and destroyed, its record stays
// in the registry marked "unloaded" with its actor id, project, slots and
// parent, and its stored state, worktree and card bindings are left alone,
// so a later load brings the same agent back.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "pkg/panicprobe/guard.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kAgentUnload = "workspace.agent_unload";
constexpr std::string_view kAgentUnloaded = "unloaded";

// The run status an unloaded agent keeps: a turn in progress comes back
// paused, anything unknown idle.
std::string UnloadedStatus(const std::string& status) {
  if (status.empty() || status == "idle" || status == "paused") return status;
  if (status == "running" || status == "waiting") return "paused";
  return "idle";
}

}  // namespace

Result<domain::AgentUnloadResp> AgentsWing::HandleAgentUnload(const wa::PureContextPtr& ctx,
                                                              const domain::AgentUnloadReq& req) {
  // Projects unload the agents of their scheduled runs with the role they
  // inherit from the workspace, so "system" passes beside "admin".
  if (const wendrel::id::Identity who = ctx->Identity(); !who.IsZero() && who.Role.Text() != policy::kRoleSystem) {
    if (Status st = policy::RequireAdmin(who.Role.Text()); !st) return zb::Fail(st.error());
  }
  std::optional<domain::AgentRef> found;
  for (const domain::AgentRef& a : registry_->AgentRegistrySnapshot()) {
    if (a.ID == req.AgentID || (!a.ActorID.empty() && a.ActorID == req.AgentID)) {
      found = a;
      break;
    }
  }
  if (!found) return zb::Fail(fmt::format("{}: agent {} not found", kAgentUnload, zb::Quote(req.AgentID)));

  const wendrel::concurrency::ContextPtr lifecycle = lifecycle_ctx_ ? lifecycle_ctx_->Lifecycle() : ctx->Lifecycle();
  CancelAgentTurn(ctx, lifecycle, found->ActorID);
  if (auto [destroyed, error] = DestroyAgentActor(ctx, lifecycle, found->ActorID); !destroyed) {
    return zb::Fail(fmt::format("{}: destroy agent {}: {}", kAgentUnload, zb::Quote(found->ID), error));
  }
  // Found again in the edit: a removal since the snapshot moved the
  // positions, and another agent must not be marked in its place.
  core_.EditAgents([&](AgentsEdit& e) {
    auto it = std::find_if(e.list.begin(), e.list.end(), [&](const domain::AgentRef& a) {
      return a.ID == found->ID && a.ProjectID == found->ProjectID;
    });
    if (it != e.list.end()) {
      if (!it->ActorID.empty()) e.runtime.erase(it->ActorID);
      it->LoadState = std::string(kAgentUnloaded);
      it->Degraded = false;
      it->DegradedReason.clear();
      it->ActiveTurnRef.clear();
      it->Status = UnloadedStatus(it->Status);
    }
  });
  if (Status st = sources_.SaveRegistry(); !st && logger_) {
    logger_->Error("workspace.agent_unload: save registry failed", {"agent", found->ID, "error", st.error().Text()});
  }
  sources_.EmitAgentsChanged(ctx);
  return domain::AgentUnloadResp{true};
}

void AgentsWing::AddUnloadHandlers(HandlerMap& h) {
  h.emplace(kAgentUnload,
            [this](const wa::PureContextPtr& c, domain::AgentUnloadReq req) -> Result<domain::AgentUnloadResp> {
              return panicprobe::Guard(c, kAgentUnload, req,
                                       [&]() -> Result<domain::AgentUnloadResp> { return HandleAgentUnload(c, req); });
            });
}

}  // namespace quillnest::workspace

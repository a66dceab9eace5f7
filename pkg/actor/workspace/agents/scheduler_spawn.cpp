// Registering a fresh agent for a run of a project's scheduled card. The
// workspace only records it, unloaded and idle with scope "scheduler", and
// answers its id; the project spawns it, reports it loaded and unloads it
// when the run ends. The record stays until someone deletes the agent.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "pkg/panicprobe/guard.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/projects/projects_wing.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/registry/registry.h"
#include "pkg/actor/workspace/kinds/kinds.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/domain/agent_kinds.h"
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

constexpr std::string_view kSpawnScheduler = "workspace.agent_spawn_scheduler";
constexpr std::string_view kDefaultKind = "coder";
constexpr std::string_view kScopeScheduler = "scheduler";

// Each slot a copy of its own: the record shares no list with the request
// or the kind's configuration.
std::optional<domain::ModelSlot> SlotOf(const std::optional<domain::ModelSlot>& asked,
                                        const std::optional<domain::ModelSlot>& kind, bool have_kind) {
  if (asked) return domain::ModelSlot(*asked);
  if (have_kind && kind) return domain::ModelSlot(*kind);
  return std::nullopt;
}

}  // namespace

Result<domain::WorkspaceAgentSpawnSchedulerResp> AgentsWing::HandleAgentSpawnScheduler(
    const wa::PureContextPtr& ctx, const domain::WorkspaceAgentSpawnSchedulerReq& req) {
  // Projects call with the "system" role they inherit from the workspace.
  if (const wendrel::id::Identity who = ctx->Identity(); !who.IsZero() && who.Role.Text() != policy::kRoleSystem) {
    if (Status st = policy::RequireAdmin(who.Role.Text()); !st) return zb::Fail(st.error());
  }
  if (req.ProjectID.empty()) return zb::Fail(fmt::format("{}: ProjectId is required", kSpawnScheduler));
  const std::string kind = req.AgentKind.empty() ? std::string(kDefaultKind) : req.AgentKind;
  if (Status st = domain::ValidateAgentKind(kind); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kSpawnScheduler, st.error()));
  }
  {
    auto [mount, mounted] = projects_->FindMountByActorID(req.ProjectID);
    if (mounted && mount.System) {
      return zb::Fail(fmt::format("{}: agent kind {} is not available for the workspace project", kSpawnScheduler,
                                  zb::Quote(kind)));
    }
    if (!mounted) return zb::Fail(fmt::format("{}: project {} not found", kSpawnScheduler, zb::Quote(req.ProjectID)));
  }
  std::string name(zb::TrimSpace(req.DisplayName));
  if (name.empty()) {
    for (const domain::AgentKindInfo& info : domain::ValidAgentKinds()) {
      if (info.Kind == kind) name = info.DisplayName;
    }
  }
  if (Status st = ValidateNameSegment(kSpawnScheduler, name); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kSpawnScheduler, st.error()));
  }

  domain::AgentRef ref;
  auto [config, have] = kinds_->FindAgentKindConfig(kind);
  // The id and the entry are one edit, so no id is handed out twice.
  Status registered = core_.EditAgents([&](AgentsEdit& e) -> Status {
    // New ids are unique across projects, as every other creation's.
    Result<std::string> id = registry_->UniqueAgentID(e.list, kSpawnScheduler, name);
    if (!id) return zb::Fail(id.error());
    ref.ID = std::move(*id);
    ref.ProjectID = req.ProjectID;
    ref.DisplayName = name;
    ref.AgentKind = kind;
    ref.LoadState = "unloaded";
    ref.Status = "idle";
    ref.LifecycleScope = std::string(kScopeScheduler);
    ref.Primary = SlotOf(req.Primary, config.Primary, have);
    ref.Fast = SlotOf(req.Fast, config.Fast, have);
    ref.Execution = SlotOf(req.Execution, config.Execution, have);
    ref.Review = SlotOf(req.Review, config.Review, have);
    ref.Summary = SlotOf(req.Summary, config.Summary, have);
    e.list.push_back(ref);
    return {};
  });
  if (!registered) return zb::Fail(registered.error());
  if (Status st = sources_.SaveRegistry(); !st) {
    (void)core_.EraseAgent([&](const domain::AgentRef& a) { return a.ID == ref.ID && a.ProjectID == ref.ProjectID; });
    return zb::Fail(zb::Wrapf(st.error(), "{}: save agent registry: {}", kSpawnScheduler, st.error()));
  }
  sources_.EmitAgentsChanged(ctx);
  ctx->Logger()->Info("workspace: scheduler ephemeral agent registered",
                      {"agent", ref.ID, "project", ref.ProjectID, "kind", kind});
  domain::WorkspaceAgentSpawnSchedulerResp resp;
  resp.AgentID = ref.ID;
  resp.DisplayName = name;
  resp.AgentKind = kind;
  return resp;
}

void AgentsWing::AddSchedulerSpawnHandlers(HandlerMap& h) {
  h.emplace(kSpawnScheduler,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceAgentSpawnSchedulerReq req) -> Result<domain::WorkspaceAgentSpawnSchedulerResp> {
              return panicprobe::Guard(c, kSpawnScheduler, req,
                                       [&]() -> Result<domain::WorkspaceAgentSpawnSchedulerResp> {
                                         return HandleAgentSpawnScheduler(c, req);
                                       });
            });
}

}  // namespace quillnest::workspace

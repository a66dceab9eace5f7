// The calls through which agents are created and changed one by one, and
// through which apps get agents of their own: each new agent passes through
// a placeholder entry while its actor is spawned.
#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/panicprobe/guard.h"
#include "pkg/actor/workspace/projects/projects_wing.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/registry/registry.h"
#include "pkg/actor/workspace/kinds/kinds.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kCreateAgent = "workspace.create_agent";
constexpr std::string_view kUpdateAgent = "workspace.update_agent";
constexpr std::string_view kCreateAppAgent = "workspace.create_app_agent";
constexpr std::string_view kKindCoder = "coder";
constexpr std::string_view kKindCoordinator = "coordinator";
constexpr std::string_view kKindPlugin = "plugin";
constexpr std::string_view kDefaultSlot = "default";

// The request's slot when it has one, else the kind's.
std::optional<domain::ModelSlot> Either(const std::optional<domain::ModelSlot>& asked,
                                        const std::optional<domain::ModelSlot>& kind) {
  return asked ? asked : kind;
}

auto ByID(std::string_view id) {
  return [id](const domain::AgentRef& a) { return a.ID == id; };
}

}  // namespace

// Create ----------------------------------------------------------------------------------

Result<domain::AgentRef> AgentsWing::HandleCreateAgent(const wa::PureContextPtr& ctx,
                                                       const domain::WorkspaceCreateAgentReq& req) {
  if (Status st = policy::RequireAgentOrHuman(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  auto [kind, found] = kinds_->FindAgentKindConfig(req.AgentKind);
  if (!found) return zb::Fail(fmt::format("{}: unknown agent kind {}", kCreateAgent, zb::Quote(req.AgentKind)));
  if (!kind.UserCreatable) {
    return zb::Fail(fmt::format("{}: agent kind {} is not user-creatable", kCreateAgent, zb::Quote(req.AgentKind)));
  }
  if (req.AgentKind == kKindCoder && req.ProjectID.empty()) {
    return zb::Fail(fmt::format("{}: coder requires a project", kCreateAgent));
  }
  const bool coordinator = req.AgentKind == kKindCoordinator;
  auto coordinator_exists = [](const std::vector<domain::AgentRef>& list) {
    return std::any_of(list.begin(), list.end(),
                       [](const domain::AgentRef& a) { return a.AgentKind == kKindCoordinator; });
  };
  const std::string singleton_taken =
      fmt::format("{}: coordinator already exists (process-unique singleton)", kCreateAgent);
  if (coordinator) {
    if (!req.ProjectID.empty()) {
      return zb::Fail(fmt::format("{}: coordinator is a global agent and cannot be scoped to a project", kCreateAgent));
    }
    if (core_.ReadAgents([&](const AgentsView& v) { return coordinator_exists(v.list); })) {
      return zb::Fail(singleton_taken);
    }
  }
  if (!req.ProjectID.empty()) {
    auto [mount, mounted] = projects_->FindMountByActorID(req.ProjectID);
    if (mounted && mount.System) {
      return zb::Fail(fmt::format("{}: agent kind {} is not available for the workspace project", kCreateAgent,
                                  zb::Quote(req.AgentKind)));
    }
    if (!mounted) return zb::Fail(fmt::format("{}: project {} not found", kCreateAgent, zb::Quote(req.ProjectID)));
  }

  // The singleton's check, the name, its check, the id and the placeholder
  // are one edit, so no id is handed out twice.
  std::string display_name;
  std::string agent_id;
  Status registered = core_.EditAgents([&](AgentsEdit& e) -> Status {
    // Two creations at once could both have passed the check above.
    if (coordinator && coordinator_exists(e.list)) return zb::Fail(singleton_taken);
    display_name = req.DisplayName;
    if (display_name.empty()) display_name = GenerateDisplayName(kind.RandomName, e.list, req.ProjectID, random_);
    if (display_name.empty()) display_name = kind.DisplayName;
    if (Status st = ValidateNameSegment(kCreateAgent, display_name); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kCreateAgent, st.error()));
    }
    Result<std::string> id = registry_->UniqueAgentID(e.list, kCreateAgent, display_name);
    if (!id) return zb::Fail(id.error());
    agent_id = std::move(*id);
    domain::AgentRef placeholder;
    placeholder.ID = agent_id;
    placeholder.ProjectID = req.ProjectID;
    placeholder.DisplayName = display_name;
    placeholder.AgentKind = req.AgentKind;
    placeholder.LoadState = "loading";
    placeholder.Status = "idle";
    e.list.push_back(std::move(placeholder));
    registry_->NoteTouched(e, agent_id);
    return {};
  });
  if (!registered) return zb::Fail(registered.error());

  domain::AgentRef slots;
  slots.Primary = Either(req.Primary, kind.Primary);
  slots.Fast = Either(req.Fast, kind.Fast);
  slots.Execution = Either(req.Execution, kind.Execution);
  slots.Review = Either(req.Review, kind.Review);
  slots.Summary = Either(req.Summary, kind.Summary);
  const std::string permission_mode = registry_->PermissionModePreference();
  Result<domain::AgentRef> spawned = zb::Fail(std::string());
  if (!req.ProjectID.empty()) {
    AgentSpawnOptions o;
    o.DisplayName = display_name;
    o.Primary = slots.Primary;
    o.Fast = slots.Fast;
    o.Execution = slots.Execution;
    o.Review = slots.Review;
    o.Summary = slots.Summary;
    o.WorktreeID = req.WorktreeID;
    o.PermissionMode = permission_mode;
    spawned = registry_->SpawnAgentViaProject(ctx, req.ProjectID, agent_id, req.AgentKind, o);
  } else {
    spawned = registry_->SpawnGlobalAgent(ctx, agent_id, req.AgentKind, display_name, slots, "", permission_mode);
  }
  if (!spawned) {
    (void)core_.EraseAgent(ByID(agent_id));
    return zb::Fail(zb::Wrapf(spawned.error(), "{}: {}", kCreateAgent, spawned.error()));
  }

  if (req.CompactionPolicy) {
    spawned->CompactionPolicy = req.CompactionPolicy;
  } else {
    spawned->CompactionPolicy = kind.CompactionPolicy;
  }
  if (Status st = registry_->ReplacePlaceholder(ctx, kCreateAgent, agent_id, *spawned, ByID(agent_id)); !st) {
    return zb::Fail(st.error());
  }
  return *spawned;
}

// Update ----------------------------------------------------------------------------------

Result<domain::AgentRef> AgentsWing::HandleUpdateAgent(const wa::PureContextPtr& ctx,
                                                       const domain::WorkspaceUpdateAgentReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  domain::AgentRef entry;
  domain::AgentRef before;
  const bool updated = core_.EditAgents([&](AgentsEdit& e) {
    auto it = std::find_if(e.list.begin(), e.list.end(), ByID(req.AgentID));
    if (it == e.list.end()) return false;
    before = *it;
    if (!req.DisplayName.empty()) it->DisplayName = req.DisplayName;
    if (!req.Title.empty()) it->Title = req.Title;
    // All five always replace the entry's: an absent slot clears it.
    it->Primary = req.Primary;
    it->Fast = req.Fast;
    it->Execution = req.Execution;
    it->Review = req.Review;
    it->Summary = req.Summary;
    if (req.CompactionPolicy) it->CompactionPolicy = req.CompactionPolicy;
    entry = *it;
    return true;
  });
  if (!updated) return zb::Fail(fmt::format("{}: agent {} not found", kUpdateAgent, zb::Quote(req.AgentID)));
  // A change that is not on disk is taken back before any live agent sees
  // it, and the call fails with the store's error.
  if (Status saved = sources_.SaveChanged(); !saved) {
    core_.EditAgents([&](AgentsEdit& e) {
      auto it = std::find_if(e.list.begin(), e.list.end(), ByID(req.AgentID));
      if (it != e.list.end()) {
        it->DisplayName = before.DisplayName;
        it->Title = before.Title;
        it->Primary = before.Primary;
        it->Fast = before.Fast;
        it->Execution = before.Execution;
        it->Review = before.Review;
        it->Summary = before.Summary;
        it->CompactionPolicy = before.CompactionPolicy;
      }
    });
    return zb::Fail(
        zb::Error::Wrap(fmt::format(msg::kChangeNotSaved, kUpdateAgent, saved.error().Text()), saved.error()));
  }
  // An agent that is not live picks its slots up at its next load.
  if (!entry.ActorID.empty()) {
    if (auto [ref, live] = registry_->LookupAgentRef(ctx, entry.ActorID); live)
      registry_->ConfigureAgentActor(ctx, ref, entry);
  }
  sources_.EmitAgentsChanged(ctx);
  return entry;
}

// App agents ------------------------------------------------------------------------------

void AgentsWing::PushAppAgentBind(const wa::PureContextPtr& ctx, const domain::AgentRef& ref,
                                  const domain::WorkspaceCreateAppAgentReq& req) {
  if (ref.ActorID.empty()) return;
  auto [agent, live] = registry_->LookupAgentRef(ctx, ref.ActorID);
  if (!live) return;
  domain::AgentBindAppReq bind{req.AppID, req.SystemPrompt, req.BundleCardIds};
  // Not awaited: the agent mounts the app's bundles on its own lane.
  if (Result<wa::CallPtr> call = agent->Invoke(ctx->Lifecycle(), kCallAgentBindApp, bind); call && *call) {
    (void)(*call)->Close();
  }
}

Result<domain::WorkspaceEnsureAppAgentResp> AgentsWing::HandleCreateAppAgent(
    const wa::PureContextPtr& ctx, const domain::WorkspaceCreateAppAgentReq& req) {
  const std::string role = ctx->Identity().Role.Text();
  if (role != policy::kRoleSystem && role != policy::kRoleAdmin) {
    return zb::Fail(fmt::format("forbidden: requires system or admin role, got {}", zb::Quote(role)));
  }
  if (req.AppID.empty()) return zb::Fail(fmt::format("{}: AppId is required", kCreateAppAgent));
  auto [kind, found] = kinds_->FindAgentKindConfig(kKindPlugin);
  if (!found) return zb::Fail(fmt::format("{}: agent kind {} unavailable", kCreateAppAgent, zb::Quote(kKindPlugin)));
  const std::string slot = req.Slot.empty() ? std::string(kDefaultSlot) : req.Slot;
  const std::optional<domain::ModelSlot> pinned = PinnedUnitSlotFromUnitString(req.Model);

  const std::optional<domain::AgentRef> existing =
      core_.FindAgent([&](const domain::AgentRef& a) { return a.BoundAppID == req.AppID && a.BoundAppSlot == slot; });

  if (existing) {
    bool slot_changed = false;
    // Changed under the lock by id, never by an earlier copy's position.
    std::optional<domain::AgentRef> entry =
        registry_->MutateAgent(existing->ID, existing->ProjectID, [&](domain::AgentRef& a) {
          if (!req.DisplayName.empty() && req.DisplayName != a.DisplayName) a.DisplayName = req.DisplayName;
          if (!ModelSlotsEqual(pinned, a.Primary)) {
            a.Primary = pinned;  // a copy: the entry shares nothing with the request
            slot_changed = true;
          }
        });
    if (!entry) entry = existing;
    if (entry->LoadState != kAgentLoaded || entry->ActorID.empty() ||
        !registry_->LookupAgentRef(ctx, entry->ActorID).second) {
      Result<domain::AgentRef> loaded = registry_->LoadAgentByID(ctx, entry->ID);
      if (!loaded) {
        ctx->Logger()->Warn("workspace.create_app_agent: re-load failed",
                            {"agentId", entry->ID, "error", loaded.error().Text()});
      } else {
        entry = *loaded;
      }
    } else if (slot_changed) {
      if (auto [ref, live] = registry_->LookupAgentRef(ctx, entry->ActorID); live)
        registry_->ConfigureAgentActor(ctx, ref, *entry);
    }
    PushAppAgentBind(ctx, *entry, req);
    sources_.SaveAll();
    sources_.EmitAgentsChanged(ctx);
    return domain::WorkspaceEnsureAppAgentResp{entry->ID, entry->ActorID, entry->DisplayName, false};
  }

  const std::string name = req.DisplayName.empty() ? req.AppID : req.DisplayName;
  if (Status st = ValidateNameSegment(kCreateAppAgent, name); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kCreateAppAgent, st.error()));
  }
  // The id and the placeholder are one edit, so no id is handed out twice.
  Result<std::string> registered_id = core_.EditAgents([&](AgentsEdit& e) -> Result<std::string> {
    Result<std::string> id = registry_->UniqueAgentID(e.list, kCreateAppAgent, name);
    if (!id) return id;
    const std::string& agent_id = *id;
    domain::AgentRef placeholder;
    placeholder.ID = agent_id;
    placeholder.DisplayName = name;
    placeholder.AgentKind = std::string(kKindPlugin);
    placeholder.BoundAppID = req.AppID;
    placeholder.BoundAppSlot = slot;
    placeholder.LoadState = "loading";
    placeholder.Status = "idle";
    e.list.push_back(std::move(placeholder));
    return id;
  });
  if (!registered_id) return zb::Fail(registered_id.error());
  const std::string agent_id = std::move(*registered_id);
  domain::AgentRef slots;
  slots.Primary = pinned ? pinned : kind.Primary;
  slots.Fast = kind.Fast;
  slots.Execution = kind.Execution;
  slots.Review = kind.Review;
  slots.Summary = kind.Summary;
  Result<domain::AgentRef> spawned = registry_->SpawnGlobalAgent(ctx, agent_id, std::string(kKindPlugin), name, slots,
                                                                 "", registry_->PermissionModePreference());
  if (!spawned) {
    (void)core_.EraseAgent(ByID(agent_id));
    return zb::Fail(zb::Wrapf(spawned.error(), "{}: {}", kCreateAppAgent, spawned.error()));
  }
  spawned->BoundAppID = req.AppID;
  spawned->BoundAppSlot = slot;
  if (Status st = registry_->ReplacePlaceholder(ctx, kCreateAppAgent, agent_id, *spawned, ByID(agent_id)); !st) {
    return zb::Fail(st.error());
  }
  PushAppAgentBind(ctx, *spawned, req);
  return domain::WorkspaceEnsureAppAgentResp{spawned->ID, spawned->ActorID, spawned->DisplayName, true};
}

// Calls -----------------------------------------------------------------------------------

void AgentsWing::AddCreateHandlers(HandlerMap& h) {
  h.emplace(kCreateAgent,
            [this](const wa::PureContextPtr& c, domain::WorkspaceCreateAgentReq req) -> Result<domain::AgentRef> {
              return panicprobe::Guard(c, kCreateAgent, req,
                                       [&]() -> Result<domain::AgentRef> { return HandleCreateAgent(c, req); });
            });
  h.emplace(kUpdateAgent,
            [this](const wa::PureContextPtr& c, domain::WorkspaceUpdateAgentReq req) -> Result<domain::AgentRef> {
              return panicprobe::Guard(c, kUpdateAgent, req,
                                       [&]() -> Result<domain::AgentRef> { return HandleUpdateAgent(c, req); });
            });
  h.emplace(kCreateAppAgent,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceCreateAppAgentReq req) -> Result<domain::WorkspaceEnsureAppAgentResp> {
              return panicprobe::Guard(c, kCreateAppAgent, req, [&]() -> Result<domain::WorkspaceEnsureAppAgentResp> {
                return HandleCreateAppAgent(c, req);
              });
            });
}

}  // namespace quillnest::workspace

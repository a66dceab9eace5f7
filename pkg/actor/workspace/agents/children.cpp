// Delegated children: the short-lived agent a turn spawns under its calling
// agent ("workspace.agent_spawn_by_type"), on the caller's project, in the
// caller's permission mode, recorded with the caller as its parent and
// listed under the name the child chose, and the removal of an agent with
// everything below it by itself, its parent or a person
// ("workspace.agent_terminate").
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/api.h"
#include "pkg/panicprobe/guard.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/core/peer_calls.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/agentkit/review_prompt.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace ac = quillnest::agent::children;

namespace {

constexpr std::string_view kSpawnByType = "workspace.agent_spawn_by_type";
constexpr std::string_view kTerminate = "workspace.agent_terminate";
constexpr std::string_view kKindReviewer = "reviewer";
constexpr std::string_view kCallWikiGetCard = "project.wiki_get_card";
constexpr std::string_view kCallAgentStatus = "agent_status";
// How long the caller may take to choose its child's slots, and a project
// to hand over one plan card.
constexpr std::chrono::seconds kResolveChildSlotTimeout{15};
constexpr std::chrono::seconds kPlanCardTimeout{5};
// How long a new child may take to say its name.
constexpr std::chrono::seconds kChildNameTimeout{5};

// The name the agent `actor_id` goes by; none when it does not say.
std::optional<std::string> OwnDisplayName(const wa::PureContextPtr& ctx, const std::string& actor_id) {
  Result<wendrel::id::ActorID> id = wendrel::id::Parse(actor_id);
  if (!id) return std::nullopt;
  wa::RefPtr ref = ctx->LookupID(*id);
  if (!ref) return std::nullopt;
  bool sent = false;
  Result<zs::Any> reply = CallWithin(ctx, ref, kCallAgentStatus, zs::Any(), kChildNameTimeout, sent);
  if (!reply) return std::nullopt;
  Result<domain::AgentStatusResp> status = ReplyValue<domain::AgentStatusResp>(*reply);
  if (!status || status->DisplayName.empty()) return std::nullopt;
  return status->DisplayName;
}

std::optional<domain::ModelSlot> Filled(const domain::ModelSlot& slot) {
  if (slot.Candidates.empty()) return std::nullopt;
  return slot;
}

}  // namespace

std::vector<std::string> AgentsWing::ReadPlanCards(const wa::PureContextPtr& ctx, const wa::RefPtr& project,
                                                   const std::vector<std::string>& card_ids) {
  std::vector<std::string> out;
  for (const std::string& id : card_ids) {
    bool sent = false;
    Result<zs::Any> reply =
        CallWithin(ctx, project, kCallWikiGetCard, domain::WikiGetCardReq{id}, kPlanCardTimeout, sent);
    if (!sent) {
      out.push_back(fmt::format("[plan card {} unavailable: wiki_get_card not registered]", zb::Quote(id)));
      continue;
    }
    if (!reply) {
      out.push_back(fmt::format("[plan card {} unavailable: {}]", zb::Quote(id), reply.error().Text()));
      continue;
    }
    Result<domain::WikiGetCardResp> card = ReplyValue<domain::WikiGetCardResp>(*reply);
    if (!card || reply->IsNil()) {
      out.push_back(fmt::format("[plan card {} unavailable: unexpected response]", zb::Quote(id)));
      continue;
    }
    out.push_back(card->Raw);
  }
  return out;
}

Result<domain::WorkspaceAgentSpawnByTypeResp> AgentsWing::HandleAgentSpawnByType(
    const wa::PureContextPtr& ctx, const domain::WorkspaceAgentSpawnByTypeReq& req) {
  auto [kind, known] = kinds_->FindAgentKindConfig(req.AgentKind);
  if (!known) return zb::Fail(fmt::format("{}: unknown agent kind {}", kSpawnByType, zb::Quote(req.AgentKind)));
  if (zb::TrimSpace(req.Description).empty()) return zb::Fail(fmt::format("{}: Description is required", kSpawnByType));
  // The child goes under the agent that asks, and only that agent may ask
  // for it: the id the engine filled in must be the runtime's caller.
  if (req.CallerAgentID.empty()) return zb::Fail(fmt::format("{}: CallerAgentId is required", kSpawnByType));
  const std::string caller_id = CallerOf(ctx);
  if (caller_id != req.CallerAgentID) {
    return zb::Fail(fmt::format("{}: caller {} is not agent {}", kSpawnByType, caller_id, req.CallerAgentID));
  }
  const std::optional<domain::AgentRef> parent =
      core_.FindAgent([&](const domain::AgentRef& a) { return a.ActorID == req.CallerAgentID; });
  if (!parent || parent->DeletionStatus == kAgentDeleting) {
    return zb::Fail(fmt::format("{}: caller agent {} is not registered", kSpawnByType, zb::Quote(req.CallerAgentID)));
  }
  if (parent->ProjectID.empty()) {
    return zb::Fail(fmt::format("{}: caller agent {} has no project", kSpawnByType, zb::Quote(req.CallerAgentID)));
  }

  bool sent = false;
  ac::ResolveChildSlotReq slot_req;
  slot_req.ChildKind = req.AgentKind;
  slot_req.Unit = req.Unit;
  Result<zs::Any> slot_reply =
      CallWithin(ctx, ctx->Caller(), ac::kCallResolveChildSlot, slot_req, kResolveChildSlotTimeout, sent);
  if (!sent) return zb::Fail(fmt::format("{}: resolve_child_slot not available on caller", kSpawnByType));
  if (!slot_reply) {
    return zb::Fail(
        zb::Wrapf(slot_reply.error(), "{}: resolve_child_slot failed: {}", kSpawnByType, slot_reply.error()));
  }
  Result<ac::ResolveChildSlotResp> slots = ReplyValue<ac::ResolveChildSlotResp>(*slot_reply);
  if (!slots) {
    return zb::Fail(zb::Wrapf(slots.error(), "{}: resolve_child_slot failed: {}", kSpawnByType, slots.error()));
  }

  std::string prompt = req.Prompt;
  if (req.AgentKind == kKindReviewer) {
    std::vector<std::string> plans;
    if (!req.PlanEvidence.empty()) {
      auto [ref, live] = registry_->LookupAgentRef(ctx, parent->ProjectID);
      if (live) {
        plans = ReadPlanCards(ctx, ref, req.PlanEvidence);
      } else {
        for (const std::string& id : req.PlanEvidence) {
          plans.push_back(fmt::format("[plan card {} unavailable: wiki_get_card not registered]", zb::Quote(id)));
        }
      }
    }
    prompt = agentkit::BuildReviewPrompt(req.Prompt, plans, "");
  }

  // The spawn name and the placeholder are one edit, so no id is handed
  // out twice; the child is listed under its parent from the start.
  const std::string spawn_name = core_.EditAgents([&](AgentsEdit& e) {
    std::string name;
    for (int i = 0; i < kAgentIDTries && name.empty(); ++i) {
      std::string candidate = fmt::format("{}-{}-{}", req.AgentKind, child_name_seq_.fetch_add(1) + 1, req.ToolUseID);
      if (!RegistryWing::AgentIDTaken(e.list, candidate)) name = std::move(candidate);
    }
    if (name.empty()) return name;
    domain::AgentRef placeholder;
    placeholder.ID = name;
    placeholder.ProjectID = parent->ProjectID;
    placeholder.DisplayName = kind.DisplayName;
    placeholder.AgentKind = req.AgentKind;
    placeholder.LoadState = std::string(kAgentLoading);
    placeholder.Status = "idle";
    placeholder.ParentAgentID = req.CallerAgentID;
    e.list.push_back(std::move(placeholder));
    return name;
  });
  if (spawn_name.empty()) {
    return zb::Fail(fmt::format("{}: could not allocate unique agent name for {} after retries", kSpawnByType,
                                zb::Quote(req.AgentKind)));
  }
  auto drop_placeholder = [&] {
    (void)core_.EraseAgent(
        [&](const domain::AgentRef& a) { return a.ID == spawn_name && a.ProjectID == parent->ProjectID; });
  };

  AgentSpawnOptions o;
  o.DisplayName = kind.DisplayName;
  o.Primary = slots->Slot;
  o.Fast = Filled(slots->Fast);
  o.Execution = Filled(slots->Execution);
  o.Review = Filled(slots->Review);
  o.Summary = Filled(slots->Summary);
  o.ParentAgentID = req.CallerAgentID;
  // The child asks and confirms as its parent does, never more freely than
  // that, whatever mode new agents start in: a parent that does not say
  // gives a child that asks ("" reads as "permission").
  o.PermissionMode = slots->PermissionMode;
  domain::ChildSpawnConfig child;
  child.ParentActorID = req.CallerAgentID;
  child.ParentTurnID = req.ParentTurnID;
  child.ParentStepID = req.ParentStepID;
  child.ParentToolUseID = req.ToolUseID;
  child.Task = req.Description;
  child.Prompt = prompt;
  child.MaxIterations = req.MaxIterations;
  o.Child = std::move(child);
  Result<domain::AgentRef> spawned =
      registry_->SpawnAgentViaProject(ctx, parent->ProjectID, spawn_name, req.AgentKind, o);
  if (!spawned) {
    drop_placeholder();
    return zb::Fail(zb::Wrapf(spawned.error(), "{}: {}", kSpawnByType, spawned.error()));
  }
  if (!req.LifecycleScope.empty()) spawned->LifecycleScope = req.LifecycleScope;
  // A child draws its own name from its kind's table: it is listed, and
  // asks the user, under that name rather than its kind's.
  if (std::optional<std::string> own = OwnDisplayName(ctx, spawned->ActorID)) spawned->DisplayName = std::move(*own);

  // The child's entry is the one with its id in its parent's project.
  const auto is_placeholder = [&](const domain::AgentRef& a) {
    return a.ID == spawn_name && a.ProjectID == parent->ProjectID;
  };
  if (Status st = registry_->ReplacePlaceholder(ctx, kSpawnByType, spawn_name, *spawned, is_placeholder); !st) {
    return zb::Fail(st.error());
  }
  return domain::WorkspaceAgentSpawnByTypeResp{.ChildActorID = spawned->ActorID, .DisplayName = spawned->DisplayName};
}

Result<domain::WorkspaceAgentTerminateResp> AgentsWing::HandleAgentTerminate(
    const wa::PureContextPtr& ctx, const domain::WorkspaceAgentTerminateReq& req) {
  if (req.AgentActorID.empty()) return zb::Fail(fmt::format("{}: AgentActorId is required", kTerminate));
  // By actor id first, else by id: one view, so both look at one registry.
  const std::optional<domain::AgentRef> target =
      core_.ReadAgents([&](const AgentsView& v) -> std::optional<domain::AgentRef> {
        auto it = std::find_if(v.list.begin(), v.list.end(),
                               [&](const domain::AgentRef& a) { return a.ActorID == req.AgentActorID; });
        if (it == v.list.end()) {
          it = std::find_if(v.list.begin(), v.list.end(),
                            [&](const domain::AgentRef& a) { return a.ID == req.AgentActorID; });
        }
        if (it == v.list.end()) return std::nullopt;
        return *it;
      });
  if (!target) return zb::Fail(fmt::format("{}: agent {} not found", kTerminate, zb::Quote(req.AgentActorID)));
  // An agent goes by its own hand, its parent's or a person's: the call is
  // public, and anyone else could tear down another agent's work.
  const std::string caller = CallerOf(ctx);
  const bool self_or_parent =
      !caller.empty() && ((!target->ActorID.empty() && caller == target->ActorID) || caller == target->ParentAgentID);
  if (!self_or_parent && !policy::RequireDeveloper(ctx->Identity().Role.Text())) {
    return zb::Fail(fmt::format("{}: caller {} may not terminate agent {}", kTerminate,
                                caller.empty() ? std::string("(none)") : caller, zb::Quote(req.AgentActorID)));
  }
  std::vector<domain::AgentRef> subtree =
      ComputeDeletionSubtree(target->ActorID.empty() ? target->ID : target->ActorID);
  if (subtree.empty()) subtree.push_back(*target);
  CascadeDelete(ctx, subtree);
  // The teardown runs in the background; an entry still live means the
  // deletion could not even be recorded.
  const bool left =
      core_
          .FindAgent([&](const domain::AgentRef& a) {
            return a.ID == target->ID && a.ProjectID == target->ProjectID && a.DeletionStatus != kAgentDeleting;
          })
          .has_value();
  if (left) return zb::Fail(fmt::format("{}: agent {} could not be removed", kTerminate, zb::Quote(req.AgentActorID)));
  return domain::WorkspaceAgentTerminateResp{};
}

void AgentsWing::AddChildHandlers(HandlerMap& h) {
  h.emplace(kSpawnByType,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceAgentSpawnByTypeReq req) -> Result<domain::WorkspaceAgentSpawnByTypeResp> {
              return panicprobe::Guard(c, kSpawnByType, req, [&]() -> Result<domain::WorkspaceAgentSpawnByTypeResp> {
                return HandleAgentSpawnByType(c, req);
              });
            });
  h.emplace(kTerminate,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceAgentTerminateReq req) -> Result<domain::WorkspaceAgentTerminateResp> {
              return panicprobe::Guard(c, kTerminate, req, [&]() -> Result<domain::WorkspaceAgentTerminateResp> {
                return HandleAgentTerminate(c, req);
              });
            });
}

}  // namespace quillnest::workspace

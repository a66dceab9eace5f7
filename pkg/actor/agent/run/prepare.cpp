// The turn's start: what the turn start and the live budget read of this
// agent, and the start itself.
#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/skills/skills_wing.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

context::TurnPrepHost RunWing::TurnPrep(const wa::ContextPtr& ctx) {
  context::TurnPrepHost host;
  host.session = &core_.Session();
  host.state = &core_.TurnPreparation();
  host.clock = core_.Clock();
  host.permission_mode = core_.PermissionMode();
  host.child = core_.Child();
  host.max_iterations = host_.ChildMaxIterations();
  host.primary_slot = [this] { return core_.Slots().primary; };
  host.kind_config = [this, ctx] { return request_.TurnKindConfig(ctx); };
  host.memory_mode = [this] {
    std::lock_guard lock(core_.Session().Mutex());
    const auto& refs = core_.Session().Document().card_refs;
    return refs && std::any_of(refs->begin(), refs->end(), [](const domain::CardRef& r) {
             return r.ID == context::kMemoryModeCard && !r.Disabled;
           });
  };
  host.drop_cached = [this] {
    host_.DropCachedKindConfig();
    request_.Prompts().ClearInstructions();
  };
  host.tell = [this, ctx](const std::vector<domain::ToolSpec>& tools) {
    return context::TellTurn(ctx, request_.PromptContext(ctx), tools);
  };
  host.notify_status = [this, ctx] { core_.NotifyWorkspaceStatus(ctx); };
  host.take_snapshot = [this] { core_.TakeSnapshot(); };
  host.save = [this, ctx] { core_.Storage().SaveMailbox(ctx); };
  host.tool_surface = [this, ctx](std::string_view model) { return request_.RecomputeTurnToolSurface(ctx, model); };
  host.dispatch_messages = [this, ctx] { return request_.CompileDispatchMessages(ctx); };
  host.sync_skills = [this, ctx] { return host_.Skills().SyncSkillMounts(ctx); };
  host.announce_pending_skill_step = [this, ctx](std::string_view turn_id) {
    if (const std::string step = host_.Skills().TakePendingSkillStep(); !step.empty()) {
      host_.Skills().EmitStepEventsForTurn(ctx, step, turn_id);
    }
  };
  host.reconcile_bundles = [this, ctx] { return host_.Skills().ReconcileBuiltinBundleMounts(ctx); };
  return host;
}

zarvo::base::Result<std::string> RunWing::StartTurnWithName(const wa::ContextPtr& ctx, std::string_view name,
                                                            domain::TurnInput input) {
  // The nodes the turn's prompt shows count as used from its start.
  host_.Memory().TouchProjected();
  return context::StartTurnWithName(ctx, TurnPrep(ctx), name, std::move(input));
}

}  // namespace quillnest::agent

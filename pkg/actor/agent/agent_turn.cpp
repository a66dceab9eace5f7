// The agent's side of the turn preparation: what the turn start and the
// live budget read of this agent, and the start itself.
#include <algorithm>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/agentkit/kinds.h"
#include "pkg/actor/agent/skills/skills_wing.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

// A fetched config with an empty Kind is replaced by the built-in "coder" entry when this agent is
// a coder. For other kinds the empty config is returned as it is, so callers must cope with one.
domain::AgentKindConfig Actor::TurnKindConfig(const wa::PureContextPtr& ctx) {
  domain::AgentKindConfig kind = FetchAgentKindConfig(ctx);
  if (kind.Kind.empty() && Kind() == "coder") {
    for (domain::AgentKindConfig& base : agentkit::BaseKindConfigs()) {
      if (base.Kind == "coder") return base;
    }
  }
  return kind;
}

// The clock, permission mode, child flag and iteration limit are read once, when the host is
// built; the callbacks read the agent when they are called. They hold a plain this, so the host
// must not outlive the agent.
context::TurnPrepHost Actor::TurnPrep(const wa::ContextPtr& ctx) {
  context::TurnPrepHost host;
  host.session = &Session();
  host.state = &TurnPreparation();
  host.clock = Clock();
  host.permission_mode = PermissionMode();
  host.child = Child();
  // Without a link the limit is passed on as 0.
  host.max_iterations = children_->Link() ? children_->Link()->max_iterations : 0;
  host.primary_slot = [this] { return Slots().primary; };
  host.kind_config = [this, ctx] { return TurnKindConfig(ctx); };
  // True when the session document has the memory card and it is not disabled; a document without
  // card_refs counts as off. The callback takes the session mutex itself.
  host.memory_mode = [this] {
    std::lock_guard lock(Session().Mutex());
    const auto& refs = Session().Document().card_refs;
    return refs && std::any_of(refs->begin(), refs->end(), [](const domain::CardRef& r) {
             return r.ID == context::kMemoryModeCard && !r.Disabled;
           });
  };
  host.drop_cached = [this] {
    kind_config_.store(nullptr);
    prompt_caches_->ClearInstructions();
  };
  host.tell = [this, ctx](const std::vector<domain::ToolSpec>& tools, const std::vector<domain::ChatMessage>& messages) {
    return context::TellTurn(ctx, PromptContext(ctx), tools, messages);
  };
  host.notify_status = [this, ctx] { NotifyWorkspaceStatus(ctx); };
  host.take_snapshot = [this] { TakeSnapshot(); };
  host.save = [this, ctx] { SaveMailbox(ctx); };
  host.tool_surface = [this, ctx](std::string_view model) { return RecomputeTurnToolSurface(ctx, model); };
  host.dispatch_messages = [this, ctx] { return CompileDispatchMessages(ctx); };
  host.sync_skills = [this, ctx] { return skills_->SyncSkillMounts(ctx); };
  host.announce_pending_skill_step = [this, ctx](std::string_view turn_id) {
    // An empty id means that no skill step is waiting, and then nothing is emitted.
    if (const std::string step = skills_->TakePendingSkillStep(); !step.empty()) {
      skills_->EmitStepEventsForTurn(ctx, step, turn_id);
    }
  };
  host.reconcile_bundles = [this, ctx] { return skills_->ReconcileBuiltinBundleMounts(ctx); };
  return host;
}

zarvo::base::Result<std::string> Actor::StartTurnWithName(const wa::ContextPtr& ctx, std::string_view name,
                                                          domain::TurnInput input) {
  // The nodes the turn's prompt shows count as used from its start.
  memory_->TouchProjected();
  // The host is built anew for this start, so the values it copies are those of this moment.
  return context::StartTurnWithName(ctx, TurnPrep(ctx), name, std::move(input));
}

}  // namespace quillnest::agent

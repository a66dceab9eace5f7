// The turn's start: what the turn start and the live budget read of this
// agent, and the start itself.
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/actor/agent/children/child_turn.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/skills/skills_wing.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

// Bundles borrowed pointers into the core with a port back to this wing, so the result is only
// usable while both live. The methods below, from PrimarySlot to Tell, are how the turn start
// calls back into the agent.
context::TurnPrepHost RunWing::TurnPrep(const wa::ContextPtr& ctx) {
  context::TurnPrepHost host;
  host.session = &core_.Session();
  host.state = &core_.TurnPreparation();
  host.clock = core_.Clock();
  host.permission_mode = core_.PermissionMode();
  // A delegated child's turn is prepared under the mode its calls are
  // decided under, never looser than its parent's.
  if (core_.Child() && children_ != nullptr) {
    // With no mode from the parent, the child keeps the core's own mode set above.
    if (std::optional<std::string> mode = children_->ParentPermissionMode()) host.permission_mode = std::move(*mode);
  }
  host.child = core_.Child();
  host.max_iterations = host_.ChildMaxIterations();
  host.ctx = ctx;
  host.port = this;
  return host;
}

domain::ModelSlot RunWing::PrimarySlot() { return core_.Slots().primary; }

domain::AgentKindConfig RunWing::KindConfig(const wa::ContextPtr& ctx) { return request_.TurnKindConfig(ctx); }

// An absent card list counts as off, and so does a memory mode card that is present but disabled;
// one enabled reference is enough to turn it on.
bool RunWing::MemoryMode() {
  return core_.Session().Read([](const session::SessionRecord&, const session::DocumentState& doc) {
    const auto& refs = doc.card_refs;
    return refs && std::any_of(refs->begin(), refs->end(), [](const domain::CardRef& r) {
             return r.ID == context::kMemoryModeCard && !r.Disabled;
           });
  });
}

void RunWing::DropCached() {
  host_.DropCachedKindConfig();
  request_.Prompts().ClearInstructions();
}

void RunWing::NotifyStatus(const wa::ContextPtr& ctx) { core_.NotifyWorkspaceStatus(ctx); }

void RunWing::TakeSnapshot() { core_.TakeSnapshot(); }

void RunWing::Save(const wa::ContextPtr& ctx) { core_.Storage().SaveMailbox(ctx); }

zarvo::base::Result<bool> RunWing::SyncSkills(const wa::ContextPtr& ctx) { return host_.Skills().SyncSkillMounts(ctx); }

void RunWing::AnnouncePendingSkillStep(const wa::ContextPtr& ctx, std::string_view turn_id) {
  // An empty result means no skill step is waiting, and then no event goes out.
  if (const std::string step = host_.Skills().TakePendingSkillStep(); !step.empty()) {
    host_.Skills().EmitStepEventsForTurn(ctx, step, turn_id);
  }
}

bool RunWing::ReconcileBundles(const wa::ContextPtr& ctx) { return host_.Skills().ReconcileBuiltinBundleMounts(ctx); }

// Takes the model from the caller, and shares the path behind TurnRequest::Tools, so a delegated
// child's limit on tools applies here too.
std::vector<domain::ToolSpec> RunWing::ToolSurface(const wa::ContextPtr& ctx, std::string_view model) {
  return request_.RecomputeTurnToolSurface(ctx, model);
}

// More than a read: once the messages are compiled, the request also packs the session's settled
// chunks and remaps its message memo and prompt caches to them.
domain::SharedMessages RunWing::DispatchMessages(const wa::ContextPtr& ctx) {
  return request_.CompileDispatchMessages(ctx);
}

context::TurnTold RunWing::Tell(const wa::ContextPtr& ctx, const std::vector<domain::ToolSpec>& tools) {
  return context::TellTurn(ctx, request_.PromptContext(ctx), tools);
}

zarvo::base::Result<std::string> RunWing::StartTurnWithName(const wa::ContextPtr& ctx, std::string_view name,
                                                            domain::TurnInput input) {
  // The nodes the turn's prompt shows count as used from its start.
  host_.Memory().TouchProjected();
  // The preparation host is built afresh for each start, so the permission mode, the clock and the
  // child's limits are those that hold now, not those of an earlier turn.
  return context::StartTurnWithName(ctx, TurnPrep(ctx), name, std::move(input));
}

}  // namespace quillnest::agent

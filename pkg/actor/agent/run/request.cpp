// What a turn sends: the kind it runs with, the tool surface over this
// agent's registry, kind, components and catalogues, the refresh hook the
// running turn's engine calls, and the session's dispatch messages; and the
// turn request's construction.
#include "pkg/actor/agent/run/turn_request.h"

#include <utility>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/request/messages.h"
#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/children/child_turn.h"
#include "pkg/actor/agent/context/prompt_assembly.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/agentkit/kinds.h"
#include "pkg/topology/provider.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

TurnRequest::TurnRequest(AgentCore& core, RunHost& host, std::shared_ptr<const TurnServices> services,
                         ChildTurnServices* children, std::vector<domain::ContentBlock> frozen_hot_context)
    : core_(core),
      host_(host),
      services_(std::move(services)),
      children_(children),
      prompt_caches_(std::make_unique<context::PromptCaches>()),
      frozen_hot_context_(std::move(frozen_hot_context)),
      message_memo_(std::make_shared<request::StepMessageMemo>()),
      message_memo_release_(util::IdleTrim::Process().OnIdle([memo = std::weak_ptr(message_memo_)] {
        if (auto held = memo.lock()) held->Put({});
      })),
      at_rest_(std::make_shared<AtRest>()),
      at_rest_release_(util::IdleTrim::Process().OnIdle([rest = std::weak_ptr(at_rest_)] {
        std::shared_ptr<AtRest> held = rest.lock();
        if (!held) return;
        std::lock_guard lock(held->mu);
        if (held->request != nullptr) held->request->PackHistoryAtRest();
      })) {
  std::lock_guard lock(at_rest_->mu);
  at_rest_->request = this;
}

void TurnRequest::PackHistoryAtRest() {
  const session::SessionRecord::PackedHistory packed = core_.Session().PackHistoryAtRest();
  prompt_caches_->RemapSource(packed.steps);
}

std::pair<std::string, std::vector<domain::SystemContentBlock>> TurnRequest::AssembleSystemPrompt(
    const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot_context) {
  return context::AssembleSystemPrompt(instructions, hot_context);
}

TurnRequest::~TurnRequest() {
  {
    std::lock_guard lock(at_rest_->mu);
    at_rest_->request = nullptr;
  }
  // A views refresh reads this agent; its calls end with the actor's
  // lifecycle.
  prompt_caches_->WaitRefreshIdle();
}

domain::AgentKindConfig TurnRequest::TurnKindConfig(const wa::PureContextPtr& ctx) {
  domain::AgentKindConfig kind = host_.FetchAgentKindConfig(ctx);
  if (kind.Kind.empty() && core_.Kind() == "coder") {
    for (domain::AgentKindConfig& base : agentkit::BaseKindConfigs()) {
      if (base.Kind == "coder") kind = std::move(base);
    }
  }
  // A delegated child runs without asking only what its parent would.
  if (children_ != nullptr) kind.AutoAllowTools = children_->LimitAutoAllow(std::move(kind.AutoAllowTools));
  return kind;
}

// The functions reach back into this agent, which outlives every
// computation and the turn engine that holds the refresh hook.
request::SurfaceHost TurnRequest::ToolSurfaceHost() {
  request::SurfaceHost host;
  host.port = this;
  host.clock = core_.Clock();
  return host;
}

std::shared_ptr<const tools::CallableRegistry> TurnRequest::Callables() { return core_.TopologyCallables(); }

domain::AgentComponentSnapshot TurnRequest::ComponentSnapshot(const wa::PureContextPtr& ctx) {
  return core_.Mounted().Resolve(ctx);
}

std::vector<std::string> TurnRequest::BundleCallables(const wa::PureContextPtr& ctx,
                                                      const std::vector<std::string>& card_ids) {
  return core_.Mounted().ResolveBundleCallableIDs(ctx, card_ids);
}

std::optional<std::vector<domain::CardRef>> TurnRequest::DerivedCardRefs() {
  return core_.Mounted().Lists()->card_refs;
}

std::vector<domain::AgentComponentMount> TurnRequest::Mounts() { return core_.Mounted().Lists()->mounts; }

std::vector<domain::ToolSpec> TurnRequest::RecomputeTurnToolSurface(const wa::PureContextPtr& ctx,
                                                                    std::string_view model) {
  std::vector<domain::ToolSpec> tools =
      request::RecomputeTurnToolSurface(ctx, ToolSurfaceHost(), model, TurnKindConfig(ctx));
  // A delegated child is offered at most what its parent is.
  if (children_ != nullptr) tools = children_->LimitTools(std::move(tools));
  return tools;
}

std::function<std::optional<std::vector<domain::ToolSpec>>(std::string_view model)> TurnRequest::ToolsRefreshHook(
    const wa::PureContextPtr& ctx) {
  auto refresh = request::ToolsRefreshHook(ctx, ToolSurfaceHost(), core_.PendingToolsRefresh(),
                                           [this, ctx] { return TurnKindConfig(ctx); });
  if (children_ == nullptr) return refresh;
  return [refresh = std::move(refresh),
          children = children_](std::string_view model) -> std::optional<std::vector<domain::ToolSpec>> {
    std::optional<std::vector<domain::ToolSpec>> tools = refresh(model);
    if (tools) tools = children->LimitTools(std::move(*tools));
    return tools;
  };
}

domain::SharedMessages TurnRequest::CompileDispatchMessages(const wa::PureContextPtr& ctx) const {
  domain::SharedMessages messages = request::CompileDispatchMessages(
      ctx, request::GatherMessageInputs(core_.Session(), core_.Mounted().CardRefEnabled(components::kWorkflowModeCard)),
      message_memo_.get());
  // The history's settled chunks are packed as the session goes, once the
  // memo holds what they compile to, and the memo and the prompt views take
  // the packed ones: later requests read those chunks only through the
  // memo and the steps' outlines.
  const session::SessionRecord::PackedHistory packed = core_.Session().PackSettled();
  if (!packed.steps.empty()) {
    message_memo_->Remap(packed.steps);
    prompt_caches_->RemapSource(packed.steps);
  }
  return messages;
}

}  // namespace quillnest::agent

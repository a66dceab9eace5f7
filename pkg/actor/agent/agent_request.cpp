// The agent's side of what a turn sends: the tool surface over this agent's
// registry, kind, components and catalogues, the refresh hook the running
// turn's engine calls, and the session's dispatch messages.
#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/request/messages.h"
#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/runtime/topology/provider.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

// The functions reach back into this actor, which outlives every
// computation and the turn engine that holds the refresh hook.
request::SurfaceHost Actor::ToolSurfaceHost() {
  request::SurfaceHost host;
  host.callables = [this] { return TopologyCallables(); };
  host.snapshot = [this](const wa::PureContextPtr& ctx) { return Mounted().Resolve(ctx); };
  host.bundle_callables = [this](const wa::PureContextPtr& ctx, const std::vector<std::string>& card_ids) {
    return Mounted().ResolveBundleCallableIDs(ctx, card_ids);
  };
  host.card_refs = [this] { return Mounted().Lists()->card_refs; };
  host.mounts = [this] { return Mounted().Lists()->mounts; };
  host.clock = Clock();
  return host;
}

std::vector<domain::ToolSpec> Actor::RecomputeTurnToolSurface(const wa::PureContextPtr& ctx, std::string_view model) {
  return request::RecomputeTurnToolSurface(ctx, ToolSurfaceHost(), model, TurnKindConfig(ctx));
}

std::function<std::optional<std::vector<domain::ToolSpec>>(std::string_view model)> Actor::ToolsRefreshHook(
    const wa::PureContextPtr& ctx) {
  return request::ToolsRefreshHook(ctx, ToolSurfaceHost(), PendingToolsRefresh(),
                                   [this, ctx] { return TurnKindConfig(ctx); });
}

std::vector<domain::ChatMessage> Actor::CompileDispatchMessages(const wa::PureContextPtr& ctx) const {
  return request::CompileDispatchMessages(
      ctx, request::GatherMessageInputs(Session(), Mounted().CardRefEnabled(components::kWorkflowModeCard)));
}

}  // namespace quillnest::agent

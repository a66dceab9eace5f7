// Hands the agent's "step" and "agent_message_received" events to the
// plug-in host once they were published on the agent's own bus; the host
// passes them on to the plug-ins that observe agents. Never waits for it.
#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

void Actor::ForwardToPlugins(const wa::PureContextPtr& ctx, std::string_view kind,
                             const zarvo::schema::Any& payload) {
  session::ForwardEventToPlugins(ctx, kind, payload);
}

zarvo::base::Status Actor::EmitAgentMessageReceived(const wa::ContextPtr& ctx, const domain::AgentMessage& message) {
  const zarvo::schema::Any payload(message);
  if (zarvo::base::Status st = ctx->EmitEvent(kAgentMessageReceivedKind, payload); !st) return st;
  ForwardToPlugins(ctx, kAgentMessageReceivedKind, payload);
  return {};
}

}  // namespace quillnest::agent

// The session's operations on the interaction the agent waits on: the
// question shown to the user and its withdrawal when the store refused to
// keep it. Each holds the session lock for its whole change.
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

void AgentSession::AwaitInteraction(PendingInteraction interaction) {
  std::lock_guard lock(mu_);
  doc_.pending_interaction = std::move(interaction);
}

void AgentSession::WithdrawInteraction(std::string_view request_id) {
  std::lock_guard lock(mu_);
  std::optional<PendingInteraction>& pending = doc_.pending_interaction;
  if (pending && pending->RequestID == request_id) pending.reset();
}

}  // namespace quillnest::agent::session

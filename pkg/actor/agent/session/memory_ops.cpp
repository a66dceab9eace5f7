// The session's operation on the memory checkpoint kept in the agent's
// document. It holds the session lock for its change.
#include <mutex>
#include <string>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

void AgentSession::SetMemoryCheckpoint(std::string manifest) {
  std::lock_guard lock(mu_);
  doc_.memory_persisted = zarvo::schema::RawJSON(std::move(manifest));
}

}  // namespace quillnest::agent::session

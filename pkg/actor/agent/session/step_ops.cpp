// The session's operation that records a step the agent made whole (a
// system note, a skill's use): appended closed to the record under the
// session lock; publishing it is the caller's, after.
#include <mutex>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

void AgentSession::AppendStep(domain::Step step) {
  std::lock_guard lock(mu_);
  record_.AppendStep(std::move(step));
}

}  // namespace quillnest::agent::session
